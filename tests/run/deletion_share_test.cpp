// MaxDeletePercent through the real executable: a run whose plan would
// delete more than the share of the files a side has recorded leaves the
// pair alone headless (exit code 4, told in both activity logs and on
// standard error, asked again next time); --force and a share within the
// limit go ahead. The case is a side whose subdirectories went while its
// top files and state file stayed, which the emptied-side guard does not
// see.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

constexpr int kTopFiles = 3;
constexpr int kDirs = 3;
constexpr int kFilesPerDir = 13;  // 39 of the 42 files go: 92.9 %

// "f3.txt" from "f", 3 and ".txt".
std::string Numbered(const std::string& stem, int n, const std::string& tail = "") {
  return stem + std::to_string(n) + tail;
}

// A synchronised pair, then the right side's subdirectories removed.
void LoseTheSubdirectories(Pair& p) {
  for (int i = 0; i < kTopFiles; ++i) Put(p.left, Numbered("top", i, ".txt"), "top");
  for (int d = 0; d < kDirs; ++d)
    for (int i = 0; i < kFilesPerDir; ++i)
      Put(p.left, Numbered("d", d) + Numbered("/f", i, ".txt"), Numbered("file ", i));
  Dir(p.right, "");
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  for (int d = 0; d < kDirs; ++d) Remove(p.right, Numbered("d", d));
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

struct ShareCase {
  const char* name;
  std::string percent;  // MaxDeletePercent, empty for none
  std::vector<std::string> args;
  bool heldBack;
};

const ShareCase kShareCases[] = {
    {"HalfIsExceeded", "50", {}, true},
    {"JustBelowTheShareIsExceeded", "92", {}, true},
    {"TheShareItselfIsAllowed", "93", {}, false},
    {"OffByDefault", "", {}, false},
    {"ZeroIsOff", "0", {}, false},
    {"ForceGoesAhead", "50", {"--force"}, false},
    {"ShortForceGoesAhead", "1", {"-f"}, false},
};

class DeletionShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(DeletionShare, APlanThatDeletesTooMuchIsHeldBack) {
  const ShareCase& c = GetParam();
  Pair p(", S", c.percent.empty() ? "" : "MaxDeletePercent=" + c.percent + "\n");
  LoseTheSubdirectories(p);
  const Tree leftBefore = p.LeftTree();
  const std::string leftState = ReadFile(p.L("!MIRROVE.INI"));
  const std::string rightState = ReadFile(p.R("!MIRROVE.INI"));
  const std::string line =
      "Left the pair L and R alone: its run would delete 39 of the 42 files recorded in L, more than "
      "MaxDeletePercent=" + c.percent + " allows. Run with --force, or answer Yes on the screen, to delete them.";
  const int runs = c.heldBack ? 2 : 1;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = p.Run({}, c.args);
    if (!c.heldBack) {
      EXPECT_EQ(r.exitCode, 0) << r.stderrText;
      EXPECT_EQ(p.LeftTree(), p.RightTree());
      EXPECT_EQ(p.LeftTree().size(), static_cast<size_t>(kTopFiles));
      EXPECT_EQ(CountContaining(p.lines, "Deleted file: L/"), kDirs * kFilesPerDir);
      continue;
    }
    EXPECT_EQ(r.exitCode, 4) << r.stderrText;
    EXPECT_NE(p.Normalize(r.stderrText).find(line), std::string::npos) << r.stderrText;
    EXPECT_TRUE(HasLine(p.lines, line)) << p.Normalize(r.stderrText);
    EXPECT_EQ(p.ActionLines(), std::vector<std::string>{});
    EXPECT_EQ(p.LeftTree(), leftBefore);
    EXPECT_EQ(ReadFile(p.L("!MIRROVE.INI")), leftState);
    EXPECT_EQ(ReadFile(p.R("!MIRROVE.INI")), rightState);
    for (const std::string& dir : {p.left, p.right})
      EXPECT_EQ(CountContaining(p.ActivityLog(dir), line), run) << dir;
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, DeletionShare, ::testing::ValuesIn(kShareCases),
                         [](const ::testing::TestParamInfo<ShareCase>& info) { return info.param.name; });

// A dry run plans the holding back as the run does it, and with --force
// the deletions.
TEST(DeletionShare, TheDryRunPlansWhatTheRunDoes) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    Pair p(", S", "MaxDeletePercent=50\n");
    LoseTheSubdirectories(p);
    const std::vector<std::string> args = force ? std::vector<std::string>{"-f"} : std::vector<std::string>{};
    ASSERT_TRUE(p.ExpectPlanIsTheRun(force ? "forced" : "held back", args));
    EXPECT_EQ(p.last.exitCode, force ? 0 : 4);
    EXPECT_EQ(CountContaining(p.lines, "Deleted file: "), force ? kDirs * kFilesPerDir : 0);
  }
}

// The share counts each side on its own: deletions on the left weigh
// against what the left recorded, whichever side lost its files.
TEST(DeletionShare, EachSideIsWeighedOnItsOwn) {
  Pair p(", S", "MaxDeletePercent=50\n");
  for (int i = 0; i < 10; ++i) Put(p.left, Numbered("l", i, ".txt"), "x");
  Dir(p.right, "");
  ASSERT_EQ(p.Run().exitCode, 0);
  // Four of ten go on each side: 40 % each, 80 % of one side's count.
  for (int i = 0; i < 4; ++i) Remove(p.left, Numbered("l", i, ".txt"));
  for (int i = 4; i < 8; ++i) Remove(p.right, Numbered("l", i, ".txt"));
  const RunResult r = p.Run();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(CountContaining(p.lines, "Deleted file: "), 8);
  EXPECT_EQ(p.LeftTree().size(), 2u);
  EXPECT_EQ(p.LeftTree(), p.RightTree());
}

// `path` (absolute) written relative to the current directory, up to "/"
// and down again.
std::string FromHere(const std::string& path) {
  char buffer[PATH_MAX];
  const std::string here = getcwd(buffer, sizeof buffer) ? buffer : "/";
  std::string up;
  for (char c : here)
    if (c == '/') up += "../";
  return up + path.substr(1);
}

// The plan enters the pair's directories; the run that follows resolves
// relative names where it would have without a plan.
TEST(DeletionShare, RelativeNamesResolveAsWithoutThePlan) {
  TempDir t;
  const std::string home = t / "home", left = t / "left", right = t / "right";
  MakeDirs(home);
  Put(left, "a.txt", "a");
  Put(left, "b.txt", "b");
  WriteConfig(home, "[General]\nMaxDeletePercent=50\n[default]\n" + FromHere(left) + "=" + FromHere(right) + "\n");
  RunResult r = RunMirrovel(home);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  ASSERT_EQ(ReadFile(right + "/a.txt"), "a");
  WriteFile(left + "/c.txt", "c");
  ASSERT_TRUE(RemoveTree(right + "/a.txt"));
  r = RunMirrovel(home);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(ReadFile(right + "/c.txt"), "c");
  EXPECT_FALSE(Exists(left + "/a.txt"));
}

}  // namespace
