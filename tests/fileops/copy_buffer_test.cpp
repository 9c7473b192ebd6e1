// A copy whose buffer cannot be had (a memory shortage, made by the fault
// rule "buffer"): the user is asked to retry. Retry makes the copy as if
// nothing had happened; Cancel aborts the run before anything is written,
// and the next run makes the copy, since nothing was taken for agreed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

const int64_t kT1 = kT0 + 7 * 60;
const char* kShortageBox = "Mirrovel Memory Shortage: There is not enough memory available";

// Two agreed files; then a.txt is edited on the left and b.txt is new there.
void Prepare(Pair& p) {
  Put(p.left, "a.txt", "agreed");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  ASSERT_EQ(ReadFile(p.R("a.txt")), "agreed");
  Put(p.left, "a.txt", "edited on the left", kT1);
  Put(p.left, "b.txt", "new on the left", kT1);
}

TEST(CopyBufferShortage, RetryMakesTheCopy) {
  Pair p;
  Prepare(p);
  const RunResult run = p.Run({"MIRROVEL_FAULTS=buffer:1", "MIRROVEL_HEADLESS_SCRIPT=box=retry"});
  EXPECT_EQ(run.exitCode, 0) << run.stderrText;
  EXPECT_EQ(CountContaining({run.stderrText}, kShortageBox), 1) << run.stderrText;
  const Tree expected = {{"a.txt", "edited on the left"}, {"b.txt", "new on the left"}};
  EXPECT_EQ(p.LeftTree(), expected) << Describe(p.LeftTree());
  EXPECT_EQ(p.RightTree(), expected) << Describe(p.RightTree());
  EXPECT_EQ(GetMtime(p.R("a.txt")), kT1);
  EXPECT_TRUE(TempFilesUnder(p.right).empty());
  EXPECT_EQ(CountContaining(p.lines, "Copied L/a.txt to R/a.txt."), 1);
  EXPECT_EQ(CountContaining(p.lines, "Copied L/b.txt to R/b.txt."), 1);
  EXPECT_TRUE(p.ExpectQuietRun("after the retried copy"));
}

TEST(CopyBufferShortage, CancelAbortsTheRunAndTheNextRunCopies) {
  Pair p;
  Prepare(p);
  const std::vector<std::string> leftLog = p.ActivityLog(p.left), rightLog = p.ActivityLog(p.right);
  const RunResult run = p.Run({"MIRROVEL_FAULTS=buffer:1", "MIRROVEL_HEADLESS_SCRIPT=box=cancel"});
  // Cancel is an abort: the copy asked about and everything after it wait.
  EXPECT_EQ(run.exitCode, 1) << run.stderrText;
  EXPECT_EQ(CountContaining({run.stderrText}, kShortageBox), 1) << run.stderrText;
  // An abort the user asked for: no failure, no refusal, nothing done, so
  // the run adds no line to the global log nor to either activity log.
  EXPECT_EQ(p.lines, std::vector<std::string>{}) << p.Normalize(run.stderrText);
  EXPECT_EQ(p.ActivityLog(p.left), leftLog);
  EXPECT_EQ(p.ActivityLog(p.right), rightLog);
  EXPECT_EQ(ReadFile(p.R("a.txt")), "agreed");
  EXPECT_EQ(GetMtime(p.R("a.txt")), kT0);
  EXPECT_FALSE(Exists(p.R("b.txt")));
  EXPECT_TRUE(TempFilesUnder(p.right).empty());
  EXPECT_EQ(ReadFile(p.L("a.txt")), "edited on the left");
  EXPECT_EQ(ReadFile(p.L("b.txt")), "new on the left");

  // Nothing was recorded as agreed: had the left versions been, the next
  // run would take the right's old a.txt for an edit and b.txt for deleted.
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(CountContaining(p.lines, "Copied L/a.txt to R/a.txt."), 1);
  EXPECT_EQ(CountContaining(p.lines, "Copied L/b.txt to R/b.txt."), 1);
  const Tree expected = {{"a.txt", "edited on the left"}, {"b.txt", "new on the left"}};
  EXPECT_EQ(p.LeftTree(), expected) << Describe(p.LeftTree());
  EXPECT_EQ(p.RightTree(), expected) << Describe(p.RightTree());
  EXPECT_TRUE(p.ExpectQuietRun("after the cancelled run"));
}

}  // namespace
