// Copying and deleting single files through the real program: the System
// and ReadOnly rules with and without option A, where each notice goes, and
// failures (injected into the file-system layer) that must leave the old
// target as it was, record nothing, and be made good by the next run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "engine/sync_pair.h"
#include "fileops/fileops.h"
#include "support/sync_context.h"
#include "support/system_error.h"

using namespace synctest;
using namespace testsupport;

namespace {

const int64_t kT1 = kT0 + 7 * 60;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The synchronised start of every case.
void SeedBase(const Pair& p) {
  Put(p.left, "f.txt", "old f");
  Put(p.left, "other.txt", "o");
  Put(p.left, "payload.bin", "old payload");
  Put(p.left, "d/in.txt", "inside");
}

void Sync(Pair& p, const std::function<void(const Pair&)>& seed) {
  SeedBase(p);
  if (seed) seed(p);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  ASSERT_EQ(p.LeftTree(), p.RightTree());
}

bool XattrsWork(const std::string& dir) {
  Put(dir, ".xattr-probe", "x");
  const bool ok = SetDosAttrib(dir + "/.xattr-probe", "0x4");
  Remove(dir, ".xattr-probe");
  return ok;
}

void MakeReadOnly(const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0444), 0) << path; }

// ---------------------------------------------------------------------------
// The protection rules. A refused operation is a notice in the run report
// only (no activity log), and since nothing was agreed the next run meets it
// again; an operation that was carried out leaves a quiet next run.

struct RuleCase {
  const char* name;
  const char* options;
  std::function<void(const Pair&)> change;
  std::vector<std::string> log;  // the run's global log lines, exactly
  bool refused;                  // the next run repeats the notice
  std::function<void(const Pair&)> check;
  std::function<void(const Pair&)> seed = nullptr;
};
std::ostream& operator<<(std::ostream& os, const RuleCase& c) { return os << c.name; }

