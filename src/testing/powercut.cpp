#include "testing/powercut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "testing/power_cut_file_system.h"

namespace testing_fs::powercut {

bool active = false;

namespace {

constexpr const char* kDosAttribName = "user.DOSATTRIB";
constexpr const char* kJournalDirName = ".mvpowercut";
constexpr int kCutExitCode = 137;
// The simulation could not keep what a power cut would bring back: the run
// proves nothing, and says so by its exit code.
constexpr int kUnfaithfulExitCode = 135;

enum class Mode { Off, Count, Cut, Kill, Stop };

enum class Kind { Created, Grown, Overwritten, MadeDir, RemovedDir, Attributes, TimesAndMode, Deleted, Renamed };

struct Record {
  Kind kind = Kind::Created;
  std::string path;   // the changed name (the old name of a rename)
  std::string other;  // a rename's new name
  std::string saved;  // journal link of what was deleted or renamed over
  std::string dos;    // raw DOS attribute value; the old bytes of an overwrite
  bool hadDos = false;
  off_t size = 0;     // old size of a growth; offset of an overwrite
  mode_t mode = 0;
  struct timespec times[2] = {};
  bool durable = false;  // flushed since: not undone
};

struct State {
  Mode mode = Mode::Off;
  uint64_t at = 0;
  bool partial = false;
  uint64_t seed = 0;
  uint64_t steps = 0;
  std::vector<Record> journal;
  std::vector<std::string> journalDirs;  // made by Preserve, removed when empty
  uint64_t links = 0;
};

State& TheState() {
  static State s;
  return s;
}

void Say(const char* what, const std::string& path, int error) {
  std::fprintf(stderr, "mirrovel: power cut: %s %s: %s\n", what, path.c_str(), std::strerror(error));
}

void DropSavedLinks(const std::vector<Record>& records) {
  for (const Record& r : records) {
    if (!r.saved.empty() && unlink(r.saved.c_str()) != 0 && errno != ENOENT) Say("cannot drop", r.saved, errno);
  }
}

void RemoveJournalDirs() {
  State& s = TheState();
  for (const std::string& dir : s.journalDirs) rmdir(dir.c_str());
  s.journalDirs.clear();
}

void RestoreDos(const Record& r) {
  int rc = r.hadDos ? lsetxattr(r.path.c_str(), kDosAttribName, r.dos.data(), r.dos.size(), 0)
                    : lremovexattr(r.path.c_str(), kDosAttribName);
  if (rc != 0 && errno != ENODATA && errno != ENOTSUP) Say("cannot restore the attribute of", r.path, errno);
}

// Puts one change back; the changes after it are back already.
bool Undo(const Record& r) {
  switch (r.kind) {
    case Kind::Created:
      if (unlink(r.path.c_str()) == 0) return true;
      Say("cannot remove", r.path, errno);
      return false;
    case Kind::Grown:
      if (truncate(r.path.c_str(), r.size) == 0) return true;
      Say("cannot cut back", r.path, errno);
      return false;
    case Kind::Overwritten: {
      const int fd = open(r.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      const bool ok = fd >= 0 && pwrite(fd, r.dos.data(), r.dos.size(), r.size) == static_cast<ssize_t>(r.dos.size());
      const int error = errno;
      if (fd >= 0) close(fd);
      if (ok) return true;
      Say("cannot put back the bytes of", r.path, error);
      return false;
    }
    case Kind::MadeDir:
      if (rmdir(r.path.c_str()) == 0) return true;
      Say("cannot remove directory", r.path, errno);
      return false;
    case Kind::RemovedDir:
      if (mkdir(r.path.c_str(), r.mode) != 0 || chmod(r.path.c_str(), r.mode) != 0) {
        Say("cannot make directory", r.path, errno);
        return false;
      }
      if (r.hadDos) RestoreDos(r);
      return true;
    case Kind::Attributes:
      chmod(r.path.c_str(), r.mode | S_IWUSR);  // the attribute needs the write bit
      RestoreDos(r);
      if (chmod(r.path.c_str(), r.mode) == 0) return true;
      Say("cannot restore the mode of", r.path, errno);
      return false;
    case Kind::TimesAndMode:
      if (chmod(r.path.c_str(), r.mode) == 0 && utimensat(AT_FDCWD, r.path.c_str(), r.times, AT_SYMLINK_NOFOLLOW) == 0) {
        return true;
      }
      Say("cannot restore the times of", r.path, errno);
      return false;
    case Kind::Deleted:
      if (rename(r.saved.c_str(), r.path.c_str()) == 0) return true;
      Say("cannot bring back", r.path, errno);
      return false;
    case Kind::Renamed:
      if (rename(r.other.c_str(), r.path.c_str()) != 0) {
        Say("cannot rename back", r.other, errno);
        return false;
      }
      if (!r.saved.empty() && rename(r.saved.c_str(), r.other.c_str()) != 0) {
        Say("cannot bring back", r.other, errno);
        return false;
      }
      return true;
  }
  return false;
}

uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// "a" is "b" or lies below it.
bool AtOrBelow(const std::string& a, const std::string& b) {
  return a.size() >= b.size() && a.compare(0, b.size(), b) == 0 && (a.size() == b.size() || a[b.size()] == '/');
}

// Two changes touch the same name, or one touches a name inside a directory
// the other one made, moved or removed: the later one cannot have reached
// the disk without the earlier one.
bool Related(const Record& a, const Record& b) {
  const std::string* pa[2] = {&a.path, &a.other};
  const std::string* pb[2] = {&b.path, &b.other};
  for (const std::string* x : pa) {
    if (x->empty()) continue;
    for (const std::string* y : pb) {
      if (!y->empty() && (AtOrBelow(*x, *y) || AtOrBelow(*y, *x))) return true;
    }
  }
  return false;
}

// Which unflushed changes the cut loses: all of them, or in the partial
// mode each one by a coin thrown from the seed, after which a change that
// depends on a lost one is lost too. Unrelated changes are not kept in
// order: a file system may write them out in any order until a flush,
// which is what the barriers are for.
std::vector<bool> ChooseLost(const State& s) {
  const size_t total = s.journal.size();
  std::vector<bool> lost(total, true);
  if (!s.partial) return lost;
  uint64_t z = s.seed;
  for (size_t i = 0; i < total; ++i) {
    z = Mix(z);
    lost[i] = (z & 1) != 0;
  }
  // Quadratic in the journal of one flush interval: a test-only cost.
  for (size_t j = 0; j < total; ++j) {
    for (size_t i = 0; i < j && !lost[j]; ++i) {
      if (lost[i] && !s.journal[i].durable && Related(s.journal[i], s.journal[j])) lost[j] = true;
    }
  }
  return lost;
}

[[noreturn]] void Cut() {
  State& s = TheState();
  const size_t total = s.journal.size();
  const std::vector<bool> lostRecord = ChooseLost(s);
  bool faithful = true;
  size_t lost = 0;
  std::vector<Record> kept;
  for (size_t i = total; i > 0; --i) {
    Record& r = s.journal[i - 1];
    if (r.durable || !lostRecord[i - 1]) {
      kept.push_back(std::move(r));
      continue;
    }
    ++lost;
    if (!Undo(r)) faithful = false;
  }
  // What survived keeps its effect; its journal links go.
  s.journal.clear();
  DropSavedLinks(kept);
  RemoveJournalDirs();
  std::fprintf(stderr, "mirrovel: power cut at operation %llu: %zu of %zu unflushed changes lost\n",
               static_cast<unsigned long long>(s.steps), lost, total);
  std::fflush(stderr);
  _exit(faithful ? kCutExitCode : kUnfaithfulExitCode);
}

// At the end of a run that was never cut: what it did stays, and the
// journal's links and directories go.
void Finish() {
  State& s = TheState();
  if (s.mode == Mode::Off) return;
  DropSavedLinks(s.journal);
  s.journal.clear();
  RemoveJournalDirs();
  std::fprintf(stderr, "mirrovel: %llu platform operations\n", static_cast<unsigned long long>(s.steps));
}

void Add(Record r) { TheState().journal.push_back(std::move(r)); }

}  // namespace

bool Journaling() { return TheState().mode == Mode::Cut; }

void StepSlow() {
  State& s = TheState();
  ++s.steps;
  if (s.steps != s.at) return;
  if (s.mode == Mode::Cut) Cut();
  if (s.mode == Mode::Stop) {
    // Paused before the operation until a test lets it go on (SIGCONT).
    std::fflush(stderr);
    raise(SIGSTOP);
    return;
  }
  if (s.mode == Mode::Kill) {
    std::fflush(stderr);
    kill(getpid(), SIGKILL);
    _exit(kCutExitCode);  // not reached
  }
}

void NoteCreated(const std::string& path) {
  if (!Journaling()) return;
  Record r;
  r.kind = Kind::Created;
  r.path = path;
  Add(std::move(r));
}

void NoteGrown(const std::string& path, off_t oldSize) {
  if (!Journaling()) return;
  Record r;
  r.kind = Kind::Grown;
  r.path = path;
  r.size = oldSize;
  Add(std::move(r));
}

void NoteOverwritten(const std::string& path, off_t offset, const std::string& oldBytes) {
  if (!Journaling()) return;
  Record r;
  r.kind = Kind::Overwritten;
  r.path = path;
  r.size = offset;
  r.dos = oldBytes;
  Add(std::move(r));
}

void NoteMadeDirectory(const std::string& path) {
  if (!Journaling()) return;
  Record r;
  r.kind = Kind::MadeDir;
  r.path = path;
  Add(std::move(r));
}

namespace {
// A change whose undo puts back a mode and the DOS attribute.
void NoteWithAttributes(Kind kind, const std::string& path, mode_t mode, const std::string& dosAttrib, bool hadDos) {
  if (!Journaling()) return;
  Record r;
  r.kind = kind;
  r.path = path;
  r.mode = mode;
  r.dos = dosAttrib;
  r.hadDos = hadDos;
  Add(std::move(r));
}
}  // namespace

void NoteRemovedDirectory(const std::string& path, mode_t mode, const std::string& dosAttrib, bool hadDos) {
  NoteWithAttributes(Kind::RemovedDir, path, mode, dosAttrib, hadDos);
}

void NoteAttributes(const std::string& path, mode_t mode, const std::string& dosAttrib, bool hadDos) {
  NoteWithAttributes(Kind::Attributes, path, mode, dosAttrib, hadDos);
}

void NoteTimesAndMode(const std::string& path, mode_t mode, const struct timespec times[2]) {
  if (!Journaling()) return;
  Record r;
  r.kind = Kind::TimesAndMode;
  r.path = path;
  r.mode = mode;
  r.times[0] = times[0];
  r.times[1] = times[1];
  Add(std::move(r));
}

bool ReadDosAttribute(const std::string& path, std::string& raw) {
  raw.clear();
  char buffer[256];
  ssize_t n = lgetxattr(path.c_str(), kDosAttribName, buffer, sizeof buffer);
  if (n < 0 && errno == ERANGE) {
    // A long binary form, kept whole.
    const ssize_t size = lgetxattr(path.c_str(), kDosAttribName, nullptr, 0);
    if (size > 0) {
      raw.assign(static_cast<size_t>(size), '\0');
      n = lgetxattr(path.c_str(), kDosAttribName, raw.data(), raw.size());
      if (n >= 0) {
        raw.resize(static_cast<size_t>(n));
        return true;
      }
      raw.clear();
    }
  }
  if (n < 0) return false;
  raw.assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string Preserve(const std::string& path, const std::string& journalHome) {
  if (!Journaling()) return std::string();
  State& s = TheState();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::string();
  const std::string dir = journalHome + "/" + kJournalDirName;
  if (mkdir(dir.c_str(), 0700) == 0) {
    s.journalDirs.push_back(dir);
  } else if (errno != EEXIST) {
    Say("cannot make the journal directory", dir, errno);
    _exit(kUnfaithfulExitCode);
  }
  const std::string saved = dir + "/" + std::to_string(++s.links);
  if (link(path.c_str(), saved.c_str()) != 0) {
    Say("cannot keep", path, errno);
    _exit(kUnfaithfulExitCode);
  }
  return saved;
}

void Discard(const std::string& saved) {
  if (!saved.empty()) unlink(saved.c_str());
}

void NoteDeleted(const std::string& path, const std::string& saved) {
  if (!Journaling()) return;
  Record r;
  r.kind = Kind::Deleted;
  r.path = path;
  r.saved = saved;
  Add(std::move(r));
}

void NoteRenamed(const std::string& from, const std::string& to, const std::string& saved) {
  if (!Journaling()) return;
  Record r;
  r.kind = Kind::Renamed;
  r.path = from;
  r.other = to;
  r.saved = saved;
  Add(std::move(r));
}

void NoteFlushed(const std::string& path) {
  if (!Journaling()) return;
  for (Record& r : TheState().journal) {
    if ((r.kind == Kind::Grown || r.kind == Kind::Overwritten) && r.path == path) r.durable = true;
  }
}

void NoteDurable() {
  if (!Journaling()) return;
  State& s = TheState();
  DropSavedLinks(s.journal);
  s.journal.clear();
  RemoveJournalDirs();
}

void ConfigurePowerCut(uint64_t at, bool partial, uint64_t seed) {
  Reset();
  State& s = TheState();
  s.mode = Mode::Cut;
  s.at = at;
  s.partial = partial;
  s.seed = seed;
  active = true;
  InstallPowerCutFileSystem();
}

void ConfigureKill(uint64_t at) {
  Reset();
  State& s = TheState();
  s.mode = at == 0 ? Mode::Count : Mode::Kill;
  s.at = at;
  active = true;
  InstallPowerCutFileSystem();
}

void ConfigureStop(uint64_t at) {
  Reset();
  State& s = TheState();
  s.mode = at == 0 ? Mode::Count : Mode::Stop;
  s.at = at;
  active = true;
  InstallPowerCutFileSystem();
}

void LoadFromEnvironment() {
  const char* stopAt = std::getenv("MIRROVEL_STOPAT");
  if (stopAt != nullptr && *stopAt != '\0') {
    uint64_t at = 0;
    if (!ParseCount(stopAt, at)) {
      std::fprintf(stderr, "mirrovel: MIRROVEL_STOPAT=\"%s\" cannot be read; no stop\n", stopAt);
      return;
    }
    ConfigureStop(at);
    return;
  }
  const char* cut = std::getenv("MIRROVEL_POWERCUT");
  const char* killAt = std::getenv("MIRROVEL_KILLAT");
  const bool haveCut = cut != nullptr && *cut != '\0';
  const bool haveKill = killAt != nullptr && *killAt != '\0';
  if (!haveCut && !haveKill) return;
  if (haveCut && haveKill) {
    std::fprintf(stderr, "mirrovel: MIRROVEL_POWERCUT and MIRROVEL_KILLAT exclude each other; neither is used\n");
    return;
  }
  uint64_t at = 0, seed = 0;
  if (haveCut) {
    std::string_view text(cut);
    const size_t colon = text.find(':');
    const bool partial = colon != std::string_view::npos;
    if (!ParseCount(text.substr(0, colon), at) || (partial && !ParseCount(text.substr(colon + 1), seed))) {
      std::fprintf(stderr, "mirrovel: MIRROVEL_POWERCUT=\"%s\" cannot be read; no power cut\n", cut);
      return;
    }
    ConfigurePowerCut(at, partial, seed);
  } else {
    if (!ParseCount(killAt, at)) {
      std::fprintf(stderr, "mirrovel: MIRROVEL_KILLAT=\"%s\" cannot be read; no kill\n", killAt);
      return;
    }
    ConfigureKill(at);
  }
  std::atexit(Finish);
}

uint64_t Operations() { return TheState().steps; }

size_t JournalLength() { return TheState().journal.size(); }

void Reset() {
  State& s = TheState();
  DropSavedLinks(s.journal);
  s.journal.clear();
  RemoveJournalDirs();
  s.mode = Mode::Off;
  s.at = 0;
  s.partial = false;
  s.seed = 0;
  s.steps = 0;
  active = false;
  RemovePowerCutFileSystem();
}

bool ParseCount(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  out = value;
  return true;
}

}  // namespace testing_fs::powercut
