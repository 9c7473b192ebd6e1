// Faults in the middle of a real run: every hooked file-system operation is
// made to fail (once, or from some call on) while the real executable
// synchronises two trees that both changed since their last agreement. The
// properties checked are the ones a user relies on:
//  - no version of a file is lost or truncated, and no half-written file
//    stands under a user's name;
//  - the failure is told, in the global log and in an activity log on each
//    side;
//  - the next run without the fault brings both trees to the result a
//    fault-free run gives, and the run after that has nothing left to do.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fixture.h"

using namespace testsupport;

namespace {

constexpr int64_t kBase = 1700000000;  // a fixed past time for the agreed versions

// Contents are all different, so that "this version still exists" can be
// told by content alone, wherever a fault left it.
std::string Pattern(const std::string& seed, size_t size) {
  std::string s;
  s.reserve(size);
  uint32_t x = 2166136261u;
  for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return seed + ":" + s;
}

using Tree = std::map<std::string, std::string>;

// The paths where two trees differ, with sizes, short enough to read.
std::string TreeDiff(const Tree& actual, const Tree& expected) {
  std::string out;
  auto describe = [](const Tree& t, const std::string& path) {
    auto it = t.find(path);
    if (it == t.end()) return std::string("absent");
    return it->second == "<dir>" ? std::string("a directory") : std::to_string(it->second.size()) + " bytes";
  };
  std::set<std::string> paths;
  for (const auto& [p, c] : actual) paths.insert(p);
  for (const auto& [p, c] : expected) paths.insert(p);
  for (const std::string& p : paths) {
    auto a = actual.find(p), e = expected.find(p);
    if (a != actual.end() && e != expected.end() && a->second == e->second) continue;
    out += "\n  " + p + ": " + describe(actual, p) + ", expected " + describe(expected, p);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

// Every line of every activity log under `root`.
void CollectActivityLines(const std::string& root, std::vector<std::string>& out) {
  DIR* d = opendir(root.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    if (n == "." || n == "..") continue;
    const std::string p = root + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CollectActivityLines(p, out);
    } else if (n == "!MIRROVE.LOG") {
      for (std::string& l : ReadLines(p)) out.push_back(std::move(l));
    }
  }
}

// Names of temporary copy files left anywhere under `root`.
void CollectTempFiles(const std::string& root, std::vector<std::string>& out) {
  DIR* d = opendir(root.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    if (n == "." || n == "..") continue;
    const std::string p = root + "/" + n;
    if (n.find(".mvtmp-") != std::string::npos) out.push_back(p);
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) CollectTempFiles(p, out);
  }
}

int CountActions(const std::vector<std::string>& lines, size_t from) {
  int n = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    for (const char* word : {"Copied ", "Deleted file", "Renamed file", "Removed directory", "Created directory"})
      if (l.find(word) != std::string::npos) ++n;
  }
  return n;
}

// "{L}" and "{R}" stand for the two tree roots.
std::string Expand(std::string text, const std::string& left, const std::string& right) {
  for (size_t at; (at = text.find("{L}")) != std::string::npos;) text.replace(at, 3, left);
  for (size_t at; (at = text.find("{R}")) != std::string::npos;) text.replace(at, 3, right);
  return text;
}

// The pieces of `pattern` between "*" appear in `line` in order.
bool Matches(const std::string& line, const std::string& pattern) {
  size_t pos = 0, start = 0;
  while (true) {
    const size_t star = pattern.find('*', start);
    const std::string piece = pattern.substr(start, star == std::string::npos ? std::string::npos : star - start);
    const size_t at = line.find(piece, pos);
    if (at == std::string::npos) return false;
    pos = at + piece.size();
    if (star == std::string::npos) return true;
    start = star + 1;
  }
}

bool AnyMatches(const std::vector<std::string>& lines, const std::string& pattern) {
  for (const std::string& l : lines)
    if (Matches(l, pattern)) return true;
  return false;
}