const RuleCase kRuleCases[] = {
    {"CopyRefusesSystemSource", ", S",
     [](const Pair& p) {
       Put(p.left, "sys.dat", "system", kT1);
       SetDosAttrib(p.L("sys.dat"), "0x4");
     },
     {"Did not copy file L/sys.dat (was System)."}, true,
     [](const Pair& p) { EXPECT_FALSE(Exists(p.R("sys.dat"))); }},
    {"CopyWithOptionACopiesSystemSourceWithArchive", ", S, A",
     [](const Pair& p) {
       Put(p.left, "sys.dat", "system", kT1);
       SetDosAttrib(p.L("sys.dat"), "0x4");
     },
     {"Copied L/sys.dat to R/sys.dat."}, false,
     [](const Pair& p) {
       EXPECT_EQ(ReadFile(p.R("sys.dat")), "system");
       EXPECT_EQ(DosAttrib(p.R("sys.dat")), "0x24");
     }},
    {"CopyRefusesReadOnlyTarget", ", S",
     [](const Pair& p) {
       MakeReadOnly(p.R("f.txt"));
       Put(p.left, "f.txt", "new f!", kT1);
     },
     {"Did not overwrite file R/f.txt (was ReadOnly)."}, true,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("f.txt")), "old f"); }},
    {"CopyWithOptionAReplacesReadOnlyTarget", ", S, A",
     [](const Pair& p) {
       MakeReadOnly(p.R("f.txt"));
       Put(p.left, "f.txt", "new f!", kT1);
     },
     {"Copied L/f.txt to R/f.txt."}, false,
     [](const Pair& p) {
       EXPECT_EQ(ReadFile(p.R("f.txt")), "new f!");
       EXPECT_EQ(Mode(p.R("f.txt")), Mode(p.L("f.txt")));  // read-only again only when the source is
       EXPECT_NE(Mode(p.R("f.txt")) & 0200, 0);
     }},
    {"SystemSourceOverReadOnlyTargetGivesOnlyTheSystemNotice", ", S",
     [](const Pair& p) {
       MakeReadOnly(p.R("f.txt"));
       Put(p.left, "f.txt", "new f!", kT1);
       SetDosAttrib(p.L("f.txt"), "0x4");
     },
     {"Did not copy file L/f.txt (was System)."}, true,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("f.txt")), "old f"); }},
    {"ReadOnlySourceIsCopiedAndStaysReadOnly", ", S",
     [](const Pair& p) {
       Put(p.left, "ro.txt", "read only", kT1);
       MakeReadOnly(p.L("ro.txt"));
     },
     {"Copied L/ro.txt to R/ro.txt."}, false,
     [](const Pair& p) {
       EXPECT_EQ(ReadFile(p.R("ro.txt")), "read only");
       EXPECT_EQ(Mode(p.R("ro.txt")), 0444);
     }},
    {"CopyOntoAReadOnlyCopyIsRefused", ", S",
     [](const Pair& p) {
       chmod(p.L("ro.txt").c_str(), 0644);
       Put(p.left, "ro.txt", "read only, edited", kT1);
       MakeReadOnly(p.L("ro.txt"));
     },
     {"Did not overwrite file R/ro.txt (was ReadOnly)."}, true,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("ro.txt")), "read only"); },
     [](const Pair& p) {
       Put(p.left, "ro.txt", "read only");
       MakeReadOnly(p.L("ro.txt"));
     }},
    {"EmptySourceIsCopied", ", S", [](const Pair& p) { Put(p.left, "empty", "", kT1); },
     {"Copied L/empty to R/empty."}, false,
     [](const Pair& p) {
       EXPECT_TRUE(Exists(p.R("empty")));
       EXPECT_EQ(ReadFile(p.R("empty")), "");
       EXPECT_EQ(GetMtime(p.R("empty")), kT1);
     }},
    {"TwoBlockSourceIsCopiedWhole", ", S", [](const Pair& p) { Put(p.left, "payload.bin", Pattern(131070), kT1); },
     {"Copied L/payload.bin to R/payload.bin."}, false,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("payload.bin")), Pattern(131070)); }},

    {"DeleteRefusesSystemFile", ", S",
     [](const Pair& p) {
       SetDosAttrib(p.R("f.txt"), "0x4");
       Remove(p.left, "f.txt");
     },
     {"Did not delete file R/f.txt (was System)."}, true,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("f.txt")), "old f"); }},
    {"DeleteOfSystemAndReadOnlyGivesOnlyTheSystemNotice", ", S",
     [](const Pair& p) {
       SetDosAttrib(p.R("f.txt"), "0x4");
       MakeReadOnly(p.R("f.txt"));
       Remove(p.left, "f.txt");
     },
     {"Did not delete file R/f.txt (was System)."}, true,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("f.txt")), "old f"); }},
    {"DeleteRefusesReadOnlyFile", ", S",
     [](const Pair& p) {
       MakeReadOnly(p.R("f.txt"));
       Remove(p.left, "f.txt");
     },
     {"Did not delete file R/f.txt (was ReadOnly)."}, true,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("f.txt")), "old f"); }},
    {"DeleteRefusesReadOnlyFileOnTheLeft", ", S",
     [](const Pair& p) {
       MakeReadOnly(p.L("f.txt"));
       Remove(p.right, "f.txt");
     },
     {"Did not delete file L/f.txt (was ReadOnly)."}, true,
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.L("f.txt")), "old f"); }},
    {"DeleteHiddenFileWithoutNotice", ", S",
     [](const Pair& p) {
       SetDosAttrib(p.R("f.txt"), "0x2");
       Remove(p.left, "f.txt");
     },
     {"Deleted file: R/f.txt."}, false, [](const Pair& p) { EXPECT_FALSE(Exists(p.R("f.txt"))); }},
    {"DeleteWithOptionAIgnoresSystemAndReadOnly", ", S, A",
     [](const Pair& p) {
       SetDosAttrib(p.R("f.txt"), "0x4");
       MakeReadOnly(p.R("f.txt"));
       MakeReadOnly(p.R("other.txt"));
       Remove(p.left, "f.txt");
       Remove(p.left, "other.txt");
     },
     {"Deleted file: R/f.txt.", "Deleted file: R/other.txt."}, false,
     [](const Pair& p) {
       EXPECT_FALSE(Exists(p.R("f.txt")));
       EXPECT_FALSE(Exists(p.R("other.txt")));
     }},
};

class FileOpsRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FileOpsRules, Case) {
  const RuleCase& c = GetParam();
  Pair p(c.options);
  if (!XattrsWork(p.tmp.path())) GTEST_SKIP() << "no user extended attributes here (set TMPDIR elsewhere)";
  Sync(p, c.seed);

