// Whole runs of the engine in this process against a MemoryFileSystem: the
// two trees, MIRROVEL.INI, the state files and the logs all live in memory,
// so a run takes microseconds and needs no subprocess or display. Each
// scenario starts from seeded trees (synchronised first, unless the first
// sync is the scenario), changes them, runs once and checks the exit code,
// the global log's action lines (the same texts the end-to-end tests expect
// of the real program on disk), both trees, the state files, and that the
// next run has nothing left to do.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "support/fixture.h"
#include "support/in_process.h"
#include "testing/forwarding_file_system.h"
#include "testing/memory_file_system.h"

namespace {

using Tree = std::map<std::string, std::string>;

const int64_t kT0 = testsupport::UtcSeconds(2020, 6, 15, 12, 0, 0);
const int64_t kT1 = kT0 + 7 * 60;  // a clearly later edit

constexpr const char* kLeft = "/pairs/left";
constexpr const char* kRight = "/pairs/right";

// A state file's sections in file order, each with its lines in file order.
struct StateFile {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

  std::string Value(const std::string& section, const std::string& key) const {
    for (const auto& [name, lines] : sections)
      if (name == section)
        for (const auto& [k, v] : lines)
          if (k == key) return v;
    return "<absent>";
  }
  // The one partner section, "" unless there is exactly one.
  std::string Partner() const {
    std::string found;
    int count = 0;
    for (const auto& [name, lines] : sections)
      if (name != "General") {
        found = name;
        ++count;
      }
    return count == 1 ? found : std::string();
  }
};

// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
    pos = end + 1;
  }
  return lines;
}

StateFile ParseStateFile(const std::string& text) {
  StateFile f;
  for (const std::string& line : SplitLines(text)) {
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      f.sections.push_back({line.substr(1, line.size() - 2), {}});
    } else if (const size_t eq = line.find('='); eq != std::string::npos && !f.sections.empty()) {
      f.sections.back().second.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
  }
  return f;
}

// Fails one file's deletion ("" for none), as a file the system will not
// let go of.
class RefusingDelete : public testing_fs::ForwardingFileSystem {
 public:
  RefusingDelete(platform::FileSystem& inner, std::string path)
      : ForwardingFileSystem(inner), path_(std::move(path)) {}
  bool DeleteFile(const std::string& path) override {
    if (path != path_) return ForwardingFileSystem::DeleteFile(path);
    ++refused;
    platform::SetLastError(platform::ErrorFor(platform::ErrorCode::AccessDenied));
    return false;
  }
  int refused = 0;

 private:
  std::string path_;
};

// Counts the state files written while changes to user data were not yet
// through the data barrier: a crash then could leave a record of a copy or
// a deletion that never reached the disk.
class StateWriteWatcher : public testing_fs::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) override {
    Note(path);
    return ForwardingFileSystem::WriteFileAtomically(path, data, flush);
  }
  PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches,
                               bool flush, const std::string& append) override {
    Note(path);
    return ForwardingFileSystem::OverwriteInPlace(path, expected, patches, flush, append);
  }
  int stateWrites = 0;
  int writtenWhilePending = 0;

 private:
  void Note(const std::string& path) {
    if (path.size() < 13 || path.compare(path.size() - 13, 13, "/!MIRROVE.INI") != 0) return;
    ++stateWrites;
    if (inner().DataPending()) ++writtenWhilePending;
  }
};

class MemoryPair {
 public:
  MemoryPair() : installed_(fs) {
    fs.MakeDirectories(home_.path());
    fs.MakeDirectories(kLeft);
    fs.PutFile(home_.path() + "/MIRROVEL.INI",
               "[General]\nAlwaysWriteLog=1\n\n[default]\n" + std::string(kLeft) + "=" + kRight + ", S\n",
               platform::UnixToFileTime(kT0, 0));
  }

