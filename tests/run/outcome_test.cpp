// What a run tells about itself: the exit code of a run that could not do
// everything, the lines a headless run writes on standard error, and the
// lock that keeps two runs off one pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "run/pair_lock.h"
#include "support/fixture.h"

using namespace testsupport;
using Tree = std::map<std::string, std::string>;

namespace {

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A synchronised pair a/b with a file and a subdirectory on both sides.
struct SyncedPair {
  TempDir t;
  std::string home = t / "home";
  std::string a = t / "a";
  std::string b = t / "b";
  SyncedPair() {
    MakeDirs(a + "/sub");
    WriteFile(a + "/old.txt", "old");
    WriteFile(a + "/sub/in.txt", "in");
    WritePairConfig(home, a, b);
    const RunResult r = RunMirrovel(home);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  }
};

// Each kind of thing that cannot be done ends the run with code 4, tells
// its line and the system's reason on standard error as it happens, and a
// summary at the end; the next run without the fault completes the work.
TEST(Outcome, WhatCouldNotBeDoneEndsWithCodeFour) {
  struct Case {
    const char* name;
    const char* change;  // what the user did before the run
    const char* faults;
    const char* line;    // the failure, with {a} and {b} for the two tops
    const char* reason;  // strerror of the injected errno
  } cases[] = {
      {"a copy", "new", "open:1:0:EACCES@new.txt", "File {a}/new.txt could not be copied.", "Permission denied"},
      {"a deletion", "delete", "delete:1:0:EPERM@old.txt", "File {b}/old.txt could not be deleted.",
       "Operation not permitted"},
      {"a directory creation", "newdir", "mkdir:1:0:EROFS@newdir", "Directory {b}/newdir could not be created.",
       "Read-only file system"},
      {"a state-file write", "new", "statewrite:1:0:ENOSPC", "could not be written.", "No space left on device"},
      {"a directory read", "new", "list:1:0:EIO@/sub", "Directory {a}/sub could not be read.",
       "Input/output error"},
      {"a conflict's rename", "conflict", "rename:1:0:EACCES@old~1", "Could not rename {a}/old.txt to",
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncedPair p;
    const std::string change = c.change;
    if (change == "new") WriteFile(p.a + "/new.txt", "new");
    if (change == "delete") unlink((p.a + "/old.txt").c_str());
    if (change == "newdir") MakeDirs(p.a + "/newdir");
    if (change == "conflict") {
      WriteFile(p.a + "/old.txt", "left edit");
      WriteFile(p.b + "/old.txt", "the right side's edit");
      SetMtime(p.a + "/old.txt", UtcSeconds(2020, 1, 1, 10, 3, 0));
      SetMtime(p.b + "/old.txt", UtcSeconds(2020, 1, 1, 10, 5, 0));  // the right one wins: the left is renamed
    }
    if (change == "new" && std::string(c.faults).rfind("list", 0) == 0) WriteFile(p.a + "/sub/more.txt", "more");
    const RunResult r = RunMirrovel(p.home, {}, {std::string("MIRROVEL_FAULTS=") + c.faults});
    EXPECT_EQ(r.exitCode, 4) << r.stderrText;
    std::string line = c.line;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{a}", p.a}, {"{b}", p.b}}) {
      const size_t at = line.find(key);
      if (at != std::string::npos) line.replace(at, key.size(), value);
    }
    EXPECT_TRUE(Contains(r.stderrText, line)) << r.stderrText;
    EXPECT_TRUE(Contains(r.stderrText, std::string("(") + c.reason + ")")) << r.stderrText;
    EXPECT_TRUE(Contains(r.stderrText, "could not be synchronised; see the activity logs.")) << r.stderrText;
    // The activity logs keep their texts: no reason is added there.
    const std::vector<std::string> activity = ReadLines(p.a + "/!MIRROVE.LOG");
    for (const std::string& l : activity) EXPECT_FALSE(Contains(l, c.reason)) << l;

    const RunResult next = RunMirrovel(p.home);
    EXPECT_EQ(next.exitCode, 0) << next.stderrText;
    EXPECT_EQ(ReadTree(p.a), ReadTree(p.b));
  }
}

// A side emptied (its files gone, its state file kept: an unmounted disk,
// say) is not carried over by a headless run: the pair stays as it was,
// state files byte for byte, the run ends with code 4 and tells how to go
// on on standard error and in both activity logs; the next run again.
TEST(Outcome, HeadlessRunLeavesAnEmptiedSideAlone) {
  SyncedPair p;
  ASSERT_TRUE(RemoveTree(p.b + "/old.txt"));
  ASSERT_TRUE(RemoveTree(p.b + "/sub"));
  const Tree leftBefore = ReadTree(p.a);
  const std::string leftState = ReadFile(p.a + "/!MIRROVE.INI");
  const std::string rightState = ReadFile(p.b + "/!MIRROVE.INI");
  const std::string subState = ReadFile(p.a + "/sub/!MIRROVE.INI");
  const std::string line = "Did not delete the 2 entries of " + p.a + ": every entry recorded in " + p.b +
                           " is gone. To delete them too, run with --force or answer Yes on the screen.";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = RunMirrovel(p.home);
    EXPECT_EQ(r.exitCode, 4) << r.stderrText;
    EXPECT_TRUE(Contains(r.stderrText, line)) << r.stderrText;
    EXPECT_EQ(ReadTree(p.a), leftBefore);
    EXPECT_EQ(ReadTree(p.b), Tree{});
    EXPECT_EQ(ReadFile(p.a + "/!MIRROVE.INI"), leftState);
    EXPECT_EQ(ReadFile(p.b + "/!MIRROVE.INI"), rightState);
    EXPECT_EQ(ReadFile(p.a + "/sub/!MIRROVE.INI"), subState);
    for (const std::string& dir : {p.a, p.b})
      EXPECT_EQ(CountContaining(ReadLines(dir + "/!MIRROVE.LOG"), line), run) << dir;
  }
}

