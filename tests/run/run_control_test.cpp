// The run as a whole, through the real executable: profiles, entries and exit
// codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "run/pair_lock.h"
#include "support/fixture.h"

using namespace testsupport;

namespace {

TEST(RunControl, ExitCodesOfWholeRuns) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(home);
  MakeDirs(t / "a");
  WriteFile(t / "a/f.txt", "x");

  // No configuration file at all.
  RunResult r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.stderrText.find("Mirrovel Problem: Configuration or \"MIRROVEL.INI\" file not found."), std::string::npos)
      << r.stderrText;

  // A file without the profile, and an empty profile.
  WriteConfig(home, "[General]\n[other]\n" + (t / "a") + "=" + (t / "b") + "\n[empty]\n");
  EXPECT_EQ(RunMirrovel(home).exitCode, 2);
  EXPECT_EQ(RunMirrovel(home, {"empty"}).exitCode, 2);

  // A valid pair: synchronised, exit 0.
  r = RunMirrovel(home, {"other"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(ReadFile(t / "b/f.txt"), "x");

  // Neither directory present.
  WriteConfig(home, "[default]\n" + (t / "nope1") + "=" + (t / "nope2") + "\n");
  r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.stderrText.find("Neither directory present. Please check MIRROVEL.INI."), std::string::npos);
  EXPECT_NE(r.stderrText.find("Mirrovel Abort: The Replication process was aborted. It might possibly have NOT been COMPLETED."),
            std::string::npos);

  // The timer refused: 255 before the profile is read.
  r = RunMirrovel(home, {}, {"MIRROVEL_HEADLESS_SCRIPT=timer=refuse"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.stderrText.find("Insufficient timer resources available."), std::string::npos);
  EXPECT_EQ(r.stderrText.find("Neither directory"), std::string::npos);
}

TEST(RunControl, StopsAtTheFirstInvalidEntry) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a1");
  MakeDirs(t / "a3");
  WriteFile(t / "a1/one.txt", "1");
  WriteFile(t / "a3/three.txt", "3");
  WriteConfig(home, "[default]\n" + (t / "a1") + "=" + (t / "b1") + "\n" + (t / "a2") + "=" + (t / "b2") +
                        ", X\n" + (t / "a3") + "=" + (t / "b3") + "\n");
  const RunResult r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.stderrText.find("MIRROVEL.INI contains an invalid entry."), std::string::npos);
  EXPECT_EQ(ReadFile(t / "b1/one.txt"), "1");
  EXPECT_FALSE(Exists(t / "b3"));
}

TEST(RunControl, CommandLineNamesTheProfile) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a");
  WriteFile(t / "a/f", "f");
  WriteConfig(home, "[my pairs]\n" + (t / "a") + "=" + (t / "b") + "\n[work]\n" + (t / "a") + "=" + (t / "c") + "\n");
  EXPECT_EQ(RunMirrovel(home, {"my", "pairs"}).exitCode, 0);
  EXPECT_TRUE(Exists(t / "b/f"));
  EXPECT_EQ(RunMirrovel(home, {"%PROFILE%"}, {"PROFILE=work"}).exitCode, 0);
  EXPECT_TRUE(Exists(t / "c/f"));
  EXPECT_EQ(RunMirrovel(home, {"--version"}).exitCode, 0);
  const RunResult help = RunMirrovel(home, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.stdoutText.find("Usage"), std::string::npos);
}

TEST(RunControl, ScriptedAbortEndsWithCodeOne) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a");
  // The tree copy finishes the files of a directory once started and stops
  // at the next subdirectory, so the tree has many of them.
  for (int d = 0; d < 10; ++d) {
    MakeDirs(t / ("a/d" + std::to_string(d)));
    for (int i = 0; i < 5; ++i) WriteFile(t / ("a/d" + std::to_string(d) + "/f" + std::to_string(i)), "x");
  }
  WritePairConfig(home, t / "a", t / "b");
  RunResult r = RunMirrovel(home, {}, {"MIRROVEL_HEADLESS_SCRIPT=abort@20:no"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_NE(r.stderrText.find("Mirrovel User Interruption: Are you sure you want to abort?"), std::string::npos);
  RemoveTree(t / "b");
  r = RunMirrovel(home, {}, {"MIRROVEL_HEADLESS_SCRIPT=abort@20:yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_LT(ReadTree(t / "b").size(), ReadTree(t / "a").size());
  // The next run completes the work.
  r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadTree(t / "a"), ReadTree(t / "b"));
}

}  // namespace

namespace {

// A run of the one pair left=right: an invalid entry, told once.
void ExpectRefusedPair(const std::string& home, const std::string& left, const std::string& right) {
  WriteConfig(home, "[General]\nAlwaysWriteLog=1\n[default]\n" + left + "=" + right + ", S\n");
  RemoveTree(home + "/MIRROVEL.LOG");
  const RunResult r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 3) << r.stderrText;
  EXPECT_NE(r.stderrText.find("MIRROVEL.INI contains an invalid entry."), std::string::npos);
  EXPECT_EQ(CountContaining(ReadLines(home + "/MIRROVEL.LOG"), "are the same or one holds the other"), 1);
}

TEST(RunControl, OverlappingPairsAreInvalidEntries) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a/inner");
  WriteFile(t / "a/f.txt", "f");
  symlink((t / "a").c_str(), (t / "alias").c_str());
  const std::pair<std::string, std::string> pairs[] = {
      {t / "a", t / "a"},
      {t / "a", t / "a/inner"},
      {t / "a/inner", t / "a"},
      {t / "a", t / "alias/"},
      {t / "a", t / "alias/inner/deeper"},
      {t / "a/../a", t / "a/./inner"},
  };
  for (const auto& [left, right] : pairs) {
    SCOPED_TRACE(left + " = " + right);
    ExpectRefusedPair(home, left, right);
    EXPECT_EQ(ReadTree(t / "a"), (std::map<std::string, std::string>{{"f.txt", "f"}, {"inner", "<dir>"}}));
  }
  // Siblings whose names share a prefix are fine.
  MakeDirs(t / "ab");
  WriteConfig(home, "[default]\n" + (t / "a") + "=" + (t / "ab") + "\n");
  EXPECT_EQ(RunMirrovel(home).exitCode, 0);
}

