// Kernel services: clocks, local time under TZ, the environment and the
// directory that holds MIRROVEL.INI.

#include "platform/system.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace platform;

// Sets or unsets variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // Only the first call for a name records the value that stood before, so the destructor returns
  // to the state before the scope and not to one set along the way. A nullopt value removes the
  // variable, which is not the same as setting it to "".
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (saved_.find(name) == saved_.end()) {
      const char* old = std::getenv(name.c_str());
      // The text is copied before the variable changes, because setenv and unsetenv may invalidate
      // the pointer getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
    // The C library keeps its own zone state. localtime_r need not look at TZ again by itself, so
    // the change is announced here.
    if (name == "TZ") tzset();
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    // Comes after the loop so that the library's zone state follows the TZ just put back.
    tzset();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The arithmetic is done in 64 bits and then cut to the low 32, so the result wraps after about
// 49.7 days. For example, 5 s and 7,900,000 ns give 5007.
uint32_t MonotonicMillis() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

TEST(SystemClock, TickCountIsTheMonotonicClockInMilliseconds) {
  // The tick is read between two clock readings and must lie between them. Across a wrap, with
  // before 0xFFFFFFFE, tick 1 and after 3, the differences are 3 and 5 and the check still holds.
  uint32_t before = MonotonicMillis();
  uint32_t tick = GetTickCount();
  uint32_t after = MonotonicMillis();
  // Differences modulo 2^32, so the test holds across a wrap.
  EXPECT_LE(uint32_t(tick - before), uint32_t(after - before));
  uint32_t later = GetTickCount();
  // A tick one millisecond earlier would give 0xFFFFFFFF here, so any small step back lands in the
  // upper half of the range.
  EXPECT_LT(uint32_t(later - tick), 0x80000000u);  // never runs backwards
}

int64_t RealtimeSeconds() {
  // Not time(): it may read a coarser clock that lags CLOCK_REALTIME.
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(SystemClock, CurrentTimeIsUnixSeconds) {
  int64_t before = RealtimeSeconds();
  int64_t now = CurrentTimeSeconds();
  int64_t after = RealtimeSeconds();
  // Both bounds are inclusive, since the three readings usually fall in the same second.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(SystemClock, LocalTimeHonoursTz) {
  // Fixed-offset POSIX zones need no zone database. (POSIX offsets count
  // west: "ABC-3" is three hours ahead of UTC.)
  struct Case {
    const char* tz;
    // Seconds east of UTC, so the sign is the reverse of the one in the TZ string: "XYZ+5:30" is
    // -19800.
    int offsetSeconds;
  } cases[] = {{"UTC0", 0}, {"ABC-3", 3 * 3600}, {"XYZ+5:30", -(5 * 3600 + 1800)}, {"NZST-12", 12 * 3600}};
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("TZ", std::string(c.tz));
    int64_t t1 = CurrentTimeSeconds();
    LocalTime lt = GetLocalTime();
    int64_t t2 = CurrentTimeSeconds();
    bool matched = false;
    // The second may turn over between the readings, so a match with any second from t1 to t2
    // counts.
    for (int64_t t = t1; t <= t2 && !matched; ++t) {
      // Shifting the timestamp and breaking it down as UTC gives the expected local time without
      // the library's zone handling. With "ABC-3", timestamp 0 becomes 10800, which is 03:00:00.
      time_t shifted = static_cast<time_t>(t + c.offsetSeconds);
      struct tm tm {};
      gmtime_r(&shifted, &tm);
      matched = lt.year == tm.tm_year + 1900 && lt.month == tm.tm_mon + 1 && lt.day == tm.tm_mday &&
                lt.hour == tm.tm_hour && lt.minute == tm.tm_min && lt.second == tm.tm_sec;
    }
    EXPECT_TRUE(matched) << c.tz << ": got " << lt.year << "-" << lt.month << "-" << lt.day << " " << lt.hour
                         << ":" << lt.minute << ":" << lt.second;
    EXPECT_GE(lt.milliseconds, 0);
    EXPECT_LE(lt.milliseconds, 999);
  }
}

TEST(SystemEnvironment, VariablesAreReadAsSet) {
  ScopedEnv env;
  env.Set("MIRROVEL_TEST_VAR", std::string("some value"));
  env.Set("MIRROVEL_TEST_EMPTY", std::string(""));
  // Removes the variable even if the test process inherited one of that name.
  env.Set("MIRROVEL_TEST_UNSET", std::nullopt);
  EXPECT_EQ(GetEnvironmentVariable("MIRROVEL_TEST_VAR"), std::optional<std::string>("some value"));
  EXPECT_EQ(GetEnvironmentVariable("MIRROVEL_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(GetEnvironmentVariable("MIRROVEL_TEST_UNSET"), std::nullopt);
}

TEST(SystemEnvironment, HomeDirectoryFallsBackToThePasswordDatabase) {
  std::string passwdHome;
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) passwdHome = pw->pw_dir;
  // If the account's real home were this path, the first case could not tell HOME from the
  // password database.
  ASSERT_NE(passwdHome, "/srv/somebody");
  // HOME is taken as it stands, even when relative. An empty one counts as unset.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/srv/somebody", "/srv/somebody"},
      {"relative", "relative"},
      {"", passwdHome},
      {std::nullopt, passwdHome},
  };
  for (const auto& [home, expect] : cases) {
    ScopedEnv env;
    env.Set("HOME", home);
    EXPECT_EQ(HomeDirectory(), expect) << home.value_or("-");
  }
}

TEST(SystemEnvironment, MirrovelHomeFallsBackInOrder) {
  std::string passwdHome;
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) passwdHome = pw->pw_dir;
  using V = std::optional<std::string>;
  // MIRROVEL_HOME is used as it is, while the other two get a suffix: "/mirrovel" after
  // XDG_CONFIG_HOME, "/.config/mirrovel" after the home directory. A slash at the end of HOME must
  // not be doubled.
  struct Case {
    V mirrovelHome, xdg, home;
    std::string expect;
  } cases[] = {
      {"/srv/mv", "/x/config", "/home/u", "/srv/mv"},
      {"", "/x/config", "/home/u", "/x/config/mirrovel"},
      {std::nullopt, "/x/config", "/home/u", "/x/config/mirrovel"},
      {std::nullopt, "", "/home/u", "/home/u/.config/mirrovel"},
      {std::nullopt, "relative/config", "/home/u", "/home/u/.config/mirrovel"},  // XDG wants absolute
      {std::nullopt, std::nullopt, "/home/u/", "/home/u/.config/mirrovel"},
      {std::nullopt, std::nullopt, std::nullopt, passwdHome + "/.config/mirrovel"},
      {std::nullopt, std::nullopt, "", passwdHome + "/.config/mirrovel"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // All three variables are set or removed in each case, so nothing from the caller's
    // environment decides the result.
    env.Set("MIRROVEL_HOME", c.mirrovelHome);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(MirrovelHome(), c.expect) << c.mirrovelHome.value_or("-") << " " << c.xdg.value_or("-") << " "
                                        << c.home.value_or("-");
  }
}

}  // namespace
