#include <gtest/gtest.h>

#include "engine/walk.h"
#include "log/log.h"

using namespace mirrovel;

TEST(WalkPaths, JoinAndCut) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(CutLastComponent("/a/b"), "/a");
  EXPECT_EQ(CutLastComponent("/a"), "/");
  EXPECT_EQ(CutLastComponent(JoinPath("/", "name")), "/");
  EXPECT_EQ(CutLastComponent(JoinPath("/x/y", "name")), "/x/y");
}

TEST(WalkPaths, SwapPathControlsIsItsOwnInverse) {
  ResetWalkState();
  EXPECT_EQ(walk.leftPathControl, 105);
  SwapPathControls();
  EXPECT_EQ(walk.leftPathControl, 106);
  EXPECT_EQ(walk.rightPathControl, 105);
  SwapPathControls();
  EXPECT_EQ(walk.leftPathControl, 105);
  EXPECT_EQ(walk.rightPathControl, 106);
}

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