// Codes 1, 2, 3 and 255 keep their meaning over a failure before them.
TEST(Outcome, StoppedRunsKeepTheirCodesOverFailures) {
  SyncedPair p;
  WriteFile(p.a + "/new.txt", "new");
  const std::string faults = "MIRROVEL_FAULTS=open:1:0@new.txt";
  // An invalid entry after a pair with a failure.
  WriteConfig(p.home, "[default]\n" + p.a + "=" + p.b + ", S\n" + p.a + "/=" + p.b + ", X\n");
  EXPECT_EQ(RunMirrovel(p.home, {}, {faults}).exitCode, 3);
  // Neither directory of the second pair exists.
  WriteConfig(p.home, "[default]\n" + p.a + "=" + p.b + ", S\n" + (p.t / "n1") + "=" + (p.t / "n2") + "\n");
  EXPECT_EQ(RunMirrovel(p.home, {}, {faults}).exitCode, 1);
  // An abort.
  WriteConfig(p.home, "[default]\n" + p.a + "=" + p.b + ", S\n");
  EXPECT_EQ(RunMirrovel(p.home, {}, {faults, "MIRROVEL_HEADLESS_SCRIPT=abort@1:yes"}).exitCode, 1);
  // Without the fault it completes.
  EXPECT_EQ(RunMirrovel(p.home).exitCode, 0);
  EXPECT_EQ(ReadFile(p.b + "/new.txt"), "new");
}

// Headless, the boxes' texts are followed by what they are about.
TEST(Outcome, HeadlessMessagesSayWhatAndWhere) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(home);
  const std::string ini = home + "/MIRROVEL.INI";

  RunResult r = RunMirrovel(home, {"work"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.stderrText, "Configuration or \"MIRROVEL.INI\" file not found.\nLooked for the profile \"work\" in " +
                                         ini + ", which does not exist.")) << r.stderrText;

  WriteConfig(home, "[General]\nFinishWait=0\n[home]\n/x=/y\n[laptop]\n/x=/z\n[empty]\n");
  r = RunMirrovel(home, {"work"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.stderrText, "Looked for the profile \"work\" in " + ini +
                                         "; its profiles: \"home\", \"laptop\", \"empty\".")) << r.stderrText;
  r = RunMirrovel(home, {"EMPTY"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.stderrText, "Looked for the profile \"EMPTY\" in " + ini + "; that profile lists no pairs."))
      << r.stderrText;

  WriteConfig(home, "[default]\n" + (t / "a") + "=" + (t / "b") + ", S, Q\n");
  r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(Contains(r.stderrText, "MIRROVEL.INI contains an invalid entry.\nThe entry: " + (t / "a") + "=" +
                                         (t / "b") + ", S, Q\n")) << r.stderrText;

  WriteConfig(home, "[default]\n" + (t / "n1") + "=" + (t / "n2") + "\n");
  r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.stderrText, "Neither directory present. Please check MIRROVEL.INI.\nDirectory " + (t / "n1") +
                                         " and directory " + (t / "n2") + " could not be found.")) << r.stderrText;
}