  void Put(const std::string& root, const std::string& rel, const std::string& content, int64_t mtime = kT0) {
    fs.PutFile(root + "/" + rel, content, platform::UnixToFileTime(mtime, 0));
  }
  // One run in this process; `lines` then holds the global log lines it
  // added, without their stamps, the roots written as "L" and "R".
  int Run() {
    mirrovel::RunReport report;
    const int code = testsupport::RunMirrovelInProcess(home_.path(), report);
    failures = report.counts.failures;
    const std::vector<std::string> all = Lines(home_.path() + "/MIRROVEL.LOG");
    lines.assign(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return code;
  }
  // The lines that tell of an action on user data.
  std::vector<std::string> ActionLines() const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      for (const char* word : {"Copied ", "Deleted file", "Renamed file", "Removed directory", "Created directory"})
        if (l.rfind(word, 0) == 0) {
          out.push_back(l);
          break;
        }
    return out;
  }
  // A file's lines, stamps cut off and roots written as "L" and "R".
  std::vector<std::string> Lines(const std::string& path) const {
    std::string text;
    std::vector<std::string> out;
    if (!fs.ReadFile(path, text)) return out;
    for (std::string line : SplitLines(text)) {
      // "22-DEC-26; 12:32:11: text" -> "text".
      if (line.size() > 21 && line[9] == ';' && line[19] == ':' && line[20] == ' ') line = line.substr(21);
      for (const auto& [root, tag] : {std::pair{std::string(kLeft), "L"}, std::pair{std::string(kRight), "R"}})
        for (size_t at = line.find(root); at != std::string::npos; at = line.find(root, at + 1))
          line.replace(at, root.size(), tag);
      out.push_back(line);
    }
    return out;
  }
  Tree LeftTree() const { return fs.Contents(kLeft, true); }
  Tree RightTree() const { return fs.Contents(kRight, true); }
  StateFile State(const std::string& dir) const {
    std::string text;
    fs.ReadFile(dir + "/!MIRROVE.INI", text);
    return ParseStateFile(text);
  }

  testing_fs::MemoryFileSystem fs;
  std::vector<std::string> lines;
  uint32_t failures = 0;

 private:
  // On disk only for the pair lock, which is the system's (see in_process.h).
  testsupport::TempDir home_;
  platform::ScopedFileSystem installed_;
  size_t seen_ = 0;
};

std::string Describe(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "\n  " + l;
  return text;
}

