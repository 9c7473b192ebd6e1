// A directory deleted on one side while work went on inside it on the
// other: the removal goes file by file, deletes only what the other side
// had agreed on, and brings the rest back to the side where the directory
// was deleted. And two filled directories met for the first time: merged
// with no loss and no needless copies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

const int64_t kT1 = kT0 + 7 * 60;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Swaps "L/" and "R/" at every path in an expected line, for the mirror case.
std::string Mirror(std::string line) {
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const bool start = i == 0 || line[i - 1] == ' ';
    if (start && line[i + 1] == '/' && (line[i] == 'L' || line[i] == 'R')) line[i] = line[i] == 'L' ? 'R' : 'L';
  }
  return line;
}

struct Case {
  bool mirror;     // the right side deletes, the left works inside
  bool optionA;
};
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << (c.mirror ? "Mirror" : "Plain") << (c.optionA ? "WithA" : "");
}

class EngineDeletedTree : public ::testing::TestWithParam<Case> {};

// Alice deletes the folder project; Bob meanwhile adds notes inside it,
// adds a file in a nested directory and edits another. A read-only file
// inside is protected without option A.
TEST_P(EngineDeletedTree, WorkInsideSurvivesOnBothSides) {
  const Case c = GetParam();
  Pair p(c.optionA ? ", S, A" : ", S");
  Put(p.left, "project/plan.txt", "plan");
  Put(p.left, "project/src/main.c", "int main;");
  Put(p.left, "project/src/util.c", "util");
  Put(p.left, "project/docs/readme.md", "readme");
  Put(p.left, "project/old/a", "a");
  Put(p.left, "project/old/deeper/b", "b");
  Put(p.left, "project/ro.txt", "protected");
  ASSERT_EQ(chmod(p.L("project/ro.txt").c_str(), 0444), 0);
  Dir(p.left, "project/empty-sub");
  Put(p.left, "elsewhere.txt", "untouched");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  ASSERT_EQ(p.LeftTree(), p.RightTree());

  const std::string alice = c.mirror ? p.right : p.left;
  const std::string bob = c.mirror ? p.left : p.right;
  Remove(alice, "project");
  Put(bob, "project/notes.txt", "Bob's notes", kT1);
  Put(bob, "project/src/new.c", "new code", kT1);
  Put(bob, "project/docs/readme.md", "readme, edited by Bob", kT1);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  Tree expected = {{"elsewhere.txt", "untouched"},
                   {"project", "<dir>"},
                   {"project/notes.txt", "Bob's notes"},
                   {"project/src", "<dir>"},
                   {"project/src/new.c", "new code"},
                   {"project/docs", "<dir>"},
                   {"project/docs/readme.md", "readme, edited by Bob"}};
  if (!c.optionA) expected["project/ro.txt"] = "protected";
  EXPECT_EQ(p.LeftTree(), expected) << Describe(p.LeftTree());
  EXPECT_EQ(p.RightTree(), expected) << Describe(p.RightTree());

  std::vector<std::string> log = {
      "Deleted file: R/project/plan.txt.",
      "Deleted file: R/project/src/main.c.",
      "Deleted file: R/project/src/util.c.",
      "Deleted file: R/project/old/a.",
      "Deleted file: R/project/old/deeper/b.",
      "Removed directory: R/project/old/deeper.",
      "Removed directory: R/project/old.",
      "Removed directory: R/project/empty-sub.",
      "Created directory: L/project.",
      "Created directory: L/project/docs.",
      "Created directory: L/project/src.",
      "Copied R/project/docs/readme.md to L/project/docs/readme.md.",
      "Copied R/project/notes.txt to L/project/notes.txt.",
      "Copied R/project/src/new.c to L/project/src/new.c.",
  };
  if (c.optionA) {
    log.push_back("Deleted file: R/project/ro.txt.");
  } else {
    log.push_back("Did not delete file R/project/ro.txt (was ReadOnly).");
    log.push_back("Copied R/project/ro.txt to L/project/ro.txt.");
  }
  if (c.mirror) std::transform(log.begin(), log.end(), log.begin(), Mirror);
  // The removal lists a directory in the file system's order.
  EXPECT_EQ(Sorted(p.lines), Sorted(log));
  if (!c.optionA) {
    EXPECT_EQ(Mode(alice + "/project/ro.txt"), 0444);
  }

  p.ExpectQuietRun();
}