// Two trees agreed at kBase, then changed on both sides:
//   left:  big.bin and edit_l.txt edited, conflict.txt edited (earlier than
//          the right's edit), del_l.txt and sub/del_sub.txt deleted,
//          new_l.txt and the whole directory newdir/ made;
//   right: edit_r.txt, sub/edit_sub.txt and conflict.txt edited, del_r.txt
//          and the whole directory gone/ deleted, new_r.txt and
//          sub/new_sub_r.txt made.
class ChangedPair {
 public:
  ChangedPair() : home_(tmp_ / "home"), left_(tmp_ / "L"), right_(tmp_ / "R") {
    MakeDirs(home_);
    MakeDirs(left_);
    MakeDirs(right_);
    WritePairConfig(home_, left_, right_);
  }
  const std::string& home() const { return home_; }
  const std::string& left() const { return left_; }
  const std::string& right() const { return right_; }
  // Where both trees are, and nothing of the program's may be.
  const std::string& root() const { return tmp_.path(); }

  // A tree never synchronised, its right directory still to be made: the
  // run copies it whole.
  void Fresh() {
    RemoveTree(right_);
    MakeDirs(left_ + "/sub/deep");
    Put(left_, "a.txt", Pattern("a", 70000), kBase);  // two blocks
    Put(left_, "b.txt", Pattern("b", 10), kBase);
    Put(left_, "e.txt", Pattern("e", 20), kBase);
    Put(left_, "sub/c.txt", Pattern("c", 30), kBase);
    Put(left_, "sub/deep/d.txt", Pattern("d", 40), kBase);
  }

  // The agreed state, synchronised by one fault-free run.
  void Agree() {
    const char* files[][2] = {
        {"keep.txt", "keep"},          {"edit_l.txt", "edit_l"},     {"edit_r.txt", "edit_r"},
        {"del_l.txt", "del_l"},        {"del_r.txt", "del_r"},       {"conflict.txt", "conflict"},
        {"sub/inner.txt", "inner"},    {"sub/edit_sub.txt", "edit_sub"}, {"sub/del_sub.txt", "del_sub"},
        {"gone/g1.txt", "g1"},         {"gone/deep/g2.txt", "g2"},
    };
    MakeDirs(left_ + "/sub");
    MakeDirs(left_ + "/gone/deep");
    for (auto& f : files) Put(left_, f[0], Pattern(std::string(f[1]) + "-v1", 100), kBase);
    Put(left_, "big.bin", Pattern("big-v1", 200000), kBase);
    const RunResult r = RunMirrovel(home_);
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    ASSERT_TRUE(ReadTree(left_) == ReadTree(right_)) << TreeDiff(ReadTree(left_), ReadTree(right_));
  }

  void Change() {
    Put(left_, "big.bin", Pattern("big-v2", 200001), kBase + 600);
    Put(left_, "edit_l.txt", Pattern("edit_l-v2", 101), kBase + 600);
    Put(left_, "conflict.txt", Pattern("conflict-left", 102), kBase + 600);
    Put(right_, "conflict.txt", Pattern("conflict-right", 103), kBase + 1200);
    Put(right_, "edit_r.txt", Pattern("edit_r-v2", 104), kBase + 600);
    Put(right_, "sub/edit_sub.txt", Pattern("edit_sub-v2", 105), kBase + 600);
    unlink((left_ + "/del_l.txt").c_str());
    unlink((left_ + "/sub/del_sub.txt").c_str());
    unlink((right_ + "/del_r.txt").c_str());
    RemoveTree(right_ + "/gone");
    Put(left_, "new_l.txt", Pattern("new_l", 50), kBase + 60);
    MakeDirs(left_ + "/newdir/deep");
    Put(left_, "newdir/a.txt", Pattern("a", 70000), kBase + 60);
    Put(left_, "newdir/deep/b.txt", Pattern("b", 60), kBase + 60);
    Put(right_, "new_r.txt", Pattern("new_r", 40), kBase + 60);
    Put(right_, "sub/new_sub_r.txt", Pattern("new_sub_r", 30), kBase + 60);
  }

