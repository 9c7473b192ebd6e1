// The platform door's operations on Mirrovel's own files (state files,
// activity logs, temporary files): below a pair's tops they reach any depth,
// and they never write through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "store/profile.h"
#include "support/deep_tree.h"
#include "support/fixture.h"
#include "support/system_error.h"

using namespace testsupport;

namespace {

// Checks that the platform's file operations work below a path longer than PATH_MAX and refuse
// links standing where the program's own files belong. The fixture builds a deep chain under the
// left root and registers both roots. Operations under test get the full path as text, while most
// checks go through a directory descriptor and short names, so the results are confirmed without
// the code being tested. The profile cache outlives a single call, so it is reset wherever a read
// has to come from disk.
class OwnFilesFs : public ::testing::Test {
 protected:
  void SetUp() override {
    left_ = tmp_ / "left";
    right_ = tmp_ / "right";
    MakeDirs(right_);
    deep_ = left_ + "/" + DeepRel();
    // If the path fitted within PATH_MAX, a plain system call on the whole string could succeed
    // and the depth tests would prove nothing.
    ASSERT_GT(deep_.size(), static_cast<size_t>(PATH_MAX));
    ASSERT_GE(OpenDeep(left_, kDeepLevels, true).get(), 0);
    platform::SetTrustedRoots(left_, right_);
  }
  void TearDown() override {
    // Roots and cached profiles are held outside the fixture, so without this they would carry
    // over into the next test.
    platform::ClearTrustedRoots();
    platform::ResetProfileCache();
  }
  Fd Deep() const { return OpenDeep(left_, kDeepLevels); }

