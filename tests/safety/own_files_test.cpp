// Mirrovel's own files in the synchronised directories, through the real
// executable: the state file and the activity log are reached at any depth,
// and neither is ever written through a link nor made where one leads.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "engine/sync_pair.h"
#include "support/deep_tree.h"

using namespace testsupport;
using namespace synctest;

namespace {

// The state-file line of `key`, or "<absent>".
std::string StateLine(const Fd& dir, const std::string& key) {
  const std::string text = GetAt(dir, "!MIRROVE.INI");
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  const size_t begin = at + 1 + key.size() + 1;
  return text.substr(begin, text.find('\n', begin) - begin);
}

// Files deep below PATH_MAX are synchronised like any other: their state
// files are written and read back there, so the next run carries a deletion
// and a one-sided edit over (instead of undoing the one and splitting the
// other into a conflict), and a failure there is written to both activity
// logs of that depth. No temporary file is left anywhere.
TEST(OwnFiles, StateFilesAndLogsDeeperThanPathMax) {
  Pair p;
  ASSERT_GT(p.left.size() + 1 + DeepRel().size(), static_cast<size_t>(PATH_MAX));
  {
    const Fd deep = OpenDeep(p.left, kDeepLevels, true);
    ASSERT_GE(deep.get(), 0);
    ASSERT_TRUE(PutAt(deep, "keep.txt", "kept\n", kT0));
    ASSERT_TRUE(PutAt(deep, "gone.txt", "to be deleted\n", kT0));
    ASSERT_TRUE(PutAt(deep, "edit.txt", "first version\n", kT0));
  }
  ASSERT_EQ(mkdir(p.right.c_str(), 0777), 0);

  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(p.last.stderrText, "");
  {
    const Fd left = OpenDeep(p.left, kDeepLevels), right = OpenDeep(p.right, kDeepLevels);
    ASSERT_GE(right.get(), 0) << "the chain was not copied";
    for (const Fd* side : {&left, &right}) {
      EXPECT_EQ(GetAt(*side, "keep.txt"), "kept\n");
      EXPECT_EQ(GetAt(*side, "gone.txt"), "to be deleted\n");
      EXPECT_EQ(GetAt(*side, "edit.txt"), "first version\n");
      for (const char* name : {"keep.txt", "gone.txt", "edit.txt"})
        EXPECT_NE(StateLine(*side, name), "<absent>") << name << " not recorded deep down";
    }
  }
  EXPECT_EQ(TempNamesInChain(p.left), std::vector<std::string>{});
  EXPECT_EQ(TempNamesInChain(p.right), std::vector<std::string>{});

  {
    const Fd left = OpenDeep(p.left, kDeepLevels), right = OpenDeep(p.right, kDeepLevels);
    ASSERT_EQ(unlinkat(left.get(), "gone.txt", 0), 0);
    ASSERT_TRUE(PutAt(right, "edit.txt", "second version\n", kT0 + 3600));
  }
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  {
    const Fd left = OpenDeep(p.left, kDeepLevels), right = OpenDeep(p.right, kDeepLevels);
    for (const Fd* side : {&left, &right}) {
      EXPECT_EQ(GetAt(*side, "gone.txt"), "<missing>") << "the deletion was undone";
      EXPECT_EQ(GetAt(*side, "edit.txt"), "second version\n");
      EXPECT_EQ(GetAt(*side, "keep.txt"), "kept\n");
      EXPECT_EQ(GetAt(*side, "edit~1.txt"), "<missing>") << "a one-sided edit became a conflict";
      EXPECT_NE(StateLine(*side, "gone.txt").find(",D"), std::string::npos) << StateLine(*side, "gone.txt");
    }
  }
  // Messages are cut at 1,023 characters, before these paths end.
  EXPECT_EQ(CountContaining(p.lines, "Deleted file: R/" + DeepLevelName(0) + "/"), 1);
  EXPECT_EQ(CountContaining(p.lines, "Copied R/" + DeepLevelName(0) + "/"), 1);
  EXPECT_EQ(p.ActionLines().size(), 2u);
  EXPECT_EQ(TempNamesInChain(p.left), std::vector<std::string>{});
  EXPECT_EQ(TempNamesInChain(p.right), std::vector<std::string>{});

  // A failure deep down reaches the activity logs of that depth.
  {
    const Fd left = OpenDeep(p.left, kDeepLevels);
    ASSERT_TRUE(PutAt(left, "fail.txt", "cannot be read\n", kT0));
  }
  EXPECT_EQ(p.Run({"MIRROVEL_FAULTS=open:1@fail.txt"}).exitCode, 4) << p.last.stderrText;
  {
    const Fd left = OpenDeep(p.left, kDeepLevels), right = OpenDeep(p.right, kDeepLevels);
    for (const Fd* side : {&left, &right}) {
      const std::string log = p.Normalize(GetAt(*side, "!MIRROVE.LOG"));
      EXPECT_NE(log.find(": File L/" + DeepLevelName(0) + "/"), std::string::npos) << (side == &left ? "left" : "right");
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log.substr(0, 200);
    }
  }
  // Without the fault the file is copied, and then all is quiet.
  EXPECT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(GetAt(OpenDeep(p.right, kDeepLevels), "fail.txt"), "cannot be read\n");
  EXPECT_EQ(TempNamesInChain(p.left), std::vector<std::string>{});
  EXPECT_EQ(TempNamesInChain(p.right), std::vector<std::string>{});
  EXPECT_TRUE(p.ExpectQuietRun("after the deep runs"));
}

// ------------------------------------------------------- links in place

struct LinkedLog {
  const char* name;
  // Puts the link to `foreign` in place of the log at `log`.
  int (*make)(const std::string& foreign, const std::string& log);
};

const LinkedLog kLinkedLogs[] = {
    {"hard link", [](const std::string& f, const std::string& l) { return link(f.c_str(), l.c_str()); }},
    {"symbolic link", [](const std::string& f, const std::string& l) { return symlink(f.c_str(), l.c_str()); }},
};

// An activity log that is another name of a file outside the trees is never
// appended to, not even at the top where it is opened outside any tree: the
// foreign file stays byte for byte as it was, the run still tells its
// failures (exit code 4, the other side's log) and says once that the log
// was left alone.
TEST(OwnFiles, ActivityLogThatIsALinkIsNotWritten) {
  for (const LinkedLog& c : kLinkedLogs) {
    for (const std::string where : {"", "sub"}) {
      SCOPED_TRACE(std::string(c.name) + " in " + (where.empty() ? "the top" : where));
      Pair p;
      Put(p.left, "sub/a.txt", "aaa", kT0);
      ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
      const std::string dir = where.empty() ? p.right : p.R(where);
      const std::string log = dir + "/!MIRROVE.LOG";
      const std::string foreign = p.tmp / "foreign.txt";
      WriteFile(foreign, "somebody else's bytes\n");
      unlink(log.c_str());
      ASSERT_EQ(c.make(foreign, log), 0);
      struct stat before {};
      ASSERT_EQ(lstat(log.c_str(), &before), 0);

      // Two failures in that directory: two lines the log would have got.
      const std::string prefix = where.empty() ? "" : where + "/";
      Put(p.left, prefix + "b.txt", "bbb", kT0);
      Put(p.left, prefix + "c.txt", "ccc", kT0);
      EXPECT_EQ(p.Run({"MIRROVEL_FAULTS=open:1@b.txt,open:1@c.txt"}).exitCode, 4) << p.last.stderrText;

      EXPECT_EQ(ReadFile(foreign), "somebody else's bytes\n") << "written through the link";
      struct stat after {};
      ASSERT_EQ(lstat(log.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the link was replaced";
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(CountContaining(p.ActivityLog(where.empty() ? p.left : p.L(where)), "could not be copied."), 2);
      EXPECT_EQ(CountContaining(p.lines, "Did not write activity log " + p.Normalize(log) + " (is a link)."), 1);
    }
  }
}

// The same, where no tree is open yet: a pair that holds itself is told in
// the activity logs of both its directories, the top one of which is a
// second name of a foreign file.
TEST(OwnFiles, ActivityLogOutsideAnOpenTreeIsNotWrittenThroughALink) {
  for (const LinkedLog& c : kLinkedLogs) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string home = tmp / "home", left = tmp / "left", inner = tmp / "left/inner";
    MakeDirs(inner);
    WritePairConfig(home, left, inner);
    const std::string foreign = tmp / "foreign.txt";
    WriteFile(foreign, "somebody else's bytes\n");
    ASSERT_EQ(c.make(foreign, left + "/!MIRROVE.LOG"), 0);
    const RunResult r = RunMirrovel(home);
    EXPECT_EQ(r.exitCode, 3) << r.stderrText;
    EXPECT_NE(r.stderrText.find("are the same or one holds the other"), std::string::npos) << r.stderrText;
    EXPECT_EQ(ReadFile(foreign), "somebody else's bytes\n") << "written through the link";
    EXPECT_EQ(CountContaining(ReadLines(inner + "/!MIRROVE.LOG"), "are the same or one holds the other"), 1);
  }
}

// A symbolic link named like the state file that leads nowhere is left
// exactly as it is, and nothing is made where it leads: that level's
// records cannot be written, which every run tells as a failure, and the
// files themselves stay as they are.
TEST(OwnFiles, DanglingLinkForAStateFileIsLeftAlone) {
  for (const std::string where : {"", "sub"}) {
    SCOPED_TRACE(where.empty() ? "the top" : where);
    Pair p;
    Put(p.left, "a.txt", "aaa", kT0);
    Put(p.left, "sub/b.txt", "bbb", kT0);
    ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
    const std::string dir = where.empty() ? p.right : p.R(where);
    const std::string state = dir + "/!MIRROVE.INI";
    const std::string target = p.tmp / "nowhere.ini";
    ASSERT_EQ(unlink(state.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), state.c_str()), 0);
    const Tree leftBefore = p.LeftTree();

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      EXPECT_EQ(p.Run().exitCode, 4) << p.last.stderrText;
      EXPECT_NE(p.last.stderrText.find("State file " + state + " could not be written."), std::string::npos)
          << p.last.stderrText;
      struct stat st {};
      ASSERT_EQ(lstat(state.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
      char buffer[PATH_MAX];
      const ssize_t n = readlink(state.c_str(), buffer, sizeof buffer);
      EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), target);
      EXPECT_FALSE(Exists(target)) << "made where the link leads";
      EXPECT_EQ(p.LeftTree(), leftBefore);
      EXPECT_EQ(p.RightTree(), leftBefore);
    }
  }
}

}  // namespace