  // What both trees hold after a fault-free run over the changes: edits and
  // new entries carried across, deletions carried over, and the conflict
  // won by the later right edit, the left version kept as conflict~1.txt.
  Tree Expected() const {
    Tree t;
    t["keep.txt"] = Pattern("keep-v1", 100);
    t["edit_l.txt"] = Pattern("edit_l-v2", 101);
    t["edit_r.txt"] = Pattern("edit_r-v2", 104);
    t["conflict.txt"] = Pattern("conflict-right", 103);
    t["conflict~1.txt"] = Pattern("conflict-left", 102);
    t["big.bin"] = Pattern("big-v2", 200001);
    t["new_l.txt"] = Pattern("new_l", 50);
    t["new_r.txt"] = Pattern("new_r", 40);
    t["newdir"] = "<dir>";
    t["newdir/a.txt"] = Pattern("a", 70000);
    t["newdir/deep"] = "<dir>";
    t["newdir/deep/b.txt"] = Pattern("b", 60);
    t["sub"] = "<dir>";
    t["sub/inner.txt"] = Pattern("inner-v1", 100);
    t["sub/edit_sub.txt"] = Pattern("edit_sub-v2", 105);
    t["sub/new_sub_r.txt"] = Pattern("new_sub_r", 30);
    return t;
  }

  std::vector<std::string> GlobalLog() const { return ReadLines(home_ + "/MIRROVEL.LOG"); }

 private:
  static void Put(const std::string& root, const std::string& rel, const std::string& content, int64_t mtime) {
    WriteFile(root + "/" + rel, content);
    SetMtime(root + "/" + rel, mtime);
  }

  TempDir tmp_;
  std::string home_, left_, right_;
};

enum class Scenario {
  BothChanged,  // ChangedPair::Agree, then ChangedPair::Change
  WholeTree,    // ChangedPair::Fresh
};

struct FaultCase {
  const char* rule;
  // Failure notices the run must give ({L}, {R}: the tree roots; "*": any
  // text), each in the global log and in an activity log on both sides.
  std::vector<const char*> notices;
  Scenario scenario = Scenario::BothChanged;
  bool rightLogs = true;  // false: the right directory itself could not be made
};

