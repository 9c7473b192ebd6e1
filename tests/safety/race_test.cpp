// A directory inside a tree replaced by a symbolic link to somewhere else,
// at the worst moment: after the engine listed it and before it deletes or
// copies into it. Below the pair's two top directories every operation
// walks handle by handle without following links, so nothing outside the
// trees is ever touched.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/pair_job.h"
#include "testing/faults.h"
#include "platform/fs.h"
#include "platform/linux/linux_fs.h"
#include "log/log.h"
#include "run/mirrovel_main.h"
#include "safety/crash_support.h"
#include "store/profile.h"
#include "support/fixture.h"
#include "ui/status_dialog.h"
#include "support/system_error.h"

using namespace testsupport;
using safety::Fingerprint;

namespace {

// A tree directory `dir` is moved aside (inside the tree, under a dot name no
// snapshot reads) and a link to `outside` put in its place.
void SwapForLink(const std::string& dir, const std::string& parked, const std::string& outside) {
  ASSERT_EQ(rename(dir.c_str(), parked.c_str()), 0) << dir;
  ASSERT_EQ(symlink(outside.c_str(), dir.c_str()), 0) << dir;
}

struct PlatformCase {
  const char* name;
  bool mutates;  // by plain paths it would change the outside directory
  // The operation on paths inside the swapped directory; true when it
  // claims success.
  std::function<bool(const std::string& sub, const std::string& root)> op;
};

// The outside directory holds the same names the tree did.
void MakeOutside(const std::string& outside) {
  MakeDirs(outside + "/emptydir");
  WriteFile(outside + "/victim", "outside victim");
  WriteFile(outside + "/!MIRROVE.INI", "[General]\nID=outside\n");
  WriteFile(outside + "/!MIRROVE.LOG", "outside log\n");
}

const std::vector<PlatformCase>& PlatformCases() {
  static const std::vector<PlatformCase> cases = {
      {"DeleteFile", true, [](const std::string& s, const std::string&) { return platform::DeleteFile(s + "/victim"); }},
      {"MoveFileOut", true,
       [](const std::string& s, const std::string& r) { return platform::MoveFile(s + "/victim", r + "/moved"); }},
      {"MoveFileIn", true,
       [](const std::string& s, const std::string& r) { return platform::MoveFile(r + "/top", s + "/intruder"); }},
      {"ReplaceFile", true,
       [](const std::string& s, const std::string& r) { return platform::ReplaceFile(r + "/top", s + "/victim"); }},
      {"CreateDirectory", true, [](const std::string& s, const std::string&) { return platform::CreateDirectory(s + "/new"); }},
      {"RemoveDirectory", true,
       [](const std::string& s, const std::string&) { return platform::RemoveDirectory(s + "/emptydir"); }},
      {"SetFileAttributes", true,
       [](const std::string& s, const std::string&) {
         return platform::SetFileAttributes(s + "/victim",
                                            platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_HIDDEN);
       }},
      {"CreateTempBeside", true,
       [](const std::string& s, const std::string&) {
         std::string temp;
         platform::File f = platform::CreateTempBeside(s + "/victim", temp);
         return f.IsOpen();
       }},
      {"WriteFileAtomically", true,
       [](const std::string& s, const std::string&) {
         return platform::WriteFileAtomically(s + "/!MIRROVE.INI", "[General]\nID=mine\n", false);
       }},
      {"OpenForAppend", true,
       [](const std::string& s, const std::string&) {
         platform::File f = platform::OpenForAppend(s + "/!MIRROVE.LOG");
         return f.IsOpen() && f.Write("appended\n", 9) == 9;
       }},
      {"OpenForRead", false,
       [](const std::string& s, const std::string&) { return platform::OpenForRead(s + "/victim").IsOpen(); }},
      {"ReadWholeFile", false,
       [](const std::string& s, const std::string&) {
         std::string data;
         return platform::ReadWholeFile(s + "/victim", data);
       }},
      {"ListDirectory", false, [](const std::string& s, const std::string&) { return platform::ListDirectory(s).ok; }},
      {"GetEntry", false,
       [](const std::string& s, const std::string&) {
         platform::FindData d;
         return platform::GetEntry(s + "/victim", d);
       }},
      {"GetFileAttributes", false,
       [](const std::string& s, const std::string&) {
         return platform::GetFileAttributes(s + "/victim") != platform::INVALID_FILE_ATTRIBUTES;
       }},
      {"DirectoryExists", false,
       [](const std::string& s, const std::string&) { return platform::DirectoryExists(s + "/emptydir"); }},
      {"SetCurrentDirectory", false,
       [](const std::string& s, const std::string&) { return platform::SetCurrentDirectory(s); }},
  };
  return cases;
}

class RaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    cwd_ = cwd ? cwd : "/";
    std::free(cwd);
    testing_fs::faults::Reset();
  }
  void TearDown() override {
    platform::ClearTrustedRoots();
    testing_fs::faults::Reset();
    platform::ResetProfileCache();
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
  }
  std::string cwd_;
};

}  // namespace