// Nothing new or changed inside: the deleted tree goes on the other side
// too, innermost directories first.
TEST_P(EngineDeletedTree, TreeWithNothingNewIsRemoved) {
  const Case c = GetParam();
  Pair p(c.optionA ? ", S, A" : ", S");
  Put(p.left, "project/plan.txt", "plan");
  Put(p.left, "project/src/main.c", "int main;");
  Dir(p.left, "project/src/empty");
  Put(p.left, "elsewhere.txt", "untouched");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  // A run killed while it copied a new directory into the tree left that
  // copy under its hidden name: it goes with the tree.
  Put(c.mirror ? p.left : p.right, "project/src/.half.mvtmp-0123456789ab/x.txt", "partial copy");
  Remove(c.mirror ? p.right : p.left, "project");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  const Tree expected = {{"elsewhere.txt", "untouched"}};
  EXPECT_EQ(p.LeftTree(), expected);
  EXPECT_EQ(p.RightTree(), expected);
  EXPECT_FALSE(Exists(p.L("project")));
  EXPECT_FALSE(Exists(p.R("project")));

  std::vector<std::string> log = {
      "Deleted file: R/project/plan.txt.",        "Deleted file: R/project/src/main.c.",
      "Removed directory: R/project/src/empty.", "Removed directory: R/project/src.",
      "Removed directory: R/project.",
  };
  if (c.mirror) std::transform(log.begin(), log.end(), log.begin(), Mirror);
  EXPECT_EQ(Sorted(p.lines), Sorted(log));
  // Innermost first, the top last.
  ASSERT_FALSE(p.lines.empty());
  EXPECT_EQ(p.lines.back(), c.mirror ? "Removed directory: L/project." : "Removed directory: R/project.");
  p.ExpectQuietRun();
}

