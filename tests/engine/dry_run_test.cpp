// The dry run through the real executable: over hand-made pairs that reach
// each kind of action (copies of files and of whole trees, deletions, tree
// removals, conflicts, protected files, a top that does not exist yet), it
// changes nothing on disk, and its plan is, line for line and in order, the
// report of the run that follows. Random work is in no_loss_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

constexpr int64_t kLater = 86400;  // a day after kT0: clearly a change

struct PlanCase {
  const char* name;
  // The state both sides agreed on at the last run (the first run makes it);
  // empty for a pair that never ran.
  std::function<void(Pair&)> agreed;
  // The work since, before the dry run.
  std::function<void(Pair&)> work;
  std::string options = ", S";
  std::string general;
  std::vector<std::string> args;
};

void Seed(Pair& p) {
  Put(p.left, "keep.txt", "keep");
  Put(p.left, "edit.txt", "edit v1");
  Put(p.left, "both.txt", "both v1");
  Put(p.left, "gone.txt", "gone");
  Put(p.left, "docs/a.txt", "a");
  Put(p.left, "docs/deep/b.txt", "b");
  Put(p.left, "old/c.txt", "c");
  Put(p.left, "old/inner/d.txt", "d");
}

const PlanCase kCases[] = {
    {"FirstRunCopiesATreeIntoAnEmptyDirectory", nullptr,
     [](Pair& p) {
       Seed(p);
       Dir(p.right, "");
     }},
    {"FirstRunMakesTheMissingTop", nullptr, [](Pair& p) { Seed(p); }},
    {"FirstRunFromTheRightOnly", nullptr,
     [](Pair& p) {
       Put(p.right, "r.txt", "r");
       Put(p.right, "sub/s.txt", "s");
     }},
    {"ChangesDeletionsAndNewTreesBothWays", Seed,
     [](Pair& p) {
       Put(p.left, "edit.txt", "edit v2", kT0 + kLater);
       Remove(p.right, "gone.txt");
       Put(p.right, "new/right.txt", "from the right");
       Put(p.left, "docs/deep/new.txt", "new below");
       Remove(p.left, "old");
     }},
    {"AConflictKeepsBothVersions", Seed,
     [](Pair& p) {
       Put(p.left, "both.txt", "both left", kT0 + kLater);
       Put(p.right, "both.txt", "both right", kT0 + 2 * kLater);
       Put(p.left, "docs/a.txt", "a left", kT0 + 3 * kLater);
       Put(p.right, "docs/a.txt", "a right", kT0 + kLater);
     }},
    {"ADirectoryAgainstAFile", Seed,
     [](Pair& p) {
       Remove(p.left, "keep.txt");
       Put(p.left, "keep.txt/inside.txt", "a directory now", kT0 + kLater);
       Remove(p.right, "docs");
       Put(p.right, "docs", "a file now", kT0 + kLater);
     }},
    {"ProtectedFilesAreRefused", Seed,
     [](Pair& p) {
       // A read-only file whose partner went, and a read-only target of a
       // change: both refusals are in the plan.
       ASSERT_EQ(chmod(p.R("keep.txt").c_str(), 0444), 0);
       Remove(p.left, "keep.txt");
       ASSERT_EQ(chmod(p.R("edit.txt").c_str(), 0444), 0);
       Put(p.left, "edit.txt", "edit v2", kT0 + kLater);
       Remove(p.left, "old/c.txt");
       ASSERT_EQ(chmod(p.R("old/c.txt").c_str(), 0444), 0);
     }},
    {"ProtectionOverriddenWithOptionA", Seed,
     [](Pair& p) {
       ASSERT_EQ(chmod(p.R("keep.txt").c_str(), 0444), 0);
       Remove(p.left, "keep.txt");
       ASSERT_EQ(chmod(p.R("edit.txt").c_str(), 0444), 0);
       Put(p.left, "edit.txt", "edit v2", kT0 + kLater);
     },
     ", S, A"},
    {"SameNewNameOnBothSides", Seed,
     [](Pair& p) {
       Put(p.left, "twin.txt", "same bytes", kT0 + kLater);
       Put(p.right, "twin.txt", "same bytes", kT0 + 2 * kLater);
       Put(p.left, "rival.txt", "left bytes", kT0 + kLater);
       Put(p.right, "rival.txt", "other bytes", kT0 + kLater);
     }},
    {"WithoutSubdirectories", Seed,
     [](Pair& p) {
       Put(p.left, "edit.txt", "edit v2", kT0 + kLater);
       Remove(p.right, "gone.txt");
       Put(p.left, "docs/ignored.txt", "not synchronised");
     },
     ""},
    {"NothingToDo", Seed, [](Pair&) {}},
};

