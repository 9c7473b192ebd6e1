// An abort in the middle of a level: the names the walk had not reached yet
// keep the records they had before the run, so the next run carries their
// changes over instead of taking them for agreed.
#include <gtest/gtest.h>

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
  // copy (which is finished); the names after it are not reached.
  const std::string big = Big(32u << 20);
  Put(p.left, "m.bin", big, kT1);
  Put(p.right, "z.txt", "z, edited on the right", kT1);
  Put(p.left, "zz.txt", "zz, left version", kT0 + 3 * 60);
  Put(p.right, "zz.txt", "zz, right version!", kT0 + 5 * 60);
  Remove(p.left, "zzz.txt");
  const RunResult aborted = p.Run({"MIRROVEL_HEADLESS_SCRIPT=abort@400:yes"});
  ASSERT_EQ(aborted.exitCode, 1) << aborted.stderrText;
  EXPECT_EQ(p.lines, std::vector<std::string>{"Copied L/m.bin to R/m.bin."}) << "the abort fell elsewhere";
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
  EXPECT_EQ(CountContaining(p.lines, "Copied R/z.txt to L/z.txt."), 1);
  EXPECT_EQ(CountContaining(p.lines, "Renamed file: L/zz.txt to L/zz~1.txt."), 1);
  EXPECT_EQ(CountContaining(p.lines, "Deleted file: R/zzz.txt."), 1);
  p.ExpectQuietRun();
}

}  // namespace
