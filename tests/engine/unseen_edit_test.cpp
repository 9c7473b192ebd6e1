// Same-size edits that the change test cannot see by the time alone, through
// the real program: a rewrite within the two-second unit of a record made by
// the run that was then starting (judged by the bytes), and rewrites a day
// or a year later at the same minute and second (the whole date counts).
// The runs' "Last Replication" stamps are set by hand and every time is set
// explicitly, so no test waits for the clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

// Every run reads and writes its stamps in UTC, so that a stamp names the
// second the test means.
const std::vector<std::string> kUtc = {"TZ=UTC0"};

// The moment the first run lists and records a.txt.
const int64_t kRec = Utc(2024, 5, 1, 10, 0, 0);

// A stamp as the program writes it, for a UTC second.
std::string Stamp(int64_t utc) {
  static const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm = {};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d-%s-%02d; %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// Rewrites the "Last Replication" line of every section of a state file
// (removes it when `stamp` is empty): the run that recorded the entries
// then seems to have begun at that moment.
void SetStamp(const std::string& directory, const std::string& stamp) {
  const std::string path = directory + "/!MIRROVE.INI";
  std::string out;
  int seen = 0;
  for (const std::string& line : ReadLines(path)) {
    if (line.rfind("Last Replication=", 0) == 0) {
      ++seen;
      if (!stamp.empty()) out += "Last Replication=" + stamp + "\n";
    } else {
      out += line + "\n";
    }
  }
  ASSERT_EQ(seen, 1) << path;
  WriteFile(path, out);
}

std::string StampIn(const std::string& directory) {
  const StateFile state = ReadStateFile(directory);
  const std::vector<std::string> partners = state.PartnerSections();
  if (partners.size() != 1) return "<no single partner>";
  return state.Value(partners[0], "Last Replication");
}

// a.txt recorded by a run at kRec on both sides, beside a file that no rule
// touches.
void SyncedPair(Pair& p) {
  Put(p.left, "a.txt", "version-A", kRec);
  Put(p.left, "keep.txt", "keep", kRec - 86400);
  ASSERT_EQ(p.Run(kUtc).exitCode, 0) << p.last.stderrText;
  ASSERT_EQ(p.LeftTree(), p.RightTree());
}

struct UnseenCase {
  const char* name;
  // Seconds from kRec to the recording run's stamp; the key is removed
  // when `noStamp` is set.
  int64_t stampOffset;
  bool noStamp;
  std::function<void(const Pair&)> change;
  Tree result;                    // both sides afterwards
  std::vector<std::string> log;  // the run's action lines
};

std::ostream& operator<<(std::ostream& os, const UnseenCase& c) { return os << c.name; }

const std::vector<std::string> kLeftKeepsTheName = {
    "Renamed file: R/a.txt to R/a~1.txt.", "Copied L/a.txt to R/a.txt.", "Copied R/a~1.txt to L/a~1.txt."};

const UnseenCase kUnseenCases[] = {
    // The edit comes in the very second the run recorded the file: the
    // bytes differ, and both versions stay, the left one under the name.
    {"LeftRewrittenInTheRunsSecond", 0, false, [](const Pair& p) { Put(p.left, "a.txt", "version-B", kRec); },
     {{"a.txt", "version-B"}, {"a~1.txt", "version-A"}, {"keep.txt", "keep"}}, kLeftKeepsTheName},
    {"RightRewrittenInTheRunsSecond", 0, false, [](const Pair& p) { Put(p.right, "a.txt", "version-B", kRec); },
     {{"a.txt", "version-A"}, {"a~1.txt", "version-B"}, {"keep.txt", "keep"}}, kLeftKeepsTheName},
    {"BothRewrittenDifferently", 1, false,
     [](const Pair& p) {
       Put(p.left, "a.txt", "version-B", kRec);
       Put(p.right, "a.txt", "version-C", kRec);
     },
     {{"a.txt", "version-B"}, {"a~1.txt", "version-C"}, {"keep.txt", "keep"}}, kLeftKeepsTheName},
    // Recorded two seconds before the stamp: still suspect.
    {"RecordTwoSecondsBeforeTheStamp", 2, false, [](const Pair& p) { Put(p.right, "a.txt", "version-B", kRec); },
     {{"a.txt", "version-A"}, {"a~1.txt", "version-B"}, {"keep.txt", "keep"}}, kLeftKeepsTheName},
    // A state file without a stamp does not tell when its records were
    // made: every one is checked.
    {"NoStampAtAll", 0, true, [](const Pair& p) { Put(p.right, "a.txt", "version-B", kRec); },
     {{"a.txt", "version-A"}, {"a~1.txt", "version-B"}, {"keep.txt", "keep"}}, kLeftKeepsTheName},
    // Equal bytes: nothing to do, whatever the times.
    {"BothRewrittenAlike", 0, false,
     [](const Pair& p) {
       Put(p.left, "a.txt", "version-B", kRec);
       Put(p.right, "a.txt", "version-B", kRec);
     },
     {{"a.txt", "version-B"}, {"keep.txt", "keep"}}, {}},
    {"NothingRewritten", 0, false, nullptr, {{"a.txt", "version-A"}, {"keep.txt", "keep"}}, {}},
    // A deletion is carried over as always.
    {"DeletedOnTheLeft", 0, false, [](const Pair& p) { Remove(p.left, "a.txt"); }, {{"keep.txt", "keep"}},
     {"Deleted file: R/a.txt."}},
    {"DeletedOnTheRight", 0, false, [](const Pair& p) { Remove(p.right, "a.txt"); }, {{"keep.txt", "keep"}},
     {"Deleted file: L/a.txt."}},
    // Recorded three seconds before the run began, the file's two-second
    // unit had passed when it was listed: no rewrite can hide in it, and
    // the bytes are not read. (The rewrite below, dated in the past, is
    // one no clock could make after that listing.)
    {"RecordThreeSecondsBeforeTheStampIsNotRead", 3, false,
     [](const Pair& p) { Put(p.right, "a.txt", "version-B", kRec); },
     {}, {}},
};

class UnseenEdit : public ::testing::TestWithParam<UnseenCase> {};

TEST_P(UnseenEdit, Case) {
  const UnseenCase& c = GetParam();
  Pair p;
  SyncedPair(p);
  if (HasFatalFailure()) return;
  const std::string stamp = c.noStamp ? "" : Stamp(kRec + c.stampOffset);
  SetStamp(p.left, stamp);
  SetStamp(p.right, stamp);
  if (c.change) c.change(p);
  const Tree leftBefore = p.LeftTree(), rightBefore = p.RightTree();

  ASSERT_EQ(p.Run(kUtc).exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(p.ActionLines(), c.log);
  if (c.result.empty()) {
    // Left alone.
    EXPECT_EQ(p.LeftTree(), leftBefore);
    EXPECT_EQ(p.RightTree(), rightBefore);
    return;
  }
  EXPECT_EQ(p.LeftTree(), c.result) << Describe(p.LeftTree());
  EXPECT_EQ(p.RightTree(), c.result) << Describe(p.RightTree());
  // This run's own stamps replaced the old ones, and what it recorded (or
  // found equal) is settled: the next run has nothing to do.
  EXPECT_NE(StampIn(p.left), stamp);
  EXPECT_NE(StampIn(p.right), stamp);
  EXPECT_TRUE(p.ExpectQuietRun(c.name));
}

INSTANTIATE_TEST_SUITE_P(Records, UnseenEdit, ::testing::ValuesIn(kUnseenCases),
                         [](const ::testing::TestParamInfo<UnseenCase>& info) { return info.param.name; });

// A suspect file whose bytes cannot be read is a failure; the run's stamps
// give way to the old ones, so that the next run still checks the record
// and keeps both versions.
TEST(UnseenEditFailure, UnreadableSuspectIsCheckedAgainNextRun) {
  Pair p;
  SyncedPair(p);
  if (HasFatalFailure()) return;
  const std::string stamp = Stamp(kRec + 1);
  SetStamp(p.left, stamp);
  SetStamp(p.right, stamp);
  Put(p.right, "a.txt", "version-B", kRec);

  std::vector<std::string> env = kUtc;
  env.push_back("MIRROVEL_FAULTS=open:1:1:EACCES@left/a.txt");
  ASSERT_EQ(p.Run(env).exitCode, 4) << p.last.stderrText;
  EXPECT_TRUE(p.ActionLines().empty()) << p.last.stderrText;
  EXPECT_NE(p.last.stderrText.find("Failure on reading from file " + p.L("a.txt") + ". (Permission denied)"),
            std::string::npos)
      << p.last.stderrText;
  EXPECT_EQ(StampIn(p.left), stamp);
  EXPECT_EQ(StampIn(p.right), stamp);
  EXPECT_EQ(p.RightTree().at("a.txt"), "version-B");

  ASSERT_EQ(p.Run(kUtc).exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(p.ActionLines(), kLeftKeepsTheName);
  const Tree both = {{"a.txt", "version-A"}, {"a~1.txt", "version-B"}, {"keep.txt", "keep"}};
  EXPECT_EQ(p.LeftTree(), both);
  EXPECT_EQ(p.RightTree(), both);
}

// Keeping both versions can fail half-way: here the left version cannot be
// put under the name on the right after the right one was renamed. The
// next run must neither take the renamed side for a deletion nor lose a
// version.
TEST(UnseenEditFailure, ConflictThatFailsHalfWayLosesNothing) {
  Pair p;
  SyncedPair(p);
  if (HasFatalFailure()) return;
  const std::string stamp = Stamp(kRec);
  SetStamp(p.left, stamp);
  SetStamp(p.right, stamp);
  Put(p.left, "a.txt", "version-B", kRec);

  std::vector<std::string> env = kUtc;
  env.push_back("MIRROVEL_FAULTS=create:1:1:ENOSPC@right/a.txt");
  ASSERT_EQ(p.Run(env).exitCode, 4) << p.last.stderrText;
  EXPECT_EQ(ReadFile(p.L("a.txt")), "version-B");
  EXPECT_EQ(ReadFile(p.R("a~1.txt")), "version-A");

  ASSERT_EQ(p.Run(kUtc).exitCode, 0) << p.last.stderrText;
  const Tree both = {{"a.txt", "version-B"}, {"a~1.txt", "version-A"}, {"keep.txt", "keep"}};
  EXPECT_EQ(p.LeftTree(), both) << Describe(p.LeftTree());
  EXPECT_EQ(p.RightTree(), both) << Describe(p.RightTree());
  EXPECT_TRUE(p.ExpectQuietRun("after the failed conflict"));
}

// An abort before the level settles its names puts the old stamps back too:
// the names it left are judged by the run that recorded them.
// (The abort itself is the invalid line that stops a run.)
TEST(UnseenEditFailure, StoppedRunKeepsTheOldStamps) {
  Pair p;
  SyncedPair(p);
  if (HasFatalFailure()) return;
  const std::string stamp = Stamp(kRec);
  SetStamp(p.left, stamp);
  SetStamp(p.right, stamp);
  Put(p.right, "a.txt", "version-B", kRec);
  // A line that stops the run, in the right state file only.
  const std::string rightState = p.R("!MIRROVE.INI");
  WriteFile(rightState, ReadFile(rightState) + "zz.txt=garbage\n");

  EXPECT_NE(p.Run(kUtc).exitCode, 0);
  EXPECT_TRUE(p.ActionLines().empty());
  EXPECT_EQ(StampIn(p.left), stamp);
  EXPECT_EQ(StampIn(p.right), stamp);

  DropStateKey(p.right, "zz.txt");
  ASSERT_EQ(p.Run(kUtc).exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(p.ActionLines(), kLeftKeepsTheName);
}

// Same-size rewrites at the same minute and second are changes when the
// date differs, and carried over; a clock shifted by whole hours is not.
struct DatedCase {
  const char* name;
  int64_t newTime;
  bool onLeft;
  bool copied;
};

std::ostream& operator<<(std::ostream& os, const DatedCase& c) { return os << c.name; }

const int64_t kDaily = Utc(2024, 5, 1, 2, 0, 0);

const DatedCase kDatedCases[] = {
    {"NextDaySameMinuteOnLeft", kDaily + 86400, true, true},
    {"NextDaySameMinuteOnRight", kDaily + 86400, false, true},
    {"AYearLater", Utc(2025, 5, 1, 2, 0, 0), true, true},
    {"MonthNineAgainstMonthOne", Utc(2024, 9, 1, 2, 0, 0), false, true},
    {"TwentyFourHoursBack", kDaily - 86400, true, true},
    {"AnHourShiftIsNoChange", kDaily + 3600, true, false},
    {"TwentyThreeHoursShiftIsNoChange", kDaily + 23 * 3600, false, false},
    {"ShiftAcrossTheMonthsEndIsNoChange", Utc(2024, 4, 30, 23, 0, 0), true, false},
};

class DatedRewrite : public ::testing::TestWithParam<DatedCase> {};

TEST_P(DatedRewrite, Case) {
  const DatedCase& c = GetParam();
  Pair p;
  Put(p.left, "job.log", "run #1", kDaily);
  ASSERT_EQ(p.Run(kUtc).exitCode, 0) << p.last.stderrText;
  ASSERT_EQ(p.LeftTree(), p.RightTree());

  const std::string& side = c.onLeft ? p.left : p.right;
  // The content changes only where the rewrite is a real one; a shifted
  // clock leaves the bytes alone.
  Put(side, "job.log", c.copied ? "run #2" : "run #1", c.newTime);
  ASSERT_EQ(p.Run(kUtc).exitCode, 0) << p.last.stderrText;
  if (c.copied) {
    const std::string line = c.onLeft ? "Copied L/job.log to R/job.log." : "Copied R/job.log to L/job.log.";
    EXPECT_EQ(p.ActionLines(), std::vector<std::string>{line});
    EXPECT_EQ(ReadFile(p.L("job.log")), "run #2");
    EXPECT_EQ(ReadFile(p.R("job.log")), "run #2");
    EXPECT_EQ(GetMtime(c.onLeft ? p.R("job.log") : p.L("job.log")), c.newTime);
  } else {
    EXPECT_TRUE(p.ActionLines().empty());
    EXPECT_EQ(GetMtime(c.onLeft ? p.R("job.log") : p.L("job.log")), kDaily);
  }
  EXPECT_TRUE(p.ExpectQuietRun(c.name));
}

INSTANTIATE_TEST_SUITE_P(Dates, DatedRewrite, ::testing::ValuesIn(kDatedCases),
                         [](const ::testing::TestParamInfo<DatedCase>& info) { return info.param.name; });

}  // namespace