// Copies write to temporary files (".<name>.mvtmp-..."), so "@.mvtmp-"
// aims write faults at copies and spares the logs that must tell of them;
// "@.txt" does the same for opens. A rule meant for one file names it, so it
// holds whatever else the run does before: writes and attributes by its
// temporary file ("@/.big.bin.mvtmp-"), the other operations by the file
// itself. The rules that count across files go by the order of the run:
// top level big.bin, conflict.txt, del_l.txt, del_r.txt, edit_l.txt,
// edit_r.txt, gone/, keep.txt, new_l.txt, new_r.txt, newdir/, then sub/.
// big.bin takes four writes, every other copy one or two.
const FaultCase kCases[] = {
    // A full disk: the first, a middle and the last block of big.bin, a
    // later copy, and every write from the second on.
    {"write:1:1:ENOSPC@/.big.bin.mvtmp-", {"Failure on writing to file {R}/big.bin."}},
    {"write:2:1:ENOSPC@/.big.bin.mvtmp-", {"Failure on writing to file {R}/big.bin."}},
    {"write:4:1:ENOSPC@/.big.bin.mvtmp-", {"Failure on writing to file {R}/big.bin."}},
    {"write:1:1:ENOSPC@/.edit_l.txt.mvtmp-", {"Failure on writing to file {R}/edit_l.txt."}},
    {"write:2:0:ENOSPC@.mvtmp-",
     {"Failure on writing to file {R}/big.bin.", "Failure on writing to file {L}/conflict.txt.",
      "Failure on writing to file {R}/newdir/a.txt.", "Failure on writing to file {L}/sub/new_sub_r.txt."}},
    {"write:1:0:EDQUOT@/sub/.", {"Failure on writing to file {L}/sub/edit_sub.txt."}},
    // The rename that puts a whole copy in place, and the conflict's rename
// (tried twice before it counts as failed).
    {"rename:1@/R/big.bin", {"File {R}/big.bin could not be copied to."}},
    // The second rename naming it: the first moves the left version aside.
    {"rename:2@/L/conflict.txt", {"File {L}/conflict.txt could not be copied to."}},
    {"rename:1@/R/conflict~1.txt", {"File {R}/conflict~1.txt could not be copied to."}},
    {"rename:1:2@conflict.txt", {"Could not rename {L}/conflict.txt to {L}/conflict~1.txt."}},
    {"rename:2:0",
     {"Could not rename {L}/conflict.txt to {L}/conflict~1.txt.", "File {R}/edit_l.txt could not be copied to.",
      "File {L}/sub/new_sub_r.txt could not be copied to."}},
    // Deletions carried over, one at a time and all of them (the tree
    // removal on the left too).
    {"delete:1@/del_l.txt", {"File {R}/del_l.txt could not be deleted."}},
    {"delete:1@/del_r.txt", {"File {L}/del_r.txt could not be deleted."}},
    {"delete:1:0",
     {"File {R}/del_l.txt could not be deleted.", "File {L}/gone/g1.txt could not be deleted.",
      "File {L}/gone/deep/g2.txt could not be deleted.", "File {R}/sub/del_sub.txt could not be deleted."}},
    {"delete:1:0:EACCES@/gone/", {"File {L}/gone/*.txt could not be deleted."}},
    // Directories made for the new tree.
    {"mkdir:1", {"Directory {R}/newdir could not be created."}},
    {"mkdir:1@/newdir/deep", {"Directory {R}/newdir/deep could not be created."}},
    {"mkdir:1:0:EACCES", {"Directory {R}/newdir could not be created."}},
    // Listings: each side's top level, the tree to remove, the tree to
    // copy, a subdirectory pair, and all of them.
    {"list:1", {"Directory {L} could not be read."}},
    {"list:2", {"Directory {R} could not be read."}},
    {"list:1:0@/gone", {"Directory {L}/gone could not be read."}},
    {"list:1@/newdir", {"Directory {L}/newdir could not be read."}},
    {"list:2:1:EIO@/sub", {"Directory {R}/sub could not be read."}},
    {"list:1:0", {"Directory {L} could not be read."}},
    // State files: the first one flushed, one below the top, all of them.
    {"statewrite:1", {"State file * could not be written."}},
    {"statewrite:1@/R/sub/", {"State file {R}/sub/!MIRROVE.INI could not be written."}},
    {"statewrite:1:0:ENOSPC",
     {"State file {L}/!MIRROVE.INI could not be written.", "State file {R}/!MIRROVE.INI could not be written.",
      "State file {R}/newdir/!MIRROVE.INI could not be written."}},
    // Sources that cannot be opened.
    {"open:1@/R/conflict.txt", {"File {R}/conflict.txt could not be copied."}},
    {"open:1@/L/edit_l.txt", {"File {L}/edit_l.txt could not be copied."}},
    {"open:1:0@.txt",
     {"File {R}/conflict.txt could not be copied.", "File {L}/edit_l.txt could not be copied.",
      "File {L}/newdir/deep/b.txt could not be copied."}},
    // Temporary files that cannot be made.
    {"create:1@/R/big.bin", {"File {R}/big.bin could not be copied to."}},
    {"create:1@/L/edit_r.txt", {"File {L}/edit_r.txt could not be copied to."}},
    {"create:1:0:ENOSPC", {"File {R}/big.bin could not be copied to.", "File {R}/newdir/a.txt could not be copied to."}},
    // Times, modes and attributes of a finished copy.
    {"setattr:1@/.big.bin.mvtmp-", {"Failure on writing to file {R}/big.bin."}},

    // The first run of a pair whose right directory does not exist yet:
    // a.txt (two blocks), b.txt, e.txt, sub/c.txt, sub/deep/d.txt.
    {"write:2:1:ENOSPC@/.a.txt.mvtmp-", {"Failure on writing to file {R}/a.txt."}, Scenario::WholeTree},
    {"write:1:0:ENOSPC@.mvtmp-",
     {"Failure on writing to file {R}/a.txt.", "Failure on writing to file {R}/sub/deep/d.txt."},
     Scenario::WholeTree},
    {"create:1@/e.txt", {"File {R}/e.txt could not be copied to."}, Scenario::WholeTree},
    // The new directory is filled under a hidden name and takes its own at
    // the end; when that fails too, the whole copy gives way.
    {"rename:1:0",
     {"File {R}/a.txt could not be copied to.", "File {R}/sub/c.txt could not be copied to.",
      "Directory {R} could not be created."},
     Scenario::WholeTree, false},
    {"rename:1@/.R.mvtmp-", {"Directory {R} could not be created."}, Scenario::WholeTree, false},
    {"open:1@/L/b.txt", {"File {L}/b.txt could not be copied."}, Scenario::WholeTree},
    {"mkdir:1", {"Directory {R} could not be created."}, Scenario::WholeTree, false},
    {"mkdir:1@/sub", {"Directory {R}/sub could not be created."}, Scenario::WholeTree},
    {"mkdir:1:1:EACCES@/sub/deep", {"Directory {R}/sub/deep could not be created."}, Scenario::WholeTree},
    {"list:1", {"Directory {L} could not be read."}, Scenario::WholeTree},
    {"list:1@/L/sub", {"Directory {L}/sub could not be read."}, Scenario::WholeTree},
    {"statewrite:1:0",
     {"State file {R}/!MIRROVE.INI could not be written.", "State file {L}/sub/!MIRROVE.INI could not be written."},
     Scenario::WholeTree},
    {"setattr:1@/.b.txt.mvtmp-", {"Failure on writing to file {R}/b.txt."}, Scenario::WholeTree},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.rule << (c.scenario == Scenario::WholeTree ? " (whole tree)" : "");
}

class SafetyFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(SafetyFaults, NoLossAndTheNextRunConverges) {
  const FaultCase& c = GetParam();
  ChangedPair pair;
  if (c.scenario == Scenario::BothChanged) {
    ASSERT_NO_FATAL_FAILURE(pair.Agree());
    pair.Change();
  } else {
    pair.Fresh();
  }
  const Tree left0 = ReadTree(pair.left()), right0 = ReadTree(pair.right());
  const Tree expected = c.scenario == Scenario::BothChanged ? pair.Expected() : left0;

  // The run with the fault.
  const size_t logBefore = pair.GlobalLog().size();
  const RunResult faulty = RunMirrovel(pair.home(), {}, {std::string("MIRROVEL_FAULTS=") + c.rule});
  // A run that could not do everything says so in its exit code.
  EXPECT_EQ(faulty.exitCode, 4) << faulty.stderrText;
  EXPECT_EQ(faulty.stderrText.find("cannot be read; no faults injected"), std::string::npos) << faulty.stderrText;
  const Tree left1 = ReadTree(pair.left()), right1 = ReadTree(pair.right());

  // Every file is a version that existed before the run at its path, or the
  // version the run means to put there: never a torn or foreign one.
  auto checkSide = [&](const Tree& now, const char* side) {
    for (const auto& [path, content] : now) {
      if (content == "<dir>") continue;
      const bool known = (left0.count(path) && left0.at(path) == content) ||
                         (right0.count(path) && right0.at(path) == content) ||
                         (expected.count(path) && expected.at(path) == content);
      EXPECT_TRUE(known) << side << " " << path << " holds " << content.size() << " bytes of no known version";
    }
  };
  checkSide(left1, "left");
  checkSide(right1, "right");
  // Every version the user holds is still somewhere, whole.
  std::multiset<std::string> contents;
  for (const Tree* t : {&left1, &right1})
    for (const auto& [path, content] : *t) contents.insert(content);
  for (const auto& [path, content] : expected) {
    if (content == "<dir>") continue;
    EXPECT_TRUE(contents.count(content)) << "the version of " << path << " is lost";
  }

