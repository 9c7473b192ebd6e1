/*
 * Reads fault rules from text and decides, call by call, whether a file-system operation must fail
 * and with which errno. Configure parses the text, stores the rules, sets `active` and installs
 * the faulty file system, whose methods then arrive in Check through ShouldFail. Check counts the
 * call, runs the hook and only then looks at the rules. A single process-wide State holds the
 * rules, the counts and the hook, so a test must call Reset or Configure to start from zero.
 */
#include "testing/faults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "testing/faulty_file_system.h"
#include "testing/powercut.h"

namespace testing_fs::faults {

using powercut::ParseCount;

// Must agree with the rules and the hook in State: the inline ShouldFail tests it first, and while
// it is false no call is counted and no hook runs.
bool active = false;

namespace {

constexpr size_t kOpCount = static_cast<size_t>(Op::Count);

struct Rule {
  Op op = Op::Write;
  uint64_t nth = 1;    // first failing call, counting from 1
  uint64_t count = 1;  // failing calls from nth on; 0 = no end
  int error = EIO;
  std::string substring;  // empty: every call of op counts
  uint64_t seen = 0;      // calls this rule has counted
};

struct State {
  std::vector<Rule> rules;
  uint64_t calls[kOpCount] = {};
  Hook hook = nullptr;
  void* hookContext = nullptr;
};

State& TheState() {
  static State state;
  return state;
}

const char* NameOf(Op op) {
  switch (op) {
    case Op::Write: return "write";
    case Op::Rename: return "rename";
    case Op::Delete: return "delete";
    case Op::Mkdir: return "mkdir";
    case Op::Rmdir: return "rmdir";
    case Op::List: return "list";
    case Op::StateWrite: return "statewrite";
    case Op::Open: return "open";
    case Op::Create: return "create";
    case Op::SetAttr: return "setattr";
    case Op::Buffer: return "buffer";
    case Op::CopyRange: return "copyrange";
    case Op::Count: break;
  }
  return "";
}

struct ErrnoName {
  const char* name;
  int value;
};

constexpr ErrnoName kErrnoNames[] = {
    {"EIO", EIO},         {"ENOSPC", ENOSPC},   {"EACCES", EACCES},   {"EPERM", EPERM},
    {"ENOENT", ENOENT},   {"EEXIST", EEXIST},   {"EROFS", EROFS},     {"EDQUOT", EDQUOT},
    {"EBUSY", EBUSY},     {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},   {"ENOTEMPTY", ENOTEMPTY},
    {"EINVAL", EINVAL},   {"EXDEV", EXDEV},     {"ENAMETOOLONG", ENAMETOOLONG},
    {"EMFILE", EMFILE},   {"ENFILE", ENFILE},   {"ENOMEM", ENOMEM},   {"EAGAIN", EAGAIN},
    {"EINTR", EINTR},     {"ELOOP", ELOOP},     {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"ETXTBSY", ETXTBSY}, {"EFBIG", EFBIG},     {"ESTALE", ESTALE},   {"ENXIO", ENXIO},
    {"EBADF", EBADF},     {"ETIMEDOUT", ETIMEDOUT}, {"ENOSYS", ENOSYS},
};

bool ParseErrno(std::string_view name, int& out) {
  for (const ErrnoName& e : kErrnoNames) {
    if (name == e.name) {
      out = e.value;
      return true;
    }
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cuts the substring off at the first "@" before splitting at colons, so a path part may itself
// hold a colon. "write:3:2:ENOSPC@a:b" gives substring "a:b" and four fields: op write, nth 3,
// count 2, error ENOSPC. An "@" with nothing after it is refused, because an empty substring would
// match every path.
bool ParseRule(std::string_view text, Rule& rule) {
  size_t at = text.find('@');
  if (at != std::string_view::npos) {
    rule.substring = std::string(text.substr(at + 1));
    if (rule.substring.empty()) return false;
    text = text.substr(0, at);
  }
  std::vector<std::string_view> fields;
  while (true) {
    size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text = text.substr(colon + 1);
  }
  if (fields.size() < 2 || fields.size() > 4) return false;
  if (!ParseOpName(std::string(fields[0]), rule.op)) return false;
  if (!ParseCount(fields[1], rule.nth) || rule.nth == 0) return false;
  size_t next = 2;
  // Count and errno name are both optional, so each is tried on the field at `next`, which moves
  // on only when one is read. In "rename:1:EXDEV" the third field is no count and is read as the
  // error, leaving count at 1. A field that neither accepts keeps `next` short of the end and the
  // rule is refused.
  if (next < fields.size() && ParseCount(fields[next], rule.count)) ++next;
  if (next < fields.size() && ParseErrno(fields[next], rule.error)) ++next;
  return next == fields.size();
}

bool Check(Op op, const std::string& path, const std::string* other, int& error) {
  State& state = TheState();
  size_t index = static_cast<size_t>(op);
  if (index >= kOpCount) return false;
  ++state.calls[index];
  // The hook may change the disk or the rules; the loop below starts afterwards and sees the rules
  // as the hook left them.
  if (state.hook != nullptr) state.hook(op, path, state.hookContext);
  bool fail = false;
  for (Rule& rule : state.rules) {
    if (rule.op != op) continue;
    if (!rule.substring.empty() && path.find(rule.substring) == std::string::npos &&
        (other == nullptr || other->find(rule.substring) == std::string::npos)) {
      continue;
    }
    uint64_t call = ++rule.seen;
    // With nth 3 and count 2, calls 3 and 4 give differences 0 and 1 and fail, while call 5 gives
    // 2 and passes. Testing call >= nth first keeps the unsigned difference from wrapping, and
    // subtracting avoids an overflow of nth + count.
    bool fires = call >= rule.nth && (rule.count == 0 || call - rule.nth < rule.count);
    // No early exit after the first failure: the later rules must still count this call, or their
    // nth would slip.
    if (fires && !fail) {
      fail = true;
      error = rule.error;
    }
  }
  return fail;
}

}  // namespace

const char* OpName(Op op) { return NameOf(op); }

bool ParseOpName(const std::string& name, Op& op) {
  for (size_t i = 0; i < kOpCount; ++i) {
    if (name == NameOf(static_cast<Op>(i))) {
      op = static_cast<Op>(i);
      return true;
    }
  }
  return false;
}

// Looks without counting. A rule whose failures are used up still answers true.
bool Watched(Op op, const std::string& path) {
  const State& state = TheState();
  if (state.hook != nullptr) return true;
  for (const Rule& rule : state.rules)
    if (rule.op == op && (rule.substring.empty() || path.find(rule.substring) != std::string::npos)) return true;
  return false;
}

bool ShouldFailSlow(Op op, const std::string& path, int& error) {
  return Check(op, path, nullptr, error);
}

bool ShouldFailSlow(Op op, const std::string& path, const std::string& other, int& error) {
  return Check(op, path, &other, error);
}

bool Configure(const std::string& rules) {
  Reset();
  std::vector<Rule> parsed;
  std::string_view rest(rules);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = Trim(rest.substr(0, comma));
    if (!item.empty()) {
      Rule rule;
      if (!ParseRule(item, rule)) return false;
      parsed.push_back(std::move(rule));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Rules are stored only once the whole text is read, so a refused item leaves the state as Reset
  // made it: no rules, no hook, injection off.
  TheState().rules = std::move(parsed);
  active = !TheState().rules.empty();
  if (active) InstallFaultyFileSystem();
  return true;
}

void SetHook(Hook hook, void* context) {
  State& state = TheState();
  state.hook = hook;
  state.hookContext = context;
  // Removing the hook must not switch off rules that are still set, so both are looked at.
  active = hook != nullptr || !state.rules.empty();
  if (active) {
    InstallFaultyFileSystem();
  } else {
    RemoveFaultyFileSystem();
  }
}

void LoadFromEnvironment() {
  powercut::LoadFromEnvironment();
  const char* text = std::getenv("MIRROVEL_FAULTS");
  if (text == nullptr || *text == '\0') return;
  if (!Configure(text)) {
    std::fprintf(stderr, "mirrovel: MIRROVEL_FAULTS=\"%s\" holds a rule that cannot be read; no faults injected\n",
                 text);
  }
}

uint64_t Calls(Op op) {
  size_t index = static_cast<size_t>(op);
  return index < kOpCount ? TheState().calls[index] : 0;
}

void Reset() {
  active = false;
  RemoveFaultyFileSystem();
  State& state = TheState();
  state.rules.clear();
  state.hook = nullptr;
  state.hookContext = nullptr;
  for (uint64_t& c : state.calls) c = 0;
}

}  // namespace testing_fs::faults