// Every operation on a path whose directory became a link fails as if the
// path were missing, and the outside directory is exactly as it was. Without
// trusted roots every mutating call of the table does reach outside (the
// plain path semantics), which shows the table exercises the danger.
// Both ways of reaching attributes are run: the *at calls of new kernels and
// the /proc route of older ones.
TEST_F(RaceFixture, RaceLinkedDirectoryIsNeverFollowedBelowARoot) {
  struct Mode {
    bool trusted;
    bool atCalls;
    const char* name;
  };
  for (const Mode mode : {Mode{true, true, " with roots"}, Mode{true, false, " with roots, attributes via /proc"},
                          Mode{false, true, " without roots"}}) {
    const bool trusted = mode.trusted;
    platform::linuxfs::UseAttributeAtCallsForTest(mode.atCalls);
    for (const PlatformCase& c : PlatformCases()) {
      SCOPED_TRACE(std::string(c.name) + mode.name);
      TempDir base;
      const std::string left = base / "left", right = base / "right", outside = base / "outside";
      MakeDirs(left + "/sub/emptydir");
      MakeDirs(right);
      WriteFile(left + "/sub/victim", "tree victim");
      WriteFile(left + "/top", "top file");
      MakeOutside(outside);
      const auto before = Fingerprint(outside);

      if (trusted) platform::SetTrustedRoots(left, right);
      // The root is open already (a listing); the subdirectory is swapped
      // before anything below the root resolved it.
      ASSERT_TRUE(platform::ListDirectory(left).ok);
      SwapForLink(left + "/sub", left + "/.parked", outside);
      const bool claimed = c.op(left + "/sub", left);

      const auto after = Fingerprint(outside);
      if (trusted) {
        EXPECT_FALSE(claimed);
        EXPECT_EQ(after, before);
        struct stat st {};
        ASSERT_EQ(lstat((left + "/sub").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
        EXPECT_EQ(ReadFile(left + "/.parked/victim"), "tree victim");
      } else if (c.mutates) {
        EXPECT_NE(after, before) << "a plain path goes through the link";
      }
      platform::ClearTrustedRoots();
      ASSERT_EQ(chdir(cwd_.c_str()), 0);
    }
  }
  platform::linuxfs::UseAttributeAtCallsForTest(true);
}

// Below a root the attributes read and written are the entry's own, by
// either route, and a listing leaves the current directory as it found it.
TEST_F(RaceFixture, RaceAttributesBelowARootAreTheEntrysOwn) {
  using platform::FILE_ATTRIBUTE_HIDDEN;
  using platform::FILE_ATTRIBUTE_SYSTEM;
  for (bool atCalls : {true, false}) {
    SCOPED_TRACE(atCalls ? "at calls" : "via /proc");
    platform::linuxfs::UseAttributeAtCallsForTest(atCalls);
    TempDir base;
    const std::string left = base / "left", right = base / "right";
    MakeDirs(left + "/sub");
    MakeDirs(right);
    WriteFile(left + "/sub/f", "f");
    WriteFile(left + "/sub/g", "g");
    MakeDirs(base / "elsewhere");
    ASSERT_EQ(chdir((base / "elsewhere").c_str()), 0);
    platform::SetTrustedRoots(left, right);
    ASSERT_TRUE(platform::SetFileAttributes(left + "/sub/f", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    char attr[16] = {};
    ASSERT_GT(lgetxattr((left + "/sub/f").c_str(), "user.DOSATTRIB", attr, sizeof attr - 1), 0);
    EXPECT_STREQ(attr, "0x6");
    EXPECT_EQ(platform::GetFileAttributes(left + "/sub/f"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(platform::GetFileAttributes(left + "/sub/g"), platform::FILE_ATTRIBUTE_NORMAL);
    const platform::Listing listing = platform::ListDirectory(left + "/sub");
    ASSERT_TRUE(listing.ok);
    ASSERT_EQ(listing.entries.size(), 2u);
    for (const platform::FindData& e : listing.entries) {
      EXPECT_EQ(e.dwFileAttributes, e.cFileName == "f" ? FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
                                                       : platform::FILE_ATTRIBUTE_NORMAL)
          << e.cFileName;
    }
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), base / "elsewhere");
    std::free(cwd);
    platform::ClearTrustedRoots();
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }
  platform::linuxfs::UseAttributeAtCallsForTest(true);
}

// A handle kept from before the swap still names the tree's own directory:
// an operation through it lands in the directory that was listed (now
// parked under another name inside the tree), never in the link's target.
// A deletion first makes sure its directory is still the one under its
// path, and refuses; the handles are forgotten then, and the path leads
// nowhere any more.
TEST_F(RaceFixture, RaceKeptHandlesFollowTheListedDirectory) {
  TempDir base;
  const std::string left = base / "left", right = base / "right", outside = base / "outside";
  MakeDirs(left + "/a/b");
  MakeDirs(right);
  WriteFile(left + "/a/b/victim", "tree victim");
  MakeOutside(outside);
  MakeDirs(outside + "/b");
  WriteFile(outside + "/b/victim", "outside deep victim");
  const auto before = Fingerprint(outside);

  platform::SetTrustedRoots(left, right);
  ASSERT_TRUE(platform::ListDirectory(left + "/a/b").ok);
  SwapForLink(left + "/a", left + "/.parked", outside);
  std::string temp;
  platform::File kept = platform::CreateTempBeside(left + "/a/b/new", temp);
  ASSERT_TRUE(kept.IsOpen());
  EXPECT_TRUE(Exists(left + "/.parked/b/" + temp.substr(temp.rfind('/') + 1)));
  platform::SetLastError(platform::Error());
  EXPECT_FALSE(platform::DeleteFile(left + "/a/b/victim"));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ESTALE));
  EXPECT_EQ(ReadFile(left + "/.parked/b/victim"), "tree victim");
  platform::FindData entry;
  EXPECT_FALSE(platform::GetEntry(left + "/a/b/victim", entry));
  EXPECT_EQ(Fingerprint(outside), before);
}

// The layer's own renames and removals forget the handles they make stale:
// a path reached after them is the directory that stands there now.
TEST_F(RaceFixture, RaceOwnRenamesAndRemovalsForgetKeptHandles) {
  TempDir base;
  const std::string left = base / "left", right = base / "right";
  MakeDirs(left + "/d/inner");
  MakeDirs(right);
  WriteFile(left + "/d/inner/f", "first");
  platform::SetTrustedRoots(left, right);

  platform::FindData entry;
  ASSERT_TRUE(platform::ListDirectory(left + "/d/inner").ok);
  ASSERT_TRUE(platform::GetEntry(left + "/d/inner/f", entry));
  ASSERT_TRUE(platform::MoveFile(left + "/d", left + "/d~1"));
  ASSERT_TRUE(platform::CreateDirectory(left + "/d"));
  ASSERT_TRUE(platform::CreateDirectory(left + "/d/inner"));
  EXPECT_FALSE(platform::GetEntry(left + "/d/inner/f", entry)) << "the renamed directory's handle was used";
  EXPECT_TRUE(platform::GetEntry(left + "/d~1/inner/f", entry));

  ASSERT_TRUE(platform::ListDirectory(left + "/d/inner").ok);
  ASSERT_TRUE(platform::RemoveDirectory(left + "/d/inner"));
  ASSERT_TRUE(platform::CreateDirectory(left + "/d/inner"));
  std::string temp;
  platform::File file = platform::CreateTempBeside(left + "/d/inner/g", temp);
  ASSERT_TRUE(file.IsOpen()) << "the removed directory's handle was used";
  EXPECT_TRUE(Exists(temp));
}

namespace {

// One in-process pair run, as the job loop runs it.
void RunPairInProcess(const std::string& left, const std::string& right) {
  mirrovel::ResetProcessState();
  mirrovel::PairOptions options;
  options.includeSubdirs = true;
  mirrovel::StatusDialog status;
  mirrovel::StatusProgress progress(status);
  mirrovel::RunReport report;
  ASSERT_EQ(mirrovel::RunPairJob(left, right, options, progress, report), 1);
  platform::ResetProfileCache();
}

struct EngineRace {
  const char* name;
  testing_fs::faults::Op op;    // the operation that triggers the swap
  const char* trigger;        // below this tree directory (relative to right)
  const char* swapped;        // the directory replaced by a link
  bool deletedOnLeft;         // the user removed the tree on the left (else: it is new there)
};

struct HookState {
  std::string root;
  std::string triggerPrefix;
  std::string swapped;
  std::string swappedOnDisk;  // the same, or inside the hidden name of a copy
  std::string parked;
  std::string outside;
  testing_fs::faults::Op op;
  bool fired = false;
  bool failed = false;
};

// Where `path` (below `root`) stands on disk now: a new directory's copy
// fills it under a hidden name beside its own.
std::string OnDisk(const std::string& root, const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return path;
  const size_t slash = path.find('/', root.size() + 1);
  const std::string top = path.substr(root.size() + 1, slash == std::string::npos ? std::string::npos : slash - root.size() - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (platform::IsTempName(name) && name.rfind("." + top + ".", 0) == 0) return root + "/" + name + rest;
  }
  return path;
}

void SwapHook(testing_fs::faults::Op op, const std::string& path, void* context) {
  auto* h = static_cast<HookState*>(context);
  if (h->fired || op != h->op || path.rfind(h->triggerPrefix, 0) != 0) return;
  h->fired = true;
  h->swappedOnDisk = OnDisk(h->root, h->swapped);
  h->failed = rename(h->swappedOnDisk.c_str(), h->parked.c_str()) != 0 ||
              symlink(h->outside.c_str(), h->swappedOnDisk.c_str()) != 0;
}

}  // namespace

// The real engine: a tree removal (the left side deleted the tree) and a
// tree copy (the tree is new on the left), with a directory of the right
// tree swapped for a link to an outside directory that holds the same names,
// after the engine listed it and at its first action there.
TEST_F(RaceFixture, RaceEngineRemovalAndCopyStayInsideTheTrees) {
  using testing_fs::faults::Op;
  const EngineRace cases[] = {
      {"removal, emptied directory swapped", Op::Delete, "doomed/", "doomed", true},
      {"removal, subdirectory swapped before its listing", Op::List, "doomed/deep", "doomed/deep", true},
      {"copy, target directory swapped", Op::Create, "doomed/", "doomed", false},
      {"copy, target subdirectory swapped", Op::Create, "doomed/deep/", "doomed/deep", false},
  };
  for (const EngineRace& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string left = base / "left", right = base / "right", outside = base / "outside";
    MakeDirs(left + "/doomed/deep");
    MakeDirs(outside + "/deep");
    for (const char* n : {"a", "b", "c"}) {
      WriteFile(left + "/doomed/" + n, std::string("tree ") + n);
      WriteFile(outside + "/" + n, std::string("outside ") + n);
    }
    for (const char* n : {"x", "y"}) {
      WriteFile(left + "/doomed/deep/" + n, std::string("tree deep ") + n);
      WriteFile(outside + "/deep/" + n, std::string("outside deep ") + n);
      WriteFile(outside + "/" + n, std::string("outside ") + n);
    }
    WriteFile(left + "/keep", "kept");
    if (c.deletedOnLeft) {
      RunPairInProcess(left, right);  // both sides hold the tree, recorded
      ASSERT_EQ(ReadFile(right + "/doomed/deep/x"), "tree deep x");
      RemoveTree(left + "/doomed");
    } else {
      MakeDirs(right);
      WriteFile(right + "/keep", "kept");
    }
    const auto before = Fingerprint(outside);

    HookState hook;
    hook.op = c.op;
    hook.root = right;
    hook.triggerPrefix = right + "/" + c.trigger;
    hook.swapped = right + "/" + c.swapped;
    hook.parked = right + "/.parked";
    hook.outside = std::string(c.swapped).find('/') == std::string::npos ? outside : outside + "/deep";
    testing_fs::faults::SetHook(SwapHook, &hook);
    RunPairInProcess(left, right);
    testing_fs::faults::Reset();

    ASSERT_TRUE(hook.fired);
    ASSERT_FALSE(hook.failed);
    EXPECT_EQ(Fingerprint(outside), before);
    // The link stays where it was put, or where the copy holding it went
    // when it took its name.
    struct stat st {};
    const std::string link = lstat(hook.swappedOnDisk.c_str(), &st) == 0 ? hook.swappedOnDisk : hook.swapped;
    ASSERT_EQ(lstat(link.c_str(), &st), 0) << link;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is neither followed nor deleted";
  }
}

// Through the executable: a link inside a tree is not a directory of it. It
// is never copied (nor what it points to), and the tree it stands in is
// never taken to hold the files it points to.
TEST(RaceExecutable, RaceLinkedSubdirectoryIsNeitherFollowedNorDeleted) {
  struct Case {
    const char* name;
    bool linkOnLeft;  // else on the right
  };
  for (const Case c : {Case{"link on the left", true}, Case{"link on the right", false}}) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string left = base / "left", right = base / "right", outside = base / "outside",
                      home = base / "home";
    MakeDirs(left + "/sub");
    WriteFile(left + "/sub/victim", "tree victim");
    WriteFile(left + "/plain", "plain");
    MakeDirs(outside);
    WriteFile(outside + "/victim", "outside victim");
    WriteFile(outside + "/extra", "outside extra");
    WritePairConfig(home, left, right);
    ASSERT_EQ(RunMirrovel(home).exitCode, 0);
    ASSERT_EQ(ReadFile(right + "/sub/victim"), "tree victim");

    // The user replaces the synchronised subdirectory by a link outside, and
    // adds a second link that is new.
    const std::string side = c.linkOnLeft ? left : right;
    RemoveTree(side + "/sub");
    ASSERT_EQ(symlink(outside.c_str(), (side + "/sub").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (side + "/fresh").c_str()), 0);
    const auto before = Fingerprint(outside);

    const RunResult run = RunMirrovel(home);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_EQ(Fingerprint(outside), before);
    for (const char* link : {"/sub", "/fresh"}) {
      struct stat st {};
      ASSERT_EQ(lstat((side + link).c_str(), &st), 0) << link;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    const std::string other = c.linkOnLeft ? right : left;
    EXPECT_FALSE(Exists(other + "/fresh"));
    EXPECT_FALSE(Exists(other + "/extra"));
    EXPECT_FALSE(Exists(other + "/sub/extra"));
    EXPECT_EQ(ReadFile(other + "/plain"), "plain");
  }
}

namespace {

struct TakenName {
  std::string target;
  bool fired = false;
};

// Someone else creates the copy's target (and the directories it needs)
// the moment the copy starts.
void TakeNameHook(testing_fs::faults::Op op, const std::string& path, void* context) {
  auto* t = static_cast<TakenName*>(context);
  if (t->fired || op != testing_fs::faults::Op::Create || path != t->target) return;
  t->fired = true;
  MakeDirs(t->target.substr(0, t->target.rfind('/')));
  WriteFile(t->target, "written meanwhile");
}

}  // namespace

// A name that was free at the listing and is taken before the copy ends is
// never replaced: a new file, or a new directory whose copy was still under
// its hidden name (the whole copy gives way); the copy is reported,
// nothing is recorded, and the next run keeps both.
TEST_F(RaceFixture, RaceNameTakenDuringTheCopyIsNeverReplaced) {
  const struct {
    const char* name;
    const char* file;  // relative to each side
  } cases[] = {{"new file", "new.txt"}, {"inside a new directory", "fresh/deep/new.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string left = base / "left", right = base / "right";
    MakeDirs(left);
    MakeDirs(right);
    WriteFile(left + "/keep", "kept");
    RunPairInProcess(left, right);
    if (std::string(c.file).find('/') != std::string::npos) {
      MakeDirs(left + "/fresh/deep");
      WriteFile(left + "/fresh/other.txt", "other");
    }
    WriteFile(left + "/" + c.file, "the user's new file");

    TakenName taken;
    taken.target = right + "/" + c.file;
    testing_fs::faults::SetHook(TakeNameHook, &taken);
    mirrovel::ResetProcessState();
    mirrovel::RunReport report;
    report.report = 1;
    mirrovel::PairOptions options;
    options.includeSubdirs = true;
    mirrovel::StatusDialog status;
    mirrovel::StatusProgress progress(status);
    ASSERT_EQ(mirrovel::RunPairJob(left, right, options, progress, report), 1);
    platform::ResetProfileCache();
    testing_fs::faults::Reset();

    ASSERT_TRUE(taken.fired);
    EXPECT_EQ(ReadFile(taken.target), "written meanwhile");
    EXPECT_EQ(ReadFile(left + "/" + c.file), "the user's new file");
    const bool inNewDirectory = std::string(c.file).find('/') != std::string::npos;
    const std::string notice = inNewDirectory ? "Directory " + right + "/fresh could not be created."
                                              : "Did not overwrite file " + taken.target + " (changed during the run).";
    bool reported = false;
    for (const std::string& line : report.lines) reported |= line.find(notice) != std::string::npos;
    EXPECT_TRUE(reported) << notice;

    // Nothing was agreed: the next run meets two different new files and
    // keeps both versions on both sides.
    RunPairInProcess(left, right);
    for (const std::string& side : {left, right}) {
      std::multiset<std::string> contents;
      for (const auto& entry : Fingerprint(side)) {
        const std::string& name = entry.first;
        const size_t slash = name.rfind('/');
        if (name.compare(slash == std::string::npos ? 0 : slash + 1, 3, "new") == 0)
          contents.insert(ReadFile(side + "/" + name));
      }
      EXPECT_EQ(contents, (std::multiset<std::string>{"the user's new file", "written meanwhile"})) << side;
    }
  }
}

// A directory renamed out of its tree keeps the handle the layer holds for
// it. The check tells so, a deletion there refuses, and afterwards nothing
// reaches the moved directory through its old path. A directory in place
// passes, and nothing is counted.
TEST_F(RaceFixture, RaceDirectoryMovedOutOfATreeIsNoticed) {
  struct Case {
    const char* name;
    const char* moved;  // below the left top; "" moves the top itself
    std::function<bool(const std::string& left)> op;
  };
  const Case cases[] = {
      {"check, the directory moved", "a/b",
       [](const std::string& l) { return platform::DirectoryStillInPlace(l + "/a/b"); }},
      {"check, its parent moved", "a", [](const std::string& l) { return platform::DirectoryStillInPlace(l + "/a/b"); }},
      {"check, the top moved", "", [](const std::string& l) { return platform::DirectoryStillInPlace(l); }},
      {"file deletion", "a/b", [](const std::string& l) { return platform::DeleteFile(l + "/a/b/victim"); }},
      {"file deletion, its parent moved", "a",
       [](const std::string& l) { return platform::DeleteFile(l + "/a/b/victim"); }},
      {"file deletion in the top", "", [](const std::string& l) { return platform::DeleteFile(l + "/top"); }},
      {"directory removal", "a/b", [](const std::string& l) { return platform::RemoveDirectory(l + "/a/b/empty"); }},
  };
  for (const Case& c : cases) {
    for (const bool move : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (move ? "" : ", nothing moved"));
      TempDir base;
      const std::string left = base / "left", right = base / "right", outside = base / "outside";
      MakeDirs(left + "/a/b/empty");
      MakeDirs(right);
      MakeDirs(outside);
      WriteFile(left + "/a/b/victim", "victim");
      WriteFile(left + "/top", "top");
      platform::SetTrustedRoots(left, right);
      ASSERT_TRUE(platform::ListDirectory(left + "/a/b").ok);  // its handle is kept
      const uint64_t found = platform::MovedDirectoriesFound();
      if (!move) {
        EXPECT_TRUE(c.op(left));
        EXPECT_EQ(platform::MovedDirectoriesFound(), found);
        platform::ClearTrustedRoots();
        continue;
      }
      const std::string from = c.moved[0] != '\0' ? left + "/" + c.moved : left;
      ASSERT_EQ(rename(from.c_str(), (outside + "/moved").c_str()), 0);
      const auto before = Fingerprint(outside);
      platform::SetLastError(platform::Error());
      EXPECT_FALSE(c.op(left));
      EXPECT_EQ(platform::LastError(), testsupport::SystemError(ESTALE));
      EXPECT_EQ(platform::MovedDirectoriesFound(), found + 1);
      std::string temp;
      EXPECT_FALSE(platform::CreateTempBeside(left + "/a/b/new", temp).IsOpen());
      EXPECT_EQ(Fingerprint(outside), before);
      platform::ClearTrustedRoots();
    }
  }
}

namespace {

struct MoveOut {
  std::string trigger;  // the listing before which the directory goes
  std::string from, to;
  std::map<std::string, std::string> movedAt;  // what it held right after the move
  bool fired = false;
  bool failed = false;
};

void MoveOutHook(testing_fs::faults::Op op, const std::string& path, void* context) {
  auto* m = static_cast<MoveOut*>(context);
  if (m->fired || op != testing_fs::faults::Op::List || path != m->trigger) return;
  m->fired = true;
  m->failed = rename(m->from.c_str(), m->to.c_str()) != 0;
  if (!m->failed) m->movedAt = Fingerprint(m->to);
}

// The report of the last run RunMainInProcess made.
mirrovel::RunReport lastRun;

// The whole run, start-up to exit code, in this process, so that a hook can
// act inside it.
int RunMainInProcess(const std::string& home) {
  const char* saved = std::getenv("MIRROVEL_HOME");
  const std::string savedValue = saved != nullptr ? saved : "";
  setenv("MIRROVEL_HOME", home.c_str(), 1);
  mirrovel::ResetProcessState();
  const int code = mirrovel::MirrovelMain("", lastRun);
  if (saved != nullptr) {
    setenv("MIRROVEL_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("MIRROVEL_HOME");
  }
  platform::ResetProfileCache();
  return code;
}

}  // namespace

// A directory renamed out of its tree, outside both, while the run works in
// it: on the left after the level's listings and before its first change;
// on the right while a subdirectory of it is walked, after a first copy into
// it. Nothing more is copied into it, deleted from it or written in it, not
// even its state file or activity log; the level records nothing, the rest
// of the pair goes on, the run ends with exit code 4, and the next run
// takes the level up (the moved directory is gone from its side).
TEST_F(RaceFixture, RaceDirectoryMovedOutOfItsTreeIsLeftAlone) {
  const struct {
    const char* name;
    bool movedOnLeft;
    const char* trigger;  // below the base directory
  } cases[] = {
      {"left directory, after the level's listings", true, "right/sub"},
      {"right directory, while its subdirectory is walked", false, "left/sub/child"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string left = base / "left", right = base / "right", outside = base / "outside",
                      home = base / "home";
    MakeDirs(left + "/sub/child");
    MakeDirs(right);
    MakeDirs(outside);
    WriteFile(left + "/sub/keep.txt", "keep");
    WriteFile(left + "/sub/gone.txt", "gone");
    WriteFile(left + "/sub/child/c.txt", "c");
    WriteFile(left + "/top.txt", "top");
    WritePairConfig(home, left, right);
    ASSERT_EQ(RunMainInProcess(home), 0);
    ASSERT_EQ(ReadTree(left), ReadTree(right));

    // Work on the other side that would reach the moved directory, in name
    // order around the subdirectory "child", and work elsewhere in the pair.
    const std::string moved = (c.movedOnLeft ? left : right) + "/sub";
    const std::string other = (c.movedOnLeft ? right : left) + "/sub";
    WriteFile(other + "/a-first.txt", "first");
    WriteFile(other + "/new.txt", "new");
    ASSERT_EQ(unlink((other + "/gone.txt").c_str()), 0);
    WriteFile(left + "/zz.txt", "after the level");
    const std::string otherState = ReadFile(other + "/!MIRROVE.INI");

    MoveOut hook;
    hook.trigger = base / c.trigger;
    hook.from = moved;
    hook.to = outside + "/sub";
    testing_fs::faults::SetHook(MoveOutHook, &hook);
    const int code = RunMainInProcess(home);
    testing_fs::faults::Reset();
    ASSERT_TRUE(hook.fired);
    ASSERT_FALSE(hook.failed);

    EXPECT_EQ(code, 4);
    EXPECT_EQ(lastRun.counts.failures, 1u);
    EXPECT_EQ(Fingerprint(hook.to), hook.movedAt);
    EXPECT_EQ(ReadFile(other + "/!MIRROVE.INI"), otherState) << "the level recorded something";
    EXPECT_FALSE(Exists(moved));
    const std::string told = "Directory " + moved + " was moved away during the run";
    int lines = 0;
    for (const std::string& line : lastRun.lines) lines += line.find(told) != std::string::npos;
    EXPECT_EQ(lines, 1) << told;
    EXPECT_EQ(ReadFile(right + "/zz.txt"), "after the level");

    // The next run: the moved directory is gone from its side, what the
    // other side did to it is kept, and both trees agree, for good.
    EXPECT_EQ(RunMainInProcess(home), 0);
    const auto settled = ReadTree(left);
    EXPECT_EQ(ReadTree(right), settled);
    EXPECT_EQ(ReadFile(left + "/sub/new.txt"), "new");
    EXPECT_EQ(ReadFile(left + "/sub/a-first.txt"), "first");
    EXPECT_FALSE(Exists(left + "/sub/gone.txt"));
    EXPECT_EQ(RunMainInProcess(home), 0);
    EXPECT_EQ(lastRun.counts.filesCopied + lastRun.counts.filesDeleted, 0u);
    EXPECT_EQ(ReadTree(left), settled);
    EXPECT_EQ(ReadTree(right), settled);
    EXPECT_EQ(Fingerprint(hook.to), hook.movedAt);
  }
}