// A signal that arrives after the last pair's last step still stops the run
// as an abort: the message it shows and its exit code agree.
TEST(Outcome, AnAbortAfterTheLastEntryEndsWithCodeOne) {
  SyncedPair p;
  WriteFile(p.a + "/new.txt", "new");
  // Count the platform operations of the run, then stop at its last one.
  const std::string home2 = p.t / "home2";
  MakeDirs(p.t / "c");
  WriteFile(p.t / "c/new.txt", "new");
  // Nothing written after the pair (no global log), so the last operation
  // is the pair's own.
  WritePairConfig(home2, p.t / "c", p.t / "d", ", S", "");
  ASSERT_EQ(RunMirrovel(home2).exitCode, 0);
  WriteFile(p.t / "c/new2.txt", "new");
  const RunResult counted = RunMirrovel(home2, {}, {"MIRROVEL_KILLAT=0"});
  const size_t at = counted.stderrText.find("mirrovel: ");
  ASSERT_NE(at, std::string::npos) << counted.stderrText;
  const long steps = std::stol(counted.stderrText.substr(at + 10));
  ASSERT_GT(steps, 0);
  WriteFile(p.t / "c/new3.txt", "new");
  RunningMirrovel run = StartMirrovel(home2, {}, {"MIRROVEL_STOPAT=" + std::to_string(steps)});
  ASSERT_TRUE(WaitUntilStopped(run));
  kill(run.pid, SIGTERM);
  kill(run.pid, SIGCONT);
  const RunResult r = FinishMirrovel(run);
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_TRUE(Contains(r.stderrText, "The Replication process was aborted.")) << r.stderrText;
  EXPECT_EQ(ReadFile(p.t / "d/new3.txt"), "new");
}

// The lock file of a pair: one for all spellings of the same two tops.
TEST(PairLock, OneLockWhateverTheSpelling) {
  TempDir t;
  MakeDirs(t / "a/x");
  MakeDirs(t / "b");
  ASSERT_EQ(symlink((t / "a").c_str(), (t / "link").c_str()), 0);
  const std::string home = t / "home";
  const std::string lock = mirrovel::PairLockPath(home, t / "a", t / "b");
  EXPECT_EQ(mirrovel::PairLockPath(home, t / "b", t / "a"), lock);
  EXPECT_EQ(mirrovel::PairLockPath(home, t / "a/", t / "b//"), lock);
  EXPECT_EQ(mirrovel::PairLockPath(home, t / "a/x/..", t / "b"), lock);
  EXPECT_EQ(mirrovel::PairLockPath(home, t / "link", t / "b"), lock);
  EXPECT_NE(mirrovel::PairLockPath(home, t / "a", t / "c"), lock);
  EXPECT_NE(mirrovel::PairLockPath(home, t / "a/x", t / "b"), lock);
  // A top that does not exist yet has its lock too.
  EXPECT_EQ(mirrovel::PairLockPath(home, t / "a", t / "new/deeper"),
            mirrovel::PairLockPath(home, t / "link/", t / "new/deeper/"));
  EXPECT_EQ(lock.rfind(home + "/", 0), 0u) << lock;
}

// A pair another run holds is left alone, told with the holder's process id
// on standard error and in the global log, and the run ends with code 4;
// other pairs of the profile go ahead.
TEST(PairLock, ALockedPairIsLeftAloneAndTold) {
  SyncedPair p;
  MakeDirs(p.t / "c");
  WriteFile(p.t / "c/other.txt", "o");
  // The second profile line names the same pair the other way round.
  WriteConfig(p.home, "[General]\nFinishWait=0\n[default]\n" + p.b + "/=" + p.a + ", S\n" + (p.t / "c") + "=" +
                          (p.t / "d") + "\n");
  WriteFile(p.a + "/new.txt", "new");
  const std::string lockPath = mirrovel::PairLockPath(p.home, p.a, p.b);
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(write(fd, "424242\n", 7), 7);

  const RunResult r = RunMirrovel(p.home);
  EXPECT_EQ(r.exitCode, 4) << r.stderrText;
  const std::string told = "are being synchronised by another run (process 424242); left alone.";
  EXPECT_TRUE(Contains(r.stderrText, told)) << r.stderrText;
  EXPECT_EQ(CountContaining(ReadLines(p.home + "/MIRROVEL.LOG"), told), 1);
  EXPECT_FALSE(Exists(p.b + "/new.txt"));
  EXPECT_EQ(ReadFile(p.t / "d/other.txt"), "o");
  // No activity log of the pair took the line: the pair was not touched.
  for (const std::string& dir : {p.a, p.b}) EXPECT_EQ(CountContaining(ReadLines(dir + "/!MIRROVE.LOG"), told), 0);

  close(fd);  // the holder ends
  EXPECT_EQ(RunMirrovel(p.home).exitCode, 0);
  EXPECT_EQ(ReadFile(p.b + "/new.txt"), "new");
}