// `target` shows `source` for as long as it lives.
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& target) : target_(target) {
    ok_ = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (ok_) umount2(target_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

// A bind mount shows a directory under a second name, which no resolving
// of names sees through: a pair nested through one is still one tree copied
// into itself, and is refused as the same directory.
TEST(RunControl, PairsNestedThroughABindMountAreInvalidEntries) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a/inner");
  MakeDirs(t / "a/beside");
  MakeDirs(t / "view");
  WriteFile(t / "a/f.txt", "f");
  WriteFile(t / "a/inner/g.txt", "g");
  const BindMount view(t / "a", t / "view");
  if (!view.ok()) GTEST_SKIP() << "bind mounts are not permitted here";
  const std::map<std::string, std::string> original = {
      {"f.txt", "f"}, {"inner", "<dir>"}, {"inner/g.txt", "g"}, {"beside", "<dir>"}};
  ASSERT_EQ(ReadTree(t / "view"), original);
  const std::pair<std::string, std::string> pairs[] = {
      {t / "a", t / "view/inner"},
      {t / "view/inner", t / "a"},
      {t / "a", t / "view"},
      {t / "a", t / "view/inner/new"},  // not made yet
      {t / "view/new", t / "a"},
  };
  for (const auto& [left, right] : pairs) {
    SCOPED_TRACE(left + " = " + right);
    ExpectRefusedPair(home, left, right);
    EXPECT_EQ(ReadTree(t / "a"), original);
    EXPECT_FALSE(Exists(t / "a/!MIRROVE.INI"));
  }
  // A top that is itself a bind mount of a directory inside the other.
  MakeDirs(t / "shown");
  {
    const BindMount inner(t / "a/inner", t / "shown");
    ASSERT_TRUE(inner.ok());
    for (const auto& [left, right] :
         {std::pair<std::string, std::string>{t / "a", t / "shown"}, {t / "shown/deeper", t / "a"}}) {
      SCOPED_TRACE(left + " = " + right);
      ExpectRefusedPair(home, left, right);
      EXPECT_EQ(ReadTree(t / "a"), original);
    }
    // Beside the mounted directory, not inside it: a pair like any other.
    WriteConfig(home, "[default]\n" + (t / "shown") + "=" + (t / "a/beside") + "\n");
    EXPECT_EQ(RunMirrovel(home).exitCode, 0);
    EXPECT_EQ(ReadFile(t / "a/beside/g.txt"), "g");
    RemoveTree(t / "a/beside/g.txt");
    RemoveTree(t / "a/beside/!MIRROVE.INI");
    RemoveTree(t / "a/inner/!MIRROVE.INI");
  }
  // Two directories beside each other, one named through the mount, are a
  // pair like any other.
  WriteConfig(home, "[default]\n" + (t / "a/inner") + "=" + (t / "view/beside") + "\n");
  EXPECT_EQ(RunMirrovel(home).exitCode, 0);
  EXPECT_EQ(ReadFile(t / "a/beside/g.txt"), "g");
}

}  // namespace

