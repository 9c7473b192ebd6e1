// The logs: time stamps and message texts, and through the real executable
// the activity logs and the global log a run leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "log/log.h"
#include "support/fixture.h"

using namespace mirrovel;
using namespace testsupport;

TEST(LogStamps, FormatsLocalTime) {
  const std::pair<platform::LocalTime, const char*> cases[] = {
      {{1996, 3, 5, 13, 49, 33, 123}, "05-MAR-96; 13:49:33"},
      {{2000, 1, 1, 0, 0, 0, 0}, "01-JAN-00; 00:00:00"},
      {{2007, 12, 31, 23, 59, 59, 0}, "31-DEC-07; 23:59:59"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(FormatStamp(t), text);
  EXPECT_EQ(FormatNow().size(), 19u);
}

TEST(LogStamps, NowFollowsTheTimeZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string utc = FormatNow();
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, never a whole-hour offset
  tzset();
  const std::string india = FormatNow();
  unsetenv("TZ");
  tzset();
  EXPECT_NE(utc.substr(14, 2), india.substr(14, 2)) << utc << " " << india;  // the minutes differ by 30
}

TEST(LogMessages, AreCutAt1023Characters) {
  const std::string longName(5000, 'n');
  EXPECT_EQ(FormatMessage("Deleted file: %s.", longName.c_str()).size(), 1023u);
  EXPECT_EQ(FormatMessage("Deleted file: %s.", "x"), "Deleted file: x.");
}

namespace {

TEST(Logs, AreAppendedAcrossRuns) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a");
  WriteFile(t / "a/good.txt", "g");
  WriteFile(t / "a/bad.txt", "b");
  WritePairConfig(home, t / "a", t / "b");
  // The first run creates b and copies; the copy of bad.txt fails.
  RunResult r = RunMirrovel(home, {}, {"MIRROVEL_FAULTS=open:1:0@bad.txt"});
  EXPECT_EQ(r.exitCode, 4) << r.stderrText;
  r = RunMirrovel(home, {}, {"MIRROVEL_FAULTS=open:1:0@bad.txt"});
  EXPECT_EQ(r.exitCode, 4);
  const std::string failure = "File " + (t / "a/bad.txt") + " could not be copied.";
  for (const std::string& dir : {t / "a", t / "b"}) {
    const auto lines = ReadLines(dir + "/!MIRROVE.LOG");
    EXPECT_EQ(CountContaining(lines, failure), 2) << dir;
    for (const auto& l : lines) {
      EXPECT_EQ(l.size() > 21 ? l.substr(19, 2) : "", ": ") << l;  // a stamp, then the text
      EXPECT_EQ(l.find('\r'), std::string::npos);
    }
  }
  const auto global = ReadLines(home + "/MIRROVEL.LOG");
  EXPECT_EQ(CountContaining(global, failure), 2);
  EXPECT_EQ(CountContaining(global, "Copied " + (t / "a/good.txt")), 1);
  // Without the fault the file arrives.
  EXPECT_EQ(RunMirrovel(home).exitCode, 0);
  EXPECT_EQ(ReadFile(t / "b/bad.txt"), "b");
}

TEST(Logs, NothingCollectedWithReportAndLogOff) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a");
  WriteFile(t / "a/f.txt", "f");
  WritePairConfig(home, t / "a", t / "b", ", S", "Report=0\nAlwaysWriteLog=0\n");
  EXPECT_EQ(RunMirrovel(home).exitCode, 0);
  EXPECT_TRUE(Exists(t / "b/f.txt"));
  EXPECT_FALSE(Exists(home + "/MIRROVEL.LOG"));
}

}  // namespace
