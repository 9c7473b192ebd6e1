/*
 * Checks how the text of a configuration becomes the values a run works with. Pair entries are
 * split into a directory and options, %VAR% and a leading "~" are expanded, and the [General]
 * section is read into Settings. The parsing and expansion tests hand strings directly to the
 * functions, while the settings tests go through a real MIRROVEL.INI that SettingsOf writes for
 * each case. The environment and the profile cache belong to the whole process, so the order of
 * setting, resetting and reading matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/system.h"
#include "run/config.h"
#include "store/profile.h"
#include "support/fixture.h"

using namespace mirrovel;

namespace {

struct EntryCase {
  const char* value;
  bool valid;
  const char* right;
  bool subdirs;
  bool protection;
};

TEST(ConfigEntry, ParsesEntriesAndOptions) {
  // Empty fields between commas are skipped, so "/b,,S" is valid and ",/d/b" gives "/d/b". A field
  // holding just a blank is not empty and spoils the entry, as does a tab before the letter. An
  // option counts by its first letter in either case, so "Subdirs" means S. One unknown option
  // makes the whole entry invalid, even between good ones. Blanks around the directory are kept.
  const EntryCase cases[] = {
      {"/b, s, a", true, "/b", true, true},
      {"/b,,S", true, "/b", true, false},
      {"/b, ,S", false, "", false, false},
      {"/b, X", false, "", false, false},
      {"/b,\tS", false, "", false, false},
      {"", false, "", false, false},
      {",,,", false, "", false, false},
      {",/d/b", true, "/d/b", false, false},
      {"/b, Subdirs", true, "/b", true, false},
      {"/b,A", true, "/b", false, true},
      {" /with blanks ", true, " /with blanks ", false, false},
      {"/b,", true, "/b", false, false},
      {"/b, S, X, A", false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const PairEntry e = ParseEntry(c.value);
    EXPECT_EQ(e.valid, c.valid);
    // For an invalid entry the other fields are not looked at, so callers must check valid first.
    if (!c.valid) continue;
    EXPECT_EQ(e.rightDir, c.right);
    EXPECT_EQ(e.includeSubdirs, c.subdirs);
    EXPECT_EQ(e.overrideProtection, c.protection);
  }
}

TEST(ConfigProfileName, AppliesTheEnvironmentRule) {
  setenv("PROFILE", "work", 1);
  setenv("A%B", "ab", 1);
  unsetenv("NOSUCH");
  setenv("EMPTYVAR", "", 1);
  setenv("LONGVAR", std::string(256, 'x').c_str(), 1);
  // The name runs from the first percent sign to the last, so "%A%B%" looks up "A%B". A hit
  // replaces the entire text, not just the marked part: "x%profile%y" becomes "work", and the
  // name's case does not matter. A variable that is unset, empty or 256 characters long leaves the
  // text as it was.
  const std::pair<const char*, std::string> cases[] = {
      {"%PROFILE%", "work"},
      {"x%profile%y", "work"},
      {"%NOSUCH%", "%NOSUCH%"},
      {"one%sign", "one%sign"},
      {"two%%signs", "two%%signs"},
      {"%A%B%", "ab"},
      {"%EMPTYVAR%", "%EMPTYVAR%"},
      {"%LONGVAR%", "%LONGVAR%"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ApplyEnvironmentRule(in), out);
  }
}

TEST(ConfigEntry, LeadingTildeIsTheHomeDirectory) {
  // Slashes at the end of the home directory are dropped before the rest is added, so "~/x" with
  // "/home/u/" gives "/home/u/x". The root stays "/" for "~" alone, and "~/x" gives "/x". Slashes
  // after the tilde are kept as written.
  struct Case {
    const char* dir;
    const char* home;
    bool names;
    const char* expanded;
  } cases[] = {
      {"~", "/home/u", true, "/home/u"},
      {"~/", "/home/u", true, "/home/u/"},
      {"~/x", "/home/u", true, "/home/u/x"},
      {"~/x/y z", "/home/u", true, "/home/u/x/y z"},
      {"~//x", "/home/u", true, "/home/u//x"},
      {"~/x", "/home/u/", true, "/home/u/x"},
      {"~", "/home/u//", true, "/home/u"},
      {"~", "/", true, "/"},
      {"~/x", "/", true, "/x"},
      {"~/~", "/home/u", true, "/home/u/~"},
      // Not the home directory: another user's, a name that only begins or
      // ends with "~", a directory really named "~", a leading blank.
      {"~x", "/home/u", false, "~x"},
      {"~user/x", "/home/u", false, "~user/x"},
      {"~~", "/home/u", false, "~~"},
      {"./~", "/home/u", false, "./~"},
      {"./~/x", "/home/u", false, "./~/x"},
      {"a/~", "/home/u", false, "a/~"},
      {"/abs/~/x", "/home/u", false, "/abs/~/x"},
      {" ~/x", "/home/u", false, " ~/x"},
      {"", "/home/u", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " with home " + c.home);
    EXPECT_EQ(NamesHomeDirectory(c.dir), c.names);
    EXPECT_EQ(ExpandHomeDirectory(c.dir, c.home), c.expanded);
  }
}

// The settings ReadSettings takes from a MIRROVEL.INI in `dir` whose
// [General] section holds `general`, read afresh.
Settings SettingsOf(const testsupport::TempDir& dir, const std::string& general) {
  // Each case rewrites a file of the same name, so without the reset a cached copy of the previous
  // content could answer.
  platform::ResetProfileCache();
  testsupport::WriteFile(dir / "MIRROVEL.INI", "[General]\n" + general);
  Settings s;
  ReadSettings(dir / "MIRROVEL.INI", dir.path(), s);
  return s;
}

TEST(ConfigSettings, ReadsDefaultsAndFinishWaitModulo256) {
  testsupport::TempDir dir;
  // FinishWait keeps only its low eight bits: 300 becomes 44, 256 becomes 0 and -1 becomes 255. A
  // KeepDeleted that is no number reads as 0, not as the default 99. Key names ignore case, and
  // the log goes beside the INI file unless LogFile names another place.
  struct Case {
    const char* general;
    int keep;
    int finish;
    int report;
    int always;
    std::string log;
  } cases[] = {
      {"", 99, 5, 0, 0, dir / "MIRROVEL.LOG"},
      {"FinishWait=300\n", 99, 44, 0, 0, dir / "MIRROVEL.LOG"},
      {"FinishWait=256\nKeepDeleted=7\n", 7, 0, 0, 0, dir / "MIRROVEL.LOG"},
      {"finishwait=-1\nREPORT=1\nAlwaysWriteLog=2\nLogFile=/var/tmp/x.log\n", 99, 255, 1, 2, "/var/tmp/x.log"},
      {"KeepDeleted=abc\n", 0, 5, 0, 0, dir / "MIRROVEL.LOG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general);
    const Settings s = SettingsOf(dir, c.general);
    EXPECT_EQ(s.keepDeleted, c.keep);
    EXPECT_EQ(s.finishWait, c.finish);
    EXPECT_EQ(s.report, c.report);
    EXPECT_EQ(s.alwaysWriteLog, c.always);
    EXPECT_EQ(s.logFile, c.log);
  }
  // The temporary directory is about to go, so nothing read from it should stay in the cache for
  // later tests.
  platform::ResetProfileCache();
}

// The deletion limits: 0 (none) unless set; a negative value or one that is
// no number is no limit either, never a huge one by wrapping.
TEST(ConfigSettings, ReadsTheDeletionLimits) {
  testsupport::TempDir dir;
  // A number is read up to the first character that does not belong to it, after blanks and an
  // optional plus sign, so " 12 files" gives 12. A value too large stops at 2147483647, the
  // largest signed 32-bit number.
  const struct {
    const char* general;
    uint32_t maxDelete;
    uint32_t percent;
  } cases[] = {
      {"", 0, 0},
      {"MaxDelete=25\nMaxDeletePercent=40\n", 25, 40},
      {"maxdelete=1\nMAXDELETEPERCENT=100\n", 1, 100},
      {"MaxDelete=-5\nMaxDeletePercent=-1\n", 0, 0},
      {"MaxDelete=many\nMaxDeletePercent=half\n", 0, 0},
      {"MaxDelete= 12 files\nMaxDeletePercent=+7\n", 12, 7},
      {"MaxDelete=99999999999\n", 2147483647u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.general);
    const Settings s = SettingsOf(dir, c.general);
    EXPECT_EQ(s.maxDelete, c.maxDelete);
    EXPECT_EQ(s.maxDeletePercent, c.percent);
  }
  platform::ResetProfileCache();
}

// ReadAhead is on unless set to 0; MIRROVEL_READAHEAD=0 or 1 wins over the
// file either way, and any other value of it is ignored.
TEST(ConfigSettings, ReadAheadFromTheFileAndTheEnvironment) {
  testsupport::TempDir dir;
  // The variable may be set in the environment the tests run in, so its old state is kept and put
  // back after the loop.
  const std::optional<std::string> saved = platform::GetEnvironmentVariable("MIRROVEL_READAHEAD");
  // With "yes" or an empty value in the environment the file decides, so ReadAhead=0 stays off and
  // a missing key stays on. In the file only 0 turns it off; 2 counts as on.
  const struct {
    const char* general;
    const char* env;  // null: unset
    bool readAhead;
  } cases[] = {
      {"", nullptr, true},          {"ReadAhead=0\n", nullptr, false}, {"readahead=1\n", nullptr, true},
      {"ReadAhead=2\n", nullptr, true}, {"ReadAhead=0\n", "1", true},  {"", "0", false},
      {"ReadAhead=1\n", "0", false},  {"ReadAhead=0\n", "yes", false}, {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.general) + " env " + (c.env ? c.env : "unset"));
    if (c.env) setenv("MIRROVEL_READAHEAD", c.env, 1);
    else unsetenv("MIRROVEL_READAHEAD");
    const Settings s = SettingsOf(dir, c.general);
    EXPECT_EQ(s.readAhead, c.readAhead);
  }
  if (saved) setenv("MIRROVEL_READAHEAD", saved->c_str(), 1);
  else unsetenv("MIRROVEL_READAHEAD");
  platform::ResetProfileCache();
}

}  // namespace