  // The failure is told.
  const std::vector<std::string> global = pair.GlobalLog();
  const std::vector<std::string> runLines(global.begin() + static_cast<long>(logBefore), global.end());
  std::vector<std::string> leftActivity, rightActivity;
  CollectActivityLines(pair.left(), leftActivity);
  CollectActivityLines(pair.right(), rightActivity);
  for (const char* notice : c.notices) {
    const std::string text = Expand(notice, pair.left(), pair.right());
    EXPECT_TRUE(AnyMatches(runLines, text)) << "global log lacks: " << text << Joined(runLines);
    EXPECT_TRUE(AnyMatches(leftActivity, text)) << "left activity logs lack: " << text;
    if (c.rightLogs) {
      EXPECT_TRUE(AnyMatches(rightActivity, text)) << "right activity logs lack: " << text;
    }
  }
  // No log or state file lands outside the pair.
  for (const char* own : {"!MIRROVE.LOG", "!MIRROVE.INI"})
    EXPECT_FALSE(Exists(pair.root() + "/" + own)) << own << " written beside the pair";

  // The next run, without the fault, converges on the fault-free result.
  const RunResult second = RunMirrovel(pair.home());
  EXPECT_EQ(second.exitCode, 0) << second.stderrText;
  EXPECT_TRUE(ReadTree(pair.left()) == expected) << "left:" << TreeDiff(ReadTree(pair.left()), expected);
  EXPECT_TRUE(ReadTree(pair.right()) == expected) << "right:" << TreeDiff(ReadTree(pair.right()), expected);
  std::vector<std::string> temps;
  CollectTempFiles(pair.left(), temps);
  CollectTempFiles(pair.right(), temps);
  EXPECT_TRUE(temps.empty()) << temps.size() << " temporary files left, first " << temps[0];

  // And the one after it has nothing left to do.
  const size_t beforeThird = pair.GlobalLog().size();
  const RunResult third = RunMirrovel(pair.home());
  EXPECT_EQ(third.exitCode, 0) << third.stderrText;
  const std::vector<std::string> after = pair.GlobalLog();
  EXPECT_EQ(CountActions(after, beforeThird), 0) << (after.size() > beforeThird ? after[beforeThird] : "");
  EXPECT_TRUE(ReadTree(pair.left()) == expected) << "left:" << TreeDiff(ReadTree(pair.left()), expected);
  EXPECT_TRUE(ReadTree(pair.right()) == expected) << "right:" << TreeDiff(ReadTree(pair.right()), expected);
}

std::string CaseName(const testing::TestParamInfo<FaultCase>& info) {
  std::string name;
  for (const char* p = info.param.rule; *p; ++p) {
    const char ch = *p;
    name += (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  }
  if (info.param.scenario == Scenario::WholeTree) name += "_whole_tree";
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(, SafetyFaults, testing::ValuesIn(kCases), CaseName);

// The reference itself: without a fault the changed pair gives exactly the
// expected trees, and the failure notices above are absent.
TEST(SafetyFaultsReference, FaultFreeRunGivesTheExpectedTrees) {
  ChangedPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Agree());
  pair.Change();
  const RunResult r = RunMirrovel(pair.home());
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_TRUE(ReadTree(pair.left()) == pair.Expected()) << TreeDiff(ReadTree(pair.left()), pair.Expected());
  EXPECT_TRUE(ReadTree(pair.right()) == pair.Expected()) << TreeDiff(ReadTree(pair.right()), pair.Expected());
  const std::vector<std::string> log = pair.GlobalLog();
  EXPECT_EQ(CountContaining(log, "could not"), 0);
  EXPECT_EQ(CountContaining(log, "Failure"), 0);
  EXPECT_GE(CountContaining(log, "Deleted file"), 5);
  EXPECT_EQ(CountContaining(log, "Renamed file"), 1);
}

}  // namespace