// Two runs started together on one pair: the second finds the first at
// work (held at a step of its copy) and leaves the pair to it; a holder
// killed in the middle frees the pair at once.
TEST(PairLock, TwoRunsTogetherAndAKilledHolder) {
  SyncedPair p;
  for (int i = 0; i < 5; ++i) WriteFile(p.a + "/n" + std::to_string(i) + ".txt", std::string(1000, 'a' + i));
  RunningMirrovel first = StartMirrovel(p.home, {}, {"MIRROVEL_STOPAT=3"});
  ASSERT_TRUE(WaitUntilStopped(first));
  const RunResult second = RunMirrovel(p.home);
  EXPECT_EQ(second.exitCode, 4) << second.stderrText;
  EXPECT_TRUE(Contains(second.stderrText, "(process " + std::to_string(first.pid) + "); left alone.")) << second.stderrText;
  kill(first.pid, SIGCONT);
  const RunResult firstResult = FinishMirrovel(first);
  EXPECT_EQ(firstResult.exitCode, 0) << firstResult.stderrText;
  EXPECT_EQ(ReadTree(p.a), ReadTree(p.b));
  // No hidden copy or temporary file was left by either.
  for (const std::string& dir : {p.t.path(), p.a, p.b})
    for (const auto& [name, content] : ReadTree(dir)) EXPECT_EQ(name.find(".mvtmp-"), std::string::npos) << name;

  WriteFile(p.a + "/late.txt", "late");
  const RunResult killed = RunMirrovel(p.home, {}, {"MIRROVEL_KILLAT=2"});
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
  const RunResult after = RunMirrovel(p.home);
  EXPECT_EQ(after.exitCode, 0) << after.stderrText;
  EXPECT_EQ(ReadFile(p.b + "/late.txt"), "late");
}

// A program the run starts (the help viewer) never inherits the lock.
TEST(PairLock, TheLockIsNotInherited) {
  TempDir t;
  MakeDirs(t / "home");
  platform::FileLock lock;
  std::string note = "1\n";
  platform::Error error;
  ASSERT_EQ(lock.TryLock(t / "home/x.lock", note, error), platform::FileLock::Result::Held);
  const int fd = open((t / "home/x.lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The lock's own descriptor is the one opened just before: close-on-exec.
  bool found = false;
  for (int d = 3; d < fd; ++d) {
    const int flags = fcntl(d, F_GETFD);
    if (flags < 0) continue;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", d);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) == t / "home/x.lock") {
      found = true;
      EXPECT_NE(flags & FD_CLOEXEC, 0);
    }
  }
  close(fd);
  EXPECT_TRUE(found);
  // A second holder is refused and learns the first one's note.
  platform::FileLock other;
  std::string seen = "2\n";
  EXPECT_EQ(other.TryLock(t / "home/x.lock", seen, error), platform::FileLock::Result::Busy);
  EXPECT_EQ(seen, "1\n");
  lock.Release();
  seen = "2\n";
  EXPECT_EQ(other.TryLock(t / "home/x.lock", seen, error), platform::FileLock::Result::Held);
  // A link in the lock's place is never followed.
  ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "home/y.lock").c_str()), 0);
  platform::FileLock linked;
  EXPECT_EQ(linked.TryLock(t / "home/y.lock", seen, error), platform::FileLock::Result::Failed);
  EXPECT_FALSE(Exists(t / "elsewhere"));
}

}  // namespace

namespace {

// A file whose name on the other side is held by something never listed (a
// directory without option S, a link) is a clash, told as one and counted:
// nothing changed there during the run.
TEST(Outcome, AClashIsToldAsWhatItIs) {
  struct Case {
    const char* name;
    const char* told;
  } cases[] = {
      {"directory", "(a directory of that name is in the way)."},
      {"link", "(something that is not a file is in the way)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string home = t / "home";
    MakeDirs(t / "a");
    MakeDirs(t / "b");
    WriteFile(t / "a/x", "mine");
    if (std::string(c.name) == "directory") {
      MakeDirs(t / "b/x");
      WriteFile(t / "b/x/inner", "inner");
    } else {
      ASSERT_EQ(symlink("nowhere", (t / "b/x").c_str()), 0);
    }
    WritePairConfig(home, t / "a", t / "b", "");  // no option S
    const RunResult r = RunMirrovel(home);
    EXPECT_EQ(r.exitCode, 4) << r.stderrText;
    EXPECT_TRUE(Contains(r.stderrText, "Did not copy file " + (t / "a/x") + " to " + (t / "b/x") + " " + c.told))
        << r.stderrText;
    EXPECT_FALSE(Contains(r.stderrText, "changed during the run")) << r.stderrText;
    EXPECT_EQ(ReadFile(t / "a/x"), "mine");
    EXPECT_EQ(CountContaining(ReadLines(t / "a/!MIRROVE.LOG"), c.told), 1);
  }
}

}  // namespace
