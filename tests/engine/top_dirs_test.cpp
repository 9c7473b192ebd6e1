// The two directories a profile entry names: a link there is followed (and
// only there), hidden copies that a killed first copy left beside them go
// at the next run, and a top that cannot be made (its name taken, its
// parent missing) is a failure that leaves nothing behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

// The names in a directory (without "." and "..").
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("<no link>") : std::string(buffer, static_cast<size_t>(n));
}

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

struct LinkCase {
  bool linkOnLeft;
  bool otherExists;
};

// ~/Documents -> /data/Documents: the pair works below the link's target
// on both sides; the link stays as it is.
TEST(EngineTopDirectories, TopThatIsALinkIsFollowedThere) {
  for (const LinkCase c : {LinkCase{true, true}, LinkCase{false, true}, LinkCase{true, false}, LinkCase{false, false}}) {
    SCOPED_TRACE(std::string(c.linkOnLeft ? "link on the left" : "link on the right") +
                 (c.otherExists ? ", other side filled" : ", other side missing"));
    TempDir t;
    const std::string home = t / "home", data = t / "data/Documents", link = t / "Documents", other = t / "backup";
    MakeDirs(home);
    Put(data, "a.txt", "in the target");
    Put(data, "sub/b.txt", "deeper in the target");
    ASSERT_EQ(symlink(data.c_str(), link.c_str()), 0);
    Tree expected = {{"a.txt", "in the target"}, {"sub", "<dir>"}, {"sub/b.txt", "deeper in the target"}};
    if (c.otherExists) {
      Put(other, "c.txt", "on the other side");
      expected["c.txt"] = "on the other side";
    }
    WritePairConfig(home, c.linkOnLeft ? link : other, c.linkOnLeft ? other : link);

    const RunResult r = RunMirrovel(home);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(ReadTree(data), expected) << Describe(ReadTree(data));
    EXPECT_EQ(ReadTree(other), expected) << Describe(ReadTree(other));
    EXPECT_TRUE(Exists(data + "/!MIRROVE.INI"));
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(LinkTarget(link), data);
    EXPECT_EQ(Names(t.path()), (std::set<std::string>{"home", "data", "Documents", "backup"}));

    // Agreed: a change below the target goes across at the next run.
    Put(data, "sub/b.txt", "edited in the target", kT0 + 600);
    const RunResult second = RunMirrovel(home);
    EXPECT_EQ(second.exitCode, 0) << second.stderrText;
    EXPECT_EQ(ReadFile(other + "/sub/b.txt"), "edited in the target");
    EXPECT_EQ(ReadTree(data), ReadTree(other));
  }
}

// A first copy killed while it filled a new top left the hidden directory
// it filled; the next run of the pair removes it, and nothing else.
TEST(EngineTopDirectories, StaleStagingBesideTheTopsGoesAtTheNextRun) {
  TempDir t;
  const std::string home = t / "home", left = t / "L", right = t / "R";
  MakeDirs(home);
  Put(left, "a.txt", "a");
  WritePairConfig(home, left, right);
  ASSERT_EQ(RunMirrovel(home).exitCode, 0);

  Put(t.path(), ".R.mvtmp-0123456789ab/a.txt", "half a copy");
  Put(t.path(), ".R.mvtmp-0123456789ab/sub/deep/b.txt", "half a copy");
  Put(t.path(), ".R.mvtmp-0123456789ab/!MIRROVE.INI", "[General]\nID=1\n");
  Put(t.path(), "outside/keep.txt", "reached only through a link");
  ASSERT_EQ(symlink((t / "outside").c_str(), (t / ".R.mvtmp-0123456789ab/sub/out").c_str()), 0);
  Dir(t.path(), ".L.mvtmp-00000000ffff");
  // Not ours: another name, other digits, a dot-directory, a file.
  Put(t.path(), ".other.mvtmp-0123456789ab/keep.txt", "another program's");
  Put(t.path(), ".R.mvtmp-notours/keep.txt", "not our digits");
  Put(t.path(), ".RR.mvtmp-0123456789ab/keep.txt", "another top's");
  Put(t.path(), ".cache/keep.txt", "a dot-directory");
  Put(t.path(), ".R.mvtmp-0123456789ac", "a file, not a directory");

  const RunResult r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(Names(t.path()), (std::set<std::string>{"home", "L", "R", "outside", ".other.mvtmp-0123456789ab",
                                                     ".R.mvtmp-notours", ".RR.mvtmp-0123456789ab", ".cache",
                                                     ".R.mvtmp-0123456789ac"}));
  EXPECT_EQ(ReadFile(t / "outside/keep.txt"), "reached only through a link");
  EXPECT_EQ(ReadFile(t / ".R.mvtmp-0123456789ac"), "a file, not a directory");
  EXPECT_EQ(ReadFile(t / ".cache/keep.txt"), "a dot-directory");
  EXPECT_EQ(ReadTree(left), ReadTree(right));
}