struct Scenario {
  const char* name;
  Tree left, right;  // seeded at kT0; the right side is made only when `right` is not empty
  bool rightExists;
  // After a first run made the two sides agree; null: the first run is the
  // scenario.
  std::function<void(MemoryPair&)> change;
  // A file whose deletion fails in the scenario's run ("" for none).
  std::string refusedDelete;
  int exitCode;
  std::vector<std::string> actions;
  Tree leftAfter, rightAfter;
  // Lines of the top directories' partner sections: a line ending in ",D"
  // is a deletion mark, which goes on with the moment of the deletion.
  struct StateLine {
    const char* key;
    const char* left;
    const char* right;
  };
  std::vector<StateLine> stateLines;
  std::vector<std::string> leftActivity = {};  // lines the left top's activity log must hold
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

const Tree kSeed = {{"a.txt", "alpha"}, {"sub", "<dir>"}, {"sub/b.txt", "beta"}};

const Scenario kScenarios[] = {
    {"FirstSyncIntoAnEmptySide", kSeed, {}, true, nullptr, "", 0,
     {"Copied L/a.txt to R/a.txt.", "Created directory: R/sub.", "Copied L/sub/b.txt to R/sub/b.txt."}, kSeed, kSeed,
     {{"a.txt", "0 5,15-06-2020,12:00:00,-----", "0 5,15-06-2020,12:00:00,-----"}}},
    {"FirstSyncIntoAMissingSide", kSeed, {}, false, nullptr, "", 0,
     {"Created directory: R.", "Copied L/a.txt to R/a.txt.", "Created directory: R/sub.",
      "Copied L/sub/b.txt to R/sub/b.txt."},
     kSeed, kSeed, {{"a.txt", "0 5,15-06-2020,12:00:00,-----", "0 5,15-06-2020,12:00:00,-----"}}},
    {"EditCarriedOver", kSeed, {}, true,
     [](MemoryPair& p) { p.Put(kLeft, "a.txt", "alpha, edited", kT1); }, "", 0, {"Copied L/a.txt to R/a.txt."},
     {{"a.txt", "alpha, edited"}, {"sub", "<dir>"}, {"sub/b.txt", "beta"}},
     {{"a.txt", "alpha, edited"}, {"sub", "<dir>"}, {"sub/b.txt", "beta"}},
     {{"a.txt", "0 13,15-06-2020,12:07:00,-----", "0 13,15-06-2020,12:07:00,-----"}}},
    {"DeletionCarriedOver", kSeed, {}, true, [](MemoryPair& p) { p.fs.DeleteFile(std::string(kRight) + "/a.txt"); },
     "", 0, {"Deleted file: L/a.txt."}, {{"sub", "<dir>"}, {"sub/b.txt", "beta"}},
     {{"sub", "<dir>"}, {"sub/b.txt", "beta"}},
     {{"a.txt", "0 5,15-06-2020,12:00:00,-----,D", "0 5,15-06-2020,12:00:00,-----,D"}}},
    {"SameNameChangedOnBothSides", kSeed, {}, true,
     [](MemoryPair& p) {
       p.Put(kLeft, "a.txt", "left version", kT0 + 3 * 60);
       p.Put(kRight, "a.txt", "right version!", kT0 + 5 * 60);
     },
     "", 0,
     {"Renamed file: L/a.txt to L/a~1.txt.", "Copied R/a.txt to L/a.txt.", "Copied L/a~1.txt to R/a~1.txt."},
     {{"a.txt", "right version!"}, {"a~1.txt", "left version"}, {"sub", "<dir>"}, {"sub/b.txt", "beta"}},
     {{"a.txt", "right version!"}, {"a~1.txt", "left version"}, {"sub", "<dir>"}, {"sub/b.txt", "beta"}},
     // Each copy carries the Archive bit; the renamed loser on its own side
     // does not.
     {{"a.txt", "0 14,15-06-2020,12:05:00,----A", "0 14,15-06-2020,12:05:00,----A"},
      {"a~1.txt", "0 12,15-06-2020,12:03:00,-----", "0 12,15-06-2020,12:03:00,----A"}}},
    {"FailedDeletionIsCounted", kSeed, {}, true, [](MemoryPair& p) { p.fs.DeleteFile(std::string(kRight) + "/a.txt"); },
     std::string(kLeft) + "/a.txt", 4, {}, kSeed, {{"sub", "<dir>"}, {"sub/b.txt", "beta"}},
     // The file that stays is recorded as it is, its deletion on the right
     // as it was.
     {{"a.txt", "0 5,15-06-2020,12:00:00,-----", "0 5,15-06-2020,12:00:00,-----,D"}},
     {"File L/a.txt could not be deleted."}},
};

class EngineInMemory : public ::testing::TestWithParam<Scenario> {};

TEST_P(EngineInMemory, Scenario) {
  const Scenario& s = GetParam();
  MemoryPair p;
  for (const auto& [rel, content] : s.left) {
    if (content == "<dir>") {
      p.fs.MakeDirectories(std::string(kLeft) + "/" + rel);
    } else {
      p.Put(kLeft, rel, content);
    }
  }
  if (s.rightExists) p.fs.MakeDirectories(kRight);
  if (s.change) {
    ASSERT_EQ(p.Run(), 0) << Describe(p.lines);
    ASSERT_EQ(p.LeftTree(), p.RightTree());
    s.change(p);
  }

  RefusingDelete refusing(p.fs, s.refusedDelete);
  StateWriteWatcher watcher(refusing);
  p.fs.DataBarrier();  // the scenario's own changes are not the run's
  const uint64_t barriersBefore = p.fs.Barriers();
  {
    platform::ScopedFileSystem wrapped(watcher);
    EXPECT_EQ(p.Run(), s.exitCode) << Describe(p.lines);
  }
  EXPECT_GT(watcher.stateWrites, 0);
  EXPECT_EQ(watcher.writtenWhilePending, 0) << "a state file recorded changes not yet through the barrier";
  EXPECT_EQ(p.fs.Barriers() > barriersBefore, !s.actions.empty());
  EXPECT_EQ(p.ActionLines(), s.actions) << Describe(p.lines);
  EXPECT_EQ(p.LeftTree(), s.leftAfter);
  EXPECT_EQ(p.RightTree(), s.rightAfter);
  if (!s.refusedDelete.empty()) {
    EXPECT_EQ(refusing.refused, 1);
    EXPECT_EQ(p.failures, 1u);
  } else {
    EXPECT_EQ(p.failures, 0u);
  }
  const std::vector<std::string> activity = p.Lines(std::string(kLeft) + "/!MIRROVE.LOG");
  for (const std::string& line : s.leftActivity) {
    EXPECT_NE(std::find(activity.begin(), activity.end(), line), activity.end()) << line << Describe(activity);
    EXPECT_NE(std::find(p.lines.begin(), p.lines.end(), line), p.lines.end()) << line << Describe(p.lines);
  }

  // Each side's state file names the other's and records the same lines.
  const StateFile l = p.State(kLeft), r = p.State(kRight);
  const std::string leftId = l.Value("General", "ID"), rightId = r.Value("General", "ID");
  EXPECT_EQ(leftId.size(), 33u) << leftId;
  EXPECT_EQ(rightId.size(), 33u) << rightId;
  EXPECT_NE(leftId, rightId);
  EXPECT_EQ(l.Partner(), rightId);
  EXPECT_EQ(r.Partner(), leftId);
  for (const Scenario::StateLine& line : s.stateLines) {
    for (const auto& [state, expected] : {std::pair{&l, line.left}, std::pair{&r, line.right}}) {
      const std::string side = state == &l ? "left " : "right ";
      const std::string value = state->Value(state->Partner(), line.key);
      const std::string want = expected;
      if (want.size() > 2 && want.compare(want.size() - 2, 2, ",D") == 0) {
        EXPECT_EQ(value.substr(0, want.size()), want) << side << line.key;
        EXPECT_GT(value.size(), want.size()) << side << line.key;
        EXPECT_EQ(value.find_first_not_of("0123456789", want.size()), std::string::npos) << side << line.key;
      } else {
        EXPECT_EQ(value, want) << side << line.key;
      }
    }
  }
  if (s.refusedDelete.empty()) {
    const StateFile sub = p.State(std::string(kLeft) + "/sub");
    EXPECT_EQ(sub.Value(sub.Partner(), "b.txt"), "0 4,15-06-2020,12:00:00,-----");
  }

  // The next run, without any fault, finishes what is left and the one
  // after it has nothing to do.
  if (!s.refusedDelete.empty()) {
    EXPECT_EQ(p.Run(), 0) << Describe(p.lines);
    EXPECT_EQ(p.LeftTree(), s.rightAfter);
  }
  const Tree left = p.LeftTree(), right = p.RightTree();
  EXPECT_EQ(p.Run(), 0) << Describe(p.lines);
  EXPECT_TRUE(p.ActionLines().empty()) << Describe(p.lines);
  EXPECT_EQ(p.LeftTree(), left);
  EXPECT_EQ(p.RightTree(), right);
  EXPECT_EQ(left, right);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EngineInMemory, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