  TempDir tmp_;
  std::string left_, right_, deep_;
};

// Each operation at a path longer than PATH_MAX, and what it left there.
TEST_F(OwnFilesFs, OwnFilesAreReachedAtAnyDepth) {
  struct Case {
    const char* name;
    std::function<void(const std::string& deep, const Fd& dir)> run;
  };
  const Case cases[] = {
      {"PathExists",
       [](const std::string& deep, const Fd& dir) {
         ASSERT_TRUE(PutAt(dir, "here", "x", 0));
         EXPECT_TRUE(platform::PathExists(deep + "/here"));
         // The full path is too long for symlink itself, so the directory is named through its
         // open descriptor. The target does not exist, so a check that followed the link would
         // report nothing there.
         ASSERT_EQ(symlink("nowhere", (std::string("/proc/self/fd/") + std::to_string(dir.get()) + "/link").c_str()), 0);
         EXPECT_TRUE(platform::PathExists(deep + "/link")) << "a link is something";
         EXPECT_FALSE(platform::PathExists(deep + "/absent"));
         EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOENT));
       }},
      {"WriteFileAtomically",
       [](const std::string& deep, const Fd& dir) {
         ASSERT_TRUE(platform::WriteFileAtomically(deep + "/!MIRROVE.INI", "first\n", true)) << strerror(errno);
         // The first write creates the file and this one has to replace it: the shorter old text
         // must be gone, not appended to.
         ASSERT_TRUE(platform::WriteFileAtomically(deep + "/!MIRROVE.INI", "second\n", false)) << strerror(errno);
         EXPECT_EQ(GetAt(dir, "!MIRROVE.INI"), "second\n");
       }},
      {"ReadWholeFile and OverwriteInPlace",
       [](const std::string& deep, const Fd& dir) {
         ASSERT_TRUE(PutAt(dir, "!MIRROVE.INI", "[General]\nID=1\n", 0));
         std::string data;
         platform::FileIdentity id;
         ASSERT_TRUE(platform::ReadWholeFile(deep + "/!MIRROVE.INI", data, &id)) << strerror(errno);
         EXPECT_EQ(data, "[General]\nID=1\n");
         ASSERT_TRUE(id.known);
         // Offset 13 is the digit after "ID=": "[General]\n" takes bytes 0 to 9 and "ID=" bytes 10
         // to 12. The patch turns 1 into 2 there, and "X=y\n" lands at the end. The identity from
         // the read ties the patch to the file that was read.
         EXPECT_EQ(platform::OverwriteInPlace(deep + "/!MIRROVE.INI", id, {{13, "2"}}, true, "X=y\n"),
                   platform::PatchResult::Done)
             << strerror(errno);
         EXPECT_EQ(GetAt(dir, "!MIRROVE.INI"), "[General]\nID=2\nX=y\n");
       }},
      {"OpenForAppend",
       [](const std::string& deep, const Fd& dir) {
         for (const char* line : {"one\n", "two\n"}) {
           // Opened afresh for each line, so the second open must keep "one\n" and continue after
           // it.
           platform::File log = platform::OpenForAppend(deep + "/!MIRROVE.LOG", true);
           ASSERT_TRUE(log.IsOpen()) << strerror(errno);
           EXPECT_EQ(log.Write(line, 4), 4);
         }
         EXPECT_EQ(GetAt(dir, "!MIRROVE.LOG"), "one\ntwo\n");
       }},
      {"CreateTempBeside and ReplaceFile",
       [](const std::string& deep, const Fd& dir) {
         std::string temp;
         {
           platform::File f = platform::CreateTempBeside(deep + "/target", temp);
           ASSERT_TRUE(f.IsOpen()) << strerror(errno);
           EXPECT_EQ(f.Write("new", 3), 3);
         }
         // Finding the prefix at position 0 means the temporary sits in the target's own
         // directory, so the replacement needs no move across file systems. The message prints
         // only the tail because the directory part is huge.
         EXPECT_EQ(temp.rfind(deep + "/.target.mvtmp-", 0), 0u) << temp.substr(deep.size());
         ASSERT_TRUE(platform::ReplaceFile(temp, deep + "/target")) << strerror(errno);
         EXPECT_EQ(GetAt(dir, "target"), "new");
       }},
      {"a new state file through the profile cache",
       [](const std::string& deep, const Fd& dir) {
         const std::string state = deep + "/!MIRROVE.INI";
         ASSERT_TRUE(platform::WritePrivateProfileString("General", "ID", "123", state));
         ASSERT_TRUE(platform::FlushProfile(state)) << strerror(errno);
         // Drops the cached copy, so the next read proves that the flush reached the disk.
         platform::ResetProfileCache();
         EXPECT_EQ(platform::GetPrivateProfileString("General", "ID", "", 40, state), "123");
         ASSERT_TRUE(platform::WritePrivateProfileString("General", "ID", "456", state));  // a patch
         ASSERT_TRUE(platform::WritePrivateProfileString("Partner", "a.txt", "line", state));  // a rewrite
         ASSERT_TRUE(platform::FlushProfile(state)) << strerror(errno);
         EXPECT_EQ(GetAt(dir, "!MIRROVE.INI"), "[General]\nID=456\n\n[Partner]\na.txt=line\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fd dir = Deep();
    ASSERT_GE(dir.get(), 0);
    // Cases share one directory and reuse names such as !MIRROVE.INI, so each must start with it
    // empty. With flags 0, unlinkat removes files and links but not directories.
    for (const std::string& n : NamesAt(dir)) ASSERT_EQ(unlinkat(dir.get(), n.c_str(), 0), 0) << n;
    platform::ResetProfileCache();
    // A failed ASSERT inside a case returns only from its lambda; the leftover check below and the
    // remaining cases still run.
    c.run(deep_, dir);
    EXPECT_EQ(TempNamesInChain(left_), std::vector<std::string>{});
  }
}

// The activity log is opened refusing a second name of any kind, inside a
// tree or not, and nothing is made where a link leads; the global log keeps
// the plain open (a link there is the user's choice).
TEST_F(OwnFilesFs, ActivityLogRefusesLinks) {
  const std::string foreign = tmp_ / "foreign.txt";
  const std::string nowhere = tmp_ / "nowhere.txt";
  WriteFile(foreign, "foreign\n");
  struct Case {
    const char* name;
    std::string log;
    bool hard;
    std::string target;
    int error;
  };
  // The error tells the refusals apart: EMLINK for a file with more than one name, ELOOP for a
  // symbolic link. Following the dangling one while creating would make nowhere.txt.
  const Case cases[] = {
      {"hard link in a tree", left_ + "/!MIRROVE.LOG", true, foreign, EMLINK},
      {"hard link outside the trees", tmp_ / "!MIRROVE.LOG", true, foreign, EMLINK},
      {"symbolic link outside the trees", tmp_ / "sym.LOG", false, foreign, ELOOP},
      {"dangling link outside the trees", tmp_ / "dangling.LOG", false, nowhere, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The links stay in place after each round; sym.LOG is used again below.
    ASSERT_EQ(c.hard ? link(c.target.c_str(), c.log.c_str()) : symlink(c.target.c_str(), c.log.c_str()), 0);
    platform::File log = platform::OpenForAppend(c.log, true);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(platform::LastError(), testsupport::SystemError(c.error));
    EXPECT_EQ(ReadFile(foreign), "foreign\n");
    EXPECT_FALSE(Exists(nowhere));
  }
  // Without the second argument the open follows the link, so the report ends up in foreign.txt.
  platform::File global = platform::OpenForAppend(tmp_ / "sym.LOG");
  ASSERT_TRUE(global.IsOpen());
  EXPECT_EQ(global.Write("report\n", 7), 7);
  EXPECT_EQ(ReadFile(foreign), "foreign\nreport\n");
}

// A link in the state file's place is never replaced, not even one that
// leads nowhere, and nothing is made where it leads: the whole-file write
// and a flush of the cached file both fail, with the reason.
TEST_F(OwnFilesFs, StateFileLinkIsNeverReplaced) {
  const std::string nowhere = tmp_ / "nowhere.ini";
  const std::string state = left_ + "/!MIRROVE.INI";
  ASSERT_EQ(symlink(nowhere.c_str(), state.c_str()), 0);
  EXPECT_FALSE(platform::WriteFileAtomically(state, "[General]\nID=1\n", false));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ELOOP));
  // This succeeds because the change is only cached; the link is met at the flush.
  ASSERT_TRUE(platform::WritePrivateProfileString("General", "ID", "1", state));
  EXPECT_FALSE(platform::FlushProfile(state));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ELOOP));
  std::vector<std::string> failed;
  std::vector<platform::Error> errors;
  // The failed flush above must have kept the change pending, or there would be nothing left to
  // report here. Paths and errors come back in matching order.
  EXPECT_FALSE(platform::FlushAllProfiles(false, &failed, {}, &errors));
  EXPECT_EQ(failed, std::vector<std::string>{state});
  EXPECT_EQ(errors, std::vector<platform::Error>{testsupport::SystemError(ELOOP)});
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and fail on the absent target.
  ASSERT_EQ(lstat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(Exists(nowhere));
  EXPECT_EQ(TempNamesInChain(left_), std::vector<std::string>{});
}

}  // namespace