// Only a protected file stays inside the deleted tree: without option A it
// stays where it is (nothing new to bring back) and the removal is tried
// again at every run; with option A the tree goes.
TEST_P(EngineDeletedTree, ProtectedFileAloneIsNotBroughtBack) {
  const Case c = GetParam();
  Pair p(c.optionA ? ", S, A" : ", S");
  // A file at the top that stays, so that the deletion empties no side.
  Put(p.left, "keep.txt", "kept");
  Put(p.left, "project/plan.txt", "plan");
  Put(p.left, "project/locked/ro.txt", "protected");
  ASSERT_EQ(chmod(p.L("project/locked/ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  const std::string alice = c.mirror ? p.right : p.left;
  const std::string bob = c.mirror ? p.left : p.right;
  Remove(alice, "project");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run after the deletion" : "the run after that");
    ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
    EXPECT_FALSE(Exists(alice + "/project"));
    std::vector<std::string> log;
    if (c.optionA) {
      EXPECT_FALSE(Exists(bob + "/project"));
      if (run == 0) {
        log = {"Deleted file: R/project/plan.txt.", "Deleted file: R/project/locked/ro.txt.",
               "Removed directory: R/project/locked.", "Removed directory: R/project."};
      }
    } else {
      EXPECT_EQ(ReadTree(bob), (Tree{{"keep.txt", "kept"}, {"project", "<dir>"}, {"project/locked", "<dir>"},
                                     {"project/locked/ro.txt", "protected"}}));
      if (run == 0) log = {"Deleted file: R/project/plan.txt."};
      log.push_back("Did not delete file R/project/locked/ro.txt (was ReadOnly).");
    }
    if (c.mirror) std::transform(log.begin(), log.end(), log.begin(), Mirror);
    EXPECT_EQ(Sorted(p.lines), Sorted(log));
  }
}

// A file named like the state file or the activity log but for letter case
// is the user's, and never synchronised, so it exists on one side only: the
// removal leaves it and the directories above it, as it leaves a protected
// file, at every run; Mirrovel's own files go only with a tree that goes.
TEST_P(EngineDeletedTree, OwnFileNameInAnotherCaseIsKept) {
  const Case c = GetParam();
  Pair p(c.optionA ? ", S, A" : ", S");
  // A file at the top that stays, so that the deletion empties no side.
  Put(p.left, "keep.txt", "kept");
  Put(p.left, "project/plan.txt", "plan");
  Put(p.left, "project/sub/deep/x.txt", "x");
  Put(p.left, "project/gone/y.txt", "y");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  const std::string alice = c.mirror ? p.right : p.left;
  const std::string bob = c.mirror ? p.left : p.right;
  Put(bob, "project/sub/deep/!mirrove.log", "Bob's log");
  Put(bob, "project/!Mirrove.ini", "Bob's settings");
  ASSERT_TRUE(Exists(bob + "/project/gone/!MIRROVE.INI"));
  Remove(alice, "project");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run after the deletion" : "the run after that");
    ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
    EXPECT_FALSE(Exists(alice + "/project"));
    EXPECT_EQ(ReadFile(bob + "/project/sub/deep/!mirrove.log"), "Bob's log");
    EXPECT_EQ(ReadFile(bob + "/project/!Mirrove.ini"), "Bob's settings");
    EXPECT_EQ(ReadTree(bob), (Tree{{"keep.txt", "kept"},
                                   {"project", "<dir>"},
                                   {"project/sub", "<dir>"},
                                   {"project/sub/deep", "<dir>"}}));
    EXPECT_FALSE(Exists(bob + "/project/gone"));
    std::vector<std::string> log;
    if (run == 0) {
      log = {"Deleted file: R/project/plan.txt.", "Deleted file: R/project/sub/deep/x.txt.",
             "Deleted file: R/project/gone/y.txt.", "Removed directory: R/project/gone."};
    }
    if (c.mirror) std::transform(log.begin(), log.end(), log.begin(), Mirror);
    EXPECT_EQ(Sorted(p.lines), Sorted(log));
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, EngineDeletedTree,
                         ::testing::Values(Case{false, false}, Case{true, false}, Case{false, true},
                                           Case{true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.mirror ? "Mirror" : "Plain") +
                                  (info.param.optionA ? "WithA" : "");
                         });

// A directory moved (renamed) inside the tree the other side deleted takes
// its own state file along, which records its files as agreed; at its new
// name it is new work all the same, and is brought back.
TEST(EngineDeletedTreeMoves, DirectoryRenamedInsideADeletedTreeIsKept) {
  Pair p;
  // A file at the top that stays, so that the deletion empties no side.
  Put(p.left, "keep.txt", "kept");
  Put(p.left, "project/sub/a", "moved along");
  Put(p.left, "project/b", "plain");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  Remove(p.left, "project");
  ASSERT_EQ(std::rename(p.R("project/sub").c_str(), p.R("project/moved").c_str()), 0);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  const Tree expected = {
      {"keep.txt", "kept"}, {"project", "<dir>"}, {"project/moved", "<dir>"}, {"project/moved/a", "moved along"}};
  EXPECT_EQ(p.LeftTree(), expected) << Describe(p.LeftTree());
  EXPECT_EQ(p.RightTree(), expected) << Describe(p.RightTree());
  EXPECT_EQ(Sorted(p.lines), Sorted({"Deleted file: R/project/b.", "Created directory: L/project.",
                                     "Created directory: L/project/moved.",
                                     "Copied R/project/moved/a to L/project/moved/a."}));
  p.ExpectQuietRun();
}

// Both sides deleted proj (both record it as deleted); then one side moves
// another directory to that name. Present again under the deletion mark,
// it is new work to copy, not a deleted tree to remove.
TEST(EngineDeletedTreeMoves, DirectoryBackUnderADeletionMarkIsCopied) {
  for (const bool mirror : {false, true}) {
    SCOPED_TRACE(mirror ? "moved on the left" : "moved on the right");
    Pair p;
    // A file at the top that stays, so that the deletion empties no side.
    Put(p.left, "keep.txt", "kept");
    Put(p.left, "other/f1", "moved along");
    Put(p.left, "proj/p1", "old");
    ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
    Remove(p.left, "proj");
    Remove(p.right, "proj");
    ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
    EXPECT_TRUE(p.lines.empty());

    const std::string mover = mirror ? p.left : p.right;
    ASSERT_EQ(std::rename((mover + "/other").c_str(), (mover + "/proj").c_str()), 0);
    ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
    const Tree expected = {{"keep.txt", "kept"}, {"proj", "<dir>"}, {"proj/f1", "moved along"}};
    EXPECT_EQ(p.LeftTree(), expected) << Describe(p.LeftTree());
    EXPECT_EQ(p.RightTree(), expected) << Describe(p.RightTree());
    std::vector<std::string> log = {"Deleted file: L/other/f1.", "Removed directory: L/other.",
                                    "Created directory: L/proj.", "Copied R/proj/f1 to L/proj/f1."};
    if (mirror) std::transform(log.begin(), log.end(), log.begin(), Mirror);
    EXPECT_EQ(p.lines, log);
    p.ExpectQuietRun();
  }
}

// The right side deletes beta and renames alpha to beta. The renamed
// directory's state file records alpha's files against the left alpha, not
// against the left beta: at its new name it meets the left beta as a new
// partner, and the two notes, both unrecorded there, are a conflict that
// keeps both. This holds only while no two directories share an identity,
// which a tree copy making them all within one millisecond once broke:
// then each side's records passed for agreement with the other's.
TEST(EngineDeletedTreeMoves, DirectoryRenamedOntoADeletedSiblingMeetsItAsANewPartner) {
  Pair p;
  Put(p.left, "alpha/notes", "alpha's notes", kT0);
  Put(p.left, "beta/notes", "beta's notes, longer", kT1);
  Put(p.left, "beta/x.bin", "x", kT0);
  // More directories, so that the first copy makes many identities in a row.
  for (int i = 0; i < 20; ++i) Put(p.left, "more/d" + std::to_string(i) + "/f", "f");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  // Every directory of both trees has an identity of its own.
  std::map<std::string, std::string> owners;
  std::string shared;
  size_t directories = 0;
  for (const auto& [root, tree] : {std::pair{p.left, p.LeftTree()}, std::pair{p.right, p.RightTree()}}) {
    std::vector<std::string> dirs = {root};
    for (const auto& [rel, content] : tree)
      if (content == "<dir>") dirs.push_back(root + "/" + rel);
    for (const std::string& dir : dirs) {
      ++directories;
      const std::string id = ReadStateFile(dir).Value("General", "ID");
      ASSERT_EQ(id.size(), 33u) << dir;
      const auto [at, fresh] = owners.emplace(id, dir);
      if (!fresh) shared += "  " + p.Normalize(dir) + " and " + p.Normalize(at->second) + ": " + id + "\n";
    }
  }
  EXPECT_EQ(directories, 2u * 24);
  EXPECT_EQ(owners.size(), directories) << "directories that share an identity:\n" << shared;

  Remove(p.right, "beta");
  ASSERT_EQ(std::rename(p.R("alpha").c_str(), p.R("beta").c_str()), 0);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  const Tree left = p.LeftTree(), right = p.RightTree();
  EXPECT_TRUE(left == right) << "the trees differ\nleft:\n" << Describe(left) << "right:\n" << Describe(right);
  EXPECT_EQ(left.count("alpha"), 0u) << Describe(left);
  std::multiset<std::string> notes;
  for (const auto& [rel, content] : left)
    if (rel.rfind("beta/notes", 0) == 0) notes.insert(content);
  EXPECT_EQ(notes, (std::multiset<std::string>{"alpha's notes", "beta's notes, longer"})) << Describe(left);
  EXPECT_EQ(left.count("beta/x.bin"), 1u) << Describe(left);
  p.ExpectQuietRun();
}

// Two filled directories that never met: identical files (whatever their
// times) stay as they are, different ones are both kept, one-sided ones are
// copied; all in one run, and the next is quiet.
TEST(EngineFirstMeeting, TwoFilledDirectoriesMergeWithoutLossOrNeedlessCopies) {
  Pair p;
  Put(p.left, "same1", "identical one", kT0);
  Put(p.right, "same1", "identical one", kT0 + 3600 * 5 + 17);
  Put(p.left, "same2", "identical two", kT0 + 60);
  Put(p.right, "same2", "identical two", kT0 - 86400 * 30);
  Put(p.left, "diff.txt", "left diff", kT0 + 2 * 60);
  Put(p.right, "diff.txt", "right diff!!", kT0 + 4 * 60);
  Put(p.left, "onlyL.txt", "only left", kT0);
  Put(p.right, "onlyR.txt", "only right", kT0);
  Put(p.left, "sub/same3", "identical three", kT0);
  Put(p.right, "sub/same3", "identical three", kT1);
  Put(p.left, "sub/onlyL2", "only left, nested", kT0);
  Put(p.right, "sub/onlyR2", "only right, nested", kT0);
  Put(p.right, "rsub/x", "a tree on the right only", kT0);
  const std::map<std::string, int64_t> times = {{"same1", GetMtime(p.L("same1"))}, {"same2", GetMtime(p.L("same2"))},
                                                {"sub/same3", GetMtime(p.L("sub/same3"))}};
  const std::map<std::string, int64_t> rightTimes = {{"same1", GetMtime(p.R("same1"))},
                                                     {"same2", GetMtime(p.R("same2"))},
                                                     {"sub/same3", GetMtime(p.R("sub/same3"))}};

  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  const Tree expected = {{"diff.txt", "right diff!!"},
                         {"diff~1.txt", "left diff"},
                         {"onlyL.txt", "only left"},
                         {"onlyR.txt", "only right"},
                         {"rsub", "<dir>"},
                         {"rsub/x", "a tree on the right only"},
                         {"same1", "identical one"},
                         {"same2", "identical two"},
                         {"sub", "<dir>"},
                         {"sub/onlyL2", "only left, nested"},
                         {"sub/onlyR2", "only right, nested"},
                         {"sub/same3", "identical three"}};
  EXPECT_EQ(p.LeftTree(), expected) << Describe(p.LeftTree());
  EXPECT_EQ(p.RightTree(), expected) << Describe(p.RightTree());
  const std::vector<std::string> log = {
      "Renamed file: L/diff.txt to L/diff~1.txt.",
      "Copied R/diff.txt to L/diff.txt.",
      "Copied L/diff~1.txt to R/diff~1.txt.",
      "Copied L/onlyL.txt to R/onlyL.txt.",
      "Copied R/onlyR.txt to L/onlyR.txt.",
      "Created directory: L/rsub.",
      "Copied R/rsub/x to L/rsub/x.",
      "Copied L/sub/onlyL2 to R/sub/onlyL2.",
      "Copied R/sub/onlyR2 to L/sub/onlyR2.",
  };
  EXPECT_EQ(p.lines, log);
  for (const auto& [rel, t] : times) EXPECT_EQ(GetMtime(p.L(rel)), t) << rel << " was copied";
  for (const auto& [rel, t] : rightTimes) EXPECT_EQ(GetMtime(p.R(rel)), t) << rel << " was copied";
  p.ExpectQuietRun();
}

}  // namespace