class PlanCases : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanCases, DryRunChangesNothingAndItsPlanIsTheRun) {
  const PlanCase& c = GetParam();
  Pair p(c.options, c.general);
  if (c.agreed) {
    c.agreed(p);
    Dir(p.right, "");
    ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  }
  c.work(p);
  ASSERT_TRUE(p.ExpectPlanIsTheRun(c.name, c.args));
  // Something was planned (but for the pair with nothing to do), and done.
  EXPECT_EQ(p.lines.empty(), std::string(c.name) == "NothingToDo");
  EXPECT_TRUE(p.ExpectQuietRun(c.name));
}

INSTANTIATE_TEST_SUITE_P(Pairs, PlanCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// What a dry run prints: the plan's lines without stamps, and a summary
// that adds them up; the exit code is the run's.
TEST(DryRun, PrintsThePlanAndItsSummary) {
  Pair p;
  Seed(p);
  Dir(p.right, "");
  ASSERT_EQ(p.Run().exitCode, 0);
  Put(p.left, "both.txt", "both left", kT0 + kLater);
  Put(p.right, "both.txt", "both right", kT0 + 2 * kLater);
  Put(p.left, "fresh.txt", "fresh");
  Remove(p.right, "gone.txt");

  const RunResult r = p.RunDry();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  // The winner of the conflict keeps the name, here the left version.
  const std::vector<std::string> expected = {
      "Renamed file: R/both.txt to R/both~1.txt.",
      "Copied L/both.txt to R/both.txt.",
      "Copied R/both~1.txt to L/both~1.txt.",
      "Copied L/fresh.txt to R/fresh.txt.",
      "Deleted file: L/gone.txt.",
  };
  EXPECT_EQ(p.plan, expected) << r.stdoutText;
  EXPECT_EQ(p.planSummary, "Dry run: 3 files copied, 1 deleted, 1 renamed; 1 conflict, 0 failures.");
  EXPECT_EQ(r.stderrText, "");
  // Nothing of it reached the disk; a second dry run plans the same.
  EXPECT_FALSE(Exists(p.R("both~1.txt")));
  EXPECT_EQ(ReadFile(p.L("gone.txt")), "gone");
  const std::vector<std::string> first = p.plan;
  p.RunDry();
  EXPECT_EQ(p.plan, first);
}

// The plan is kept and printed whatever Report and AlwaysWriteLog say, and
// a failure in it makes the exit code the run's.
TEST(DryRun, PlansWithoutReportSettingsAndTellsFailures) {
  TempDir t;
  const std::string home = t / "home", left = t / "left", right = t / "right";
  MakeDirs(home);
  Put(left, "a.txt", "a");
  Put(left, "sub/b.txt", "b");
  WritePairConfig(home, left, right, ", S", "");
  RunResult r = RunMirrovel(home, {"-n"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_NE(r.stdoutText.find("Copied " + left + "/a.txt to " + right + "/a.txt.\n"), std::string::npos)
      << r.stdoutText;
  EXPECT_NE(r.stdoutText.find("Dry run: 2 files copied, 0 deleted, 0 renamed; 0 conflicts, 0 failures.\n"),
            std::string::npos)
      << r.stdoutText;
  EXPECT_FALSE(Exists(right));
  EXPECT_FALSE(Exists(home + "/MIRROVEL.LOG"));

  // Neither side there: the run's own failure, and its exit code.
  RemoveTree(left);
  r = RunMirrovel(home, {"--dry-run"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stdoutText.find("could not be found."), std::string::npos) << r.stdoutText;
  EXPECT_NE(r.stdoutText.find("1 failure.\n"), std::string::npos) << r.stdoutText;
  EXPECT_FALSE(Exists(left));
  EXPECT_FALSE(Exists(right));

  // No such profile: as a run.
  r = RunMirrovel(home, {"-n", "nothing", "here"});
  EXPECT_EQ(r.exitCode, 2);
}

}  // namespace