  c.change(p);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(p.lines, c.log);
  c.check(p);
  // Notices and actions belong to the run report alone.
  for (const std::string& dir : {p.left, p.right}) {
    EXPECT_TRUE(ReadLines(dir + "/!MIRROVE.LOG").empty()) << dir;
  }
  EXPECT_TRUE(TempFilesUnder(p.right).empty());
  EXPECT_TRUE(TempFilesUnder(p.left).empty());

  if (c.refused) {
    const Tree left = p.LeftTree(), right = p.RightTree();
    ASSERT_EQ(p.Run().exitCode, 0);
    EXPECT_EQ(p.lines, c.log) << "a refused operation is tried again";
    EXPECT_EQ(p.LeftTree(), left);
    EXPECT_EQ(p.RightTree(), right);
    c.check(p);
  } else {
    EXPECT_EQ(p.LeftTree(), p.RightTree());
    p.ExpectQuietRun();
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, FileOpsRules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures. The failing run tells of the failure in the global log and in
// the activity logs of both directories of the level; the target is left as
// it was (no half-written file, no temporary file); nothing is recorded as
// agreed, so the next run, without the fault, does the work.

struct FaultCase {
  const char* name;
  std::function<void(const Pair&)> change;
  std::string faults;                     // MIRROVEL_FAULTS
  std::vector<std::string> failingLog;    // the failing run's global log lines, exactly
  std::string level;                      // the level whose activity logs tell the failure
                                          // ("left|right" when the two differ)
  std::vector<std::string> failures;      // lines that must stand in both activity logs
  std::function<void(const Pair&)> check;  // after the failing run
  std::vector<std::string> recoveryLog;   // the next run's global log lines, exactly
};
std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

void KeepsOldPayload(const Pair& p) {
  EXPECT_EQ(ReadFile(p.R("payload.bin")), "old payload");
  EXPECT_EQ(GetMtime(p.R("payload.bin")), kT0);
}

void NewPayload(const Pair& p) { Put(p.left, "payload.bin", Pattern(150000), kT1); }

const FaultCase kFaultCases[] = {
    {"DiskFullOnFirstBlock", NewPayload, "write:1:0:ENOSPC@payload",
     {"Failure on writing to file R/payload.bin."}, "", {"Failure on writing to file R/payload.bin."},
     KeepsOldPayload, {"Copied L/payload.bin to R/payload.bin."}},
    {"DiskFullOnSecondBlock", NewPayload, "write:2:1:ENOSPC@payload",
     {"Failure on writing to file R/payload.bin."}, "", {"Failure on writing to file R/payload.bin."},
     KeepsOldPayload, {"Copied L/payload.bin to R/payload.bin."}},
    {"TargetCannotBeCreated", NewPayload, "create:1:0@payload",
     {"File R/payload.bin could not be copied to."}, "", {"File R/payload.bin could not be copied to."},
     KeepsOldPayload, {"Copied L/payload.bin to R/payload.bin."}},
    {"TargetCannotBeReplaced", NewPayload, "rename:1:0@payload",
     {"File R/payload.bin could not be copied to."}, "", {"File R/payload.bin could not be copied to."},
     KeepsOldPayload, {"Copied L/payload.bin to R/payload.bin."}},
    {"SourceCannotBeOpened", NewPayload, "open:1:0@payload",
     {"File L/payload.bin could not be copied."}, "", {"File L/payload.bin could not be copied."},
     KeepsOldPayload, {"Copied L/payload.bin to R/payload.bin."}},
    {"NewFileCopyFails", [](const Pair& p) { Put(p.right, "fresh.bin", Pattern(1000), kT1); },
     "write:1:0:ENOSPC@fresh",
     {"Failure on writing to file L/fresh.bin."}, "", {"Failure on writing to file L/fresh.bin."},
     [](const Pair& p) {
       EXPECT_FALSE(Exists(p.L("fresh.bin")));
       EXPECT_EQ(ReadFile(p.R("fresh.bin")), Pattern(1000));
     },
     {"Copied R/fresh.bin to L/fresh.bin."}},
    {"DeletionFails", [](const Pair& p) { Remove(p.left, "f.txt"); }, "delete:1:0@f.txt",
     {"File R/f.txt could not be deleted."}, "", {"File R/f.txt could not be deleted."},
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("f.txt")), "old f"); },
     {"Deleted file: R/f.txt."}},
    // Inside a whole-tree copy only what arrived is recorded: a file or a
    // directory that did not must never read as deleted on the next run.
    {"CopyFailsInsideTreeCopy",
     [](const Pair& p) {
       Put(p.left, "nd/alpha", "a", kT1);
       Put(p.left, "nd/bravo", "b", kT1);
     },
     "write:1:0:ENOSPC@/.bravo",
     {"Created directory: R/nd.", "Copied L/nd/alpha to R/nd/alpha.", "Failure on writing to file R/nd/bravo."},
     "nd", {"Failure on writing to file R/nd/bravo."},
     [](const Pair& p) {
       EXPECT_FALSE(Exists(p.R("nd/bravo")));
       EXPECT_EQ(ReadFile(p.L("nd/bravo")), "b");
     },
     {"Copied L/nd/bravo to R/nd/bravo."}},
    {"DirectoryCreationFailsInsideTreeCopy", [](const Pair& p) { Put(p.left, "nd/subdir/x", "x", kT1); },
     "mkdir:1:0@/nd/subdir",
     {"Created directory: R/nd.", "Directory R/nd/subdir could not be created."}, "nd/subdir|nd",
     {"Directory R/nd/subdir could not be created."},
     [](const Pair& p) {
       EXPECT_FALSE(Exists(p.R("nd/subdir")));
       EXPECT_EQ(ReadFile(p.L("nd/subdir/x")), "x");
     },
     {"Created directory: R/nd/subdir.", "Copied L/nd/subdir/x to R/nd/subdir/x."}},
    // A directory that cannot be listed is no empty directory: nothing in
    // it is deleted or recorded.
    {"UnreadableDirectoryOnTheRight", [](const Pair& p) { Remove(p.left, "d/in.txt"); }, "list:1:0@right/d",
     {"Directory R/d could not be read."}, "d", {"Directory R/d could not be read."},
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.R("d/in.txt")), "inside"); },
     {"Deleted file: R/d/in.txt."}},
    {"UnreadableDirectoryOnTheLeftDeletesNothing", [](const Pair&) {}, "list:1:0@left/d",
     {"Directory L/d could not be read."}, "d", {"Directory L/d could not be read."},
     [](const Pair& p) {
       EXPECT_EQ(ReadFile(p.L("d/in.txt")), "inside");
       EXPECT_EQ(ReadFile(p.R("d/in.txt")), "inside");
     },
     {}},
    {"UnreadableDirectoryOnTheLeftCopiesNothing", [](const Pair& p) { Remove(p.right, "d/in.txt"); },
     "list:1:0@left/d",
     {"Directory L/d could not be read."}, "d", {"Directory L/d could not be read."},
     [](const Pair& p) { EXPECT_EQ(ReadFile(p.L("d/in.txt")), "inside"); },
     {"Deleted file: L/d/in.txt."}},
    // Both renames of a conflict fail: nothing moves, and the next run meets
    // the same conflict. The free name holds nothing, so no deletion is
    // tried between the two attempts.
    {"ConflictRenameFails",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left version", kT0 + 3 * 60);
       Put(p.right, "f.txt", "right version!", kT0 + 5 * 60);
     },
     "rename:1:0@f.txt",
     {"Could not rename L/f.txt to L/f~1.txt."}, "",
     {"Could not rename L/f.txt to L/f~1.txt."},
     [](const Pair& p) {
       EXPECT_EQ(ReadFile(p.L("f.txt")), "left version");
       EXPECT_EQ(ReadFile(p.R("f.txt")), "right version!");
       EXPECT_FALSE(Exists(p.L("f~1.txt")));
       EXPECT_FALSE(Exists(p.R("f~1.txt")));
     },
     {"Renamed file: L/f.txt to L/f~1.txt.", "Copied R/f.txt to L/f.txt.", "Copied L/f~1.txt to R/f~1.txt."}},
    // The loser was renamed but the winner's copy failed: the shared name
    // is missing on the loser's side, and the next run brings it over.
    {"ConflictWinnerCopyFails",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left version", kT0 + 3 * 60);
       Put(p.right, "f.txt", "right version!", kT0 + 5 * 60);
     },
     "write:1:0:ENOSPC@left/.f.txt",
     {"Renamed file: L/f.txt to L/f~1.txt.", "Failure on writing to file L/f.txt.",
      "Copied L/f~1.txt to R/f~1.txt."},
     "", {"Failure on writing to file L/f.txt."},
     [](const Pair& p) {
       EXPECT_FALSE(Exists(p.L("f.txt")));
       EXPECT_EQ(ReadFile(p.L("f~1.txt")), "left version");
       EXPECT_EQ(ReadFile(p.R("f~1.txt")), "left version");
       EXPECT_EQ(ReadFile(p.R("f.txt")), "right version!");
     },
     {"Copied R/f.txt to L/f.txt."}},
};

class FileOpsFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FileOpsFaults, Case) {
  const FaultCase& c = GetParam();
  Pair p;
  Sync(p, nullptr);

  c.change(p);
  // A run that logged a failure says so in its exit code.
  ASSERT_EQ(p.Run({"MIRROVEL_FAULTS=" + c.faults}).exitCode, c.failures.empty() ? 0 : 4) << p.last.stderrText;
  EXPECT_EQ(p.lines, c.failingLog);
  const size_t bar = c.level.find('|');
  const std::string leftRel = c.level.substr(0, bar);
  const std::string rightRel = bar == std::string::npos ? leftRel : c.level.substr(bar + 1);
  const std::string leftLevel = leftRel.empty() ? p.left : p.L(leftRel);
  const std::string rightLevel = rightRel.empty() ? p.right : p.R(rightRel);
  for (const std::string& dir : {leftLevel, rightLevel}) {
    const std::vector<std::string> activity = p.ActivityLog(dir);
    EXPECT_EQ(activity, c.failures) << "activity log of " << dir;
  }
  c.check(p);
  EXPECT_TRUE(TempFilesUnder(p.left).empty());
  EXPECT_TRUE(TempFilesUnder(p.right).empty());

  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(p.lines, c.recoveryLog) << "the run after the failure";
  const Tree left = p.LeftTree();
  EXPECT_EQ(left, p.RightTree()) << Describe(left);
  p.ExpectQuietRun();
}

