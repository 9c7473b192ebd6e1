// An abort in the middle of a level: the names the walk had not reached yet
// keep the records they had before the run, so the next run carries their
// changes over instead of taking them for agreed.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

const int64_t kT1 = kT0 + 7 * 60;

std::string Big(size_t n) {
  std::string s(n, 'm');
  for (size_t i = 0; i < n; i += 4093) s[i] = static_cast<char>('a' + (i / 4093) % 26);
  return s;
}

TEST(EngineAbort, NamesNotReachedBeforeAnAbortAreCarriedOverByTheNextRun) {
  Pair p;
  Put(p.left, "a.txt", "a");
  Put(p.left, "m.bin", "small");
  Put(p.left, "z.txt", "z");
  Put(p.left, "zz.txt", "zz");
  Put(p.left, "zzz.txt", "zzz");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  // m.bin comes early in the walk and takes two pumps per 64 KiB block, so
  // an abort requested a few hundred pumps into the run falls inside its
  // copy, which is abandoned there; the names after it are not reached.
  // The kernel is kept from copying it in a few large chunks, which would
  // take a few pumps only.
  const std::string big = Big(32u << 20);
  Put(p.left, "m.bin", big, kT1);
  Put(p.right, "z.txt", "z, edited on the right", kT1);
  Put(p.left, "zz.txt", "zz, left version", kT0 + 3 * 60);
  Put(p.right, "zz.txt", "zz, right version!", kT0 + 5 * 60);
  Remove(p.left, "zzz.txt");
  const RunResult aborted = p.Run({"MIRROVEL_HEADLESS_SCRIPT=abort@400:yes", "MIRROVEL_FAULTS=copyrange:1:0:EXDEV"});
  ASSERT_EQ(aborted.exitCode, 1) << aborted.stderrText;
  EXPECT_EQ(p.lines, std::vector<std::string>{"Did not copy file L/m.bin (the run was aborted)."})
      << "the abort fell elsewhere";
  EXPECT_EQ(ReadFile(p.R("m.bin")), "small");
  EXPECT_EQ(GetMtime(p.R("m.bin")), kT0);
  EXPECT_TRUE(TempFilesUnder(p.right).empty());
  EXPECT_EQ(ReadFile(p.L("z.txt")), "z");
  EXPECT_TRUE(Exists(p.R("zzz.txt")));

  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  const Tree expected = {{"a.txt", "a"},
                         {"m.bin", big},
                         {"z.txt", "z, edited on the right"},
                         {"zz.txt", "zz, right version!"},
                         {"zz~1.txt", "zz, left version"}};
  EXPECT_TRUE(p.LeftTree() == expected);
  EXPECT_TRUE(p.RightTree() == expected);
  EXPECT_EQ(CountContaining(p.lines, "Copied L/m.bin to R/m.bin."), 1);
  EXPECT_EQ(CountContaining(p.lines, "Copied R/z.txt to L/z.txt."), 1);
  EXPECT_EQ(CountContaining(p.lines, "Renamed file: L/zz.txt to L/zz~1.txt."), 1);
  EXPECT_EQ(CountContaining(p.lines, "Deleted file: R/zzz.txt."), 1);
  p.ExpectQuietRun();
}

}  // namespace

namespace {
// Entries below `root` (hidden ones too) whose name is a temporary one.
std::vector<std::string> TempNamesIn(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.find(".mvtmp-") != std::string::npos) out.push_back(e.path().lexically_relative(root).string());
  }
  return out;
}
}  // namespace

// A run killed while it filled a new directory under its hidden name leaves
// that directory behind. The next run removes it, whatever it holds, copies
// the tree again under its own name, and leaves other hidden entries alone.
TEST(EngineAbort, AHiddenCopyLeftByAKilledRunIsRemovedByTheNextOne) {
  Pair p;
  Put(p.left, "docs/a.txt", "a");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  Put(p.left, "new/x.txt", "whole x");
  Put(p.left, "new/sub/y.txt", "whole y");
  Put(p.left, "docs/deep/z.txt", "whole z");
  // What the killed run left: part of each copy, state files and all.
  Put(p.right, ".new.mvtmp-0123456789ab/x.txt", "whole x");
  Put(p.right, ".new.mvtmp-0123456789ab/sub/y.txt", "half");
  Put(p.right, ".new.mvtmp-0123456789ab/!MIRROVE.INI", "[General]\nID=1\n");
  Put(p.right, "docs/.deep.mvtmp-00000000abcd/z.txt", "wh");
  Put(p.right, ".config/keep.txt", "the user's own hidden file");
  Put(p.right, ".new.mvtmp-notours/keep.txt", "not one of ours either");

  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  EXPECT_EQ(TempNamesIn(p.right), std::vector<std::string>{".new.mvtmp-notours"});
  EXPECT_EQ(ReadFile(p.R("new/x.txt")), "whole x");
  EXPECT_EQ(ReadFile(p.R("new/sub/y.txt")), "whole y");
  EXPECT_EQ(ReadFile(p.R("docs/deep/z.txt")), "whole z");
  EXPECT_EQ(ReadFile(p.R(".config/keep.txt")), "the user's own hidden file");
  EXPECT_EQ(ReadFile(p.R(".new.mvtmp-notours/keep.txt")), "not one of ours either");
  EXPECT_FALSE(Exists(p.L(".config"))) << "hidden entries are not synchronised";
  EXPECT_TRUE(TempNamesIn(p.left).empty());
  EXPECT_EQ(p.LeftTree(), p.RightTree());
  EXPECT_TRUE(p.ExpectQuietRun());
}