// One that cannot be removed is a failure, told with its reason; the next
// run tries again.
TEST(EngineTopDirectories, StaleStagingThatCannotBeRemovedIsTold) {
  TempDir t;
  const std::string home = t / "home", left = t / "L", right = t / "R";
  MakeDirs(home);
  Put(left, "a.txt", "a");
  WritePairConfig(home, left, right);
  ASSERT_EQ(RunMirrovel(home).exitCode, 0);
  Put(t.path(), ".R.mvtmp-0123456789ab/a.txt", "half a copy");

  const RunResult r = RunMirrovel(home, {}, {"MIRROVEL_FAULTS=rmdir:1@.R.mvtmp-"});
  EXPECT_EQ(r.exitCode, 4) << r.stderrText;
  EXPECT_TRUE(Contains(r.stderrText, "Directory " + (t / ".R.mvtmp-0123456789ab") +
                                         " could not be removed. (Input/output error)"))
      << r.stderrText;
  EXPECT_TRUE(Exists(t / ".R.mvtmp-0123456789ab/a.txt"));
  EXPECT_EQ(RunMirrovel(home).exitCode, 0);
  EXPECT_FALSE(Exists(t / ".R.mvtmp-0123456789ab"));
}

struct CannotCreate {
  const char* name;
  const char* missingTop;  // relative to the test directory
  void (*prepare)(const std::string& dir);
  const char* reason;
  bool onLeft;  // the missing top is the left directory
};

void TakenByFile(const std::string& dir) { WriteFile(dir + "/drive", "a file under the name"); }
void TakenByDanglingLink(const std::string& dir) {
  ASSERT_EQ(symlink((dir + "/mnt/usb/backup").c_str(), (dir + "/drive").c_str()), 0);
}
void ParentIsFile(const std::string& dir) { WriteFile(dir + "/usb", "a file where the parent should be"); }
void Nothing(const std::string&) {}

// A top that cannot be made: its name is taken by a file or by a link to a
// drive not mounted, or its parent is missing. The run fails with the
// reason, makes nothing (no hidden copy, no parent, no log beside the pair)
// and leaves what stands there alone; the next run does the same.
TEST(EngineTopDirectories, TopThatCannotBeCreatedIsAFailureAndLeavesNothing) {
  const CannotCreate cases[] = {
      {"name taken by a file", "drive", TakenByFile, "Not a directory", false},
      {"name taken by a file, on the left", "drive", TakenByFile, "Not a directory", true},
      {"name taken by a dangling link", "drive", TakenByDanglingLink, "File exists", false},
      {"name taken by a dangling link, on the left", "drive", TakenByDanglingLink, "File exists", true},
      {"parent missing", "usb/backup", Nothing, "No such file or directory", false},
      {"parent missing, on the left", "usb/backup", Nothing, "No such file or directory", true},
      {"parent is a file", "usb/backup", ParentIsFile, "Not a directory", false},
  };
  for (const CannotCreate& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string home = t / "home", source = t / "src", top = t / c.missingTop;
    MakeDirs(home);
    Put(source, "a.txt", "the only copy");
    Put(source, "sub/b.txt", "the only copy, deeper");
    ASSERT_NO_FATAL_FAILURE(c.prepare(t.path()));
    WritePairConfig(home, c.onLeft ? top : source, c.onLeft ? source : top);
    const std::set<std::string> before = Names(t.path());
    const std::string link = LinkTarget(t / "drive");
    const Tree sourceTree = ReadTree(source);

    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      const RunResult r = RunMirrovel(home);
      EXPECT_EQ(r.exitCode, 4) << r.stderrText;
      EXPECT_TRUE(Contains(r.stderrText, "Directory " + top + " could not be created. (" + c.reason + ")"))
          << r.stderrText;
      EXPECT_EQ(Names(t.path()), before);
      EXPECT_FALSE(Exists(t / "usb/backup"));
      EXPECT_FALSE(Exists(t / "mnt"));
      EXPECT_EQ(LinkTarget(t / "drive"), link);
      if (c.prepare == TakenByFile) {
        EXPECT_EQ(ReadFile(t / "drive"), "a file under the name");
      }
      if (c.prepare == ParentIsFile) {
        EXPECT_EQ(ReadFile(t / "usb"), "a file where the parent should be");
      }
      EXPECT_EQ(ReadTree(source), sourceTree);
      // Told in the source's activity log too.
      EXPECT_EQ(CountContaining(ReadLines(source + "/!MIRROVE.LOG"), "Directory " + top + " could not be created."),
                run + 1);
    }
  }
}

}  // namespace