namespace {

TEST(RunControl, StaleTemporaryCopiesAreCleanedUp) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a/sub");
  WriteFile(t / "a/sub/f.txt", "f");
  WritePairConfig(home, t / "a", t / "b");
  ASSERT_EQ(RunMirrovel(home).exitCode, 0);
  // What a run killed in the middle of a copy leaves behind.
  const std::string stale = t / "b/sub/.f.txt.mvtmp-0123456789ab";
  const std::string userDotFile = t / "b/sub/.keep-me";
  WriteFile(stale, "half a cop");
  WriteFile(userDotFile, "mine");
  ASSERT_EQ(RunMirrovel(home).exitCode, 0);
  EXPECT_FALSE(Exists(stale));
  EXPECT_EQ(ReadFile(userDotFile), "mine");
  EXPECT_EQ(ReadFile(t / "b/sub/f.txt"), "f");
}

// "~" and "~/..." on either side of an entry name the home directory, and
// the pair job, the lock and the same-directory check all see it so.
TEST(RunControl, TildeIsTheHomeDirectory) {
  TempDir t;
  const std::string home = t / "cfg";
  const std::string user = t / "user";
  MakeDirs(user + "/a/sub");
  WriteFile(user + "/a/sub/f.txt", "f");
  WriteFile(user + "/a/top.txt", "top");
  MakeDirs(t / "c");
  WriteFile(t / "c/c.txt", "c");
  MakeDirs(user + "/e");
  WriteFile(user + "/e/e.txt", "e");
  MakeDirs(t / "solo");
  WriteFile(t / "solo/solo.txt", "solo");
  WriteConfig(home, "[default]\n~/a=~/b, S\n" + (t / "c") + "=~/d\n~/e=" + (t / "f") + "\n[whole]\n~=" + (t / "g") +
                        "\n");
  RunResult r = RunMirrovel(home, {}, {"HOME=" + user});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(ReadTree(user + "/b"),
            (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/f.txt", "f"}, {"top.txt", "top"}}));
  EXPECT_EQ(ReadFile(user + "/d/c.txt"), "c");
  EXPECT_EQ(ReadFile(t / "f/e.txt"), "e");
  EXPECT_TRUE(Exists(mirrovel::PairLockPath(home, user + "/a", user + "/b")));
  // A change goes back the other way through the same names.
  WriteFile(user + "/b/sub/back.txt", "back");
  r = RunMirrovel(home, {}, {"HOME=" + user + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(ReadFile(user + "/a/sub/back.txt"), "back");

  // "~" alone is the home directory itself.
  r = RunMirrovel(home, {"whole"}, {"HOME=" + (t / "solo")});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(ReadFile(t / "g/solo.txt"), "solo");

  // The home directory spelled twice is one directory: refused.
  WriteConfig(home, "[default]\n~/a=" + user + "/a/\n[nested]\n" + user + "=~/a/sub\n");
  for (const std::string profile : {"default", "nested"}) {
    SCOPED_TRACE(profile);
    r = RunMirrovel(home, {profile}, {"HOME=" + user});
    EXPECT_EQ(r.exitCode, 3) << r.stderrText;
    EXPECT_NE(r.stderrText.find("are the same or one holds the other."), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("Directory " + user), std::string::npos) << r.stderrText;
  }
  EXPECT_EQ(ReadTree(user + "/a"), ReadTree(user + "/b"));
}

// Without any home directory (HOME empty, no password entry) a pair naming
// "~" is left alone and counted, never made as a directory named "~" in the
// current directory; the other pairs go ahead.
TEST(RunControl, TildeWithoutAHomeDirectoryLeavesThePairAlone) {
  constexpr uid_t kStranger = 54321;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a password entry";
  if (getpwuid(kStranger) != nullptr) GTEST_SKIP() << "uid " << kStranger << " has a password entry";
  TempDir t;
  const std::string home = t / "cfg";
  MakeDirs(home);
  MakeDirs(t / "c");
  WriteFile(t / "c/c.txt", "c");
  for (const std::string& dir : {t.path(), home, t / "c"}) ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  WriteConfig(home, "[default]\n~/a=~/b\n" + (t / "c") + "=" + (t / "d") + "\n");

  std::vector<std::string> envStrings = MirrovelEnvironment(home, {"HOME="});
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {"setpriv", "--reuid=" + std::to_string(kStranger),
                                         "--regid=" + std::to_string(kStranger), "--clear-groups", MIRROVEL_EXE};
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = t / "stderr";
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(errFd, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // In a directory where the stranger could make "~".
    if (chdir(t.path().c_str()) != 0 || dup2(errFd, 2) < 0) _exit(126);
    execve("/usr/bin/setpriv", argv.data(), envp.data());
    _exit(127);
  }
  close(errFd);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string err = ReadFile(errPath);
  EXPECT_EQ(WEXITSTATUS(status), 4) << err;
  const std::string told = "Left the pair ~/a=~/b alone: there is no home directory for its \"~\".";
  EXPECT_NE(err.find(told), std::string::npos) << err;
  EXPECT_EQ(CountContaining(ReadLines(home + "/MIRROVEL.LOG"), told), 1);
  EXPECT_FALSE(Exists(t / "~"));
  EXPECT_EQ(ReadFile(t / "d/c.txt"), "c");
}

}  // namespace