INSTANTIATE_TEST_SUITE_P(Injected, FileOpsFaults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

// ---------------------------------------------------------------------------
// The byte comparison of two files, which tells a file that cannot be read
// from one that differs.

namespace {

TEST(FileOpsCompare, SameDifferentOrUnreadable) {
  TempDir tmp;
  const std::string big = Pattern(200000);
  std::string bigLate = big;
  bigLate[150000] ^= 1;  // past the first block
  const std::map<std::string, std::string> files = {
      {"a", "abc"}, {"b", "abc"}, {"c", "abd"}, {"d", "abcd"}, {"e", ""}, {"f", ""},
      {"big1", big}, {"big2", big}, {"big3", bigLate}, {"big4", big + "x"},
  };
  for (const auto& [name, content] : files) WriteFile(tmp / name, content);
  struct Row {
    const char* a;
    const char* b;
    mirrovel::ContentMatch match;
    const char* failed;  // the file named on failure
  };
  using M = mirrovel::ContentMatch;
  const Row rows[] = {
      {"a", "b", M::Same, ""},           {"a", "c", M::Different, ""},     {"a", "d", M::Different, ""},
      {"d", "a", M::Different, ""},      {"e", "f", M::Same, ""},          {"e", "a", M::Different, ""},
      {"a", "e", M::Different, ""},      {"big1", "big2", M::Same, ""},    {"big1", "big3", M::Different, ""},
      {"big1", "big4", M::Different, ""}, {"big4", "big1", M::Different, ""},
      {"a", "missing", M::Unreadable, "missing"}, {"missing", "a", M::Unreadable, "missing"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " against " + r.b);
    testsupport::TestContext test;
    const mirrovel::ContentComparison got = mirrovel::CompareFileContents(test.ctx, tmp / r.a, tmp / r.b);
    EXPECT_EQ(int(got.match), int(r.match));
    EXPECT_EQ(mirrovel::FilesHaveSameContent(test.ctx, tmp / r.a, tmp / r.b), r.match == M::Same);
    if (r.match == M::Unreadable) {
      EXPECT_EQ(got.failedPath, tmp / r.failed);
      EXPECT_EQ(got.error, testsupport::SystemError(ENOENT));
    }
  }
}

}  // namespace
