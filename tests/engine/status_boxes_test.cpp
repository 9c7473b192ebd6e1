// Which status box shows which directory while a pair runs: each box shows
// its own side's directories (or nothing), however the work turns the sides
// around: a pair whose left top is missing, a tree copied from right to
// left, a tree removed on the left.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/progress.h"
#include "engine/pair_job.h"
#include "log/log.h"
#include "platform/fs.h"
#include "store/profile.h"
#include "run/mirrovel_main.h"
#include "support/fixture.h"
#include "support/in_process.h"

using namespace testsupport;

namespace {

class RecordingProgress : public mirrovel::NullProgress {
 public:
  void ShowDirectory(mirrovel::DirectoryBox box, const std::string& path) override { shown.emplace_back(box, path); }
  bool Showed(mirrovel::DirectoryBox box, const std::string& path) const {
    for (const auto& s : shown)
      if (s.first == box && s.second == path) return true;
    return false;
  }
  std::vector<std::pair<mirrovel::DirectoryBox, std::string>> shown;
};

bool Within(const std::string& path, const std::string& top) {
  return path == top || path.rfind(top + "/", 0) == 0;
}

class StatusBoxes : public ::testing::Test {
 protected:
  void SetUp() override {
    left = base / "left";
    right = base / "right";
  }
  void TearDown() override {
    platform::ClearTrustedRoots();
    platform::ResetProfileCache();
    mirrovel::ResetProcessState();
  }
  int Run(RecordingProgress& progress) {
    mirrovel::RunReport report;
    return RunPairInProcess(left, right, progress, report);
  }
  // Every box showed its own side or nothing.
  void ExpectEachBoxOnItsSide(const RecordingProgress& progress) const {
    ASSERT_FALSE(progress.shown.empty());
    for (const auto& [box, path] : progress.shown) {
      if (path.empty()) continue;
      const std::string& own = box == mirrovel::DirectoryBox::Left ? left : right;
      EXPECT_TRUE(Within(path, own)) << (box == mirrovel::DirectoryBox::Left ? "left" : "right") << " box: " << path;
    }
  }

  TempDir base;
  std::string left, right;
};

TEST_F(StatusBoxes, MissingLeftTopIsMadeFromTheRightWithEachBoxOnItsSide) {
  MakeDirs(right + "/sub/deeper");
  WriteFile(right + "/sub/deeper/f.txt", "f");
  WriteFile(right + "/top.txt", "t");
  RecordingProgress progress;
  ASSERT_EQ(Run(progress), 1);
  EXPECT_EQ(ReadTree(left), ReadTree(right));
  ExpectEachBoxOnItsSide(progress);
  EXPECT_TRUE(progress.Showed(mirrovel::DirectoryBox::Left, left + "/sub/deeper"));
  EXPECT_TRUE(progress.Showed(mirrovel::DirectoryBox::Right, right + "/sub/deeper"));
}

TEST_F(StatusBoxes, TreeCopiedToTheLeftAndTreeRemovedOnTheLeftShowOnTheirSides) {
  MakeDirs(left + "/old/inner");
  WriteFile(left + "/old/inner/o.txt", "o");
  WriteFile(left + "/keep.txt", "kept");  // the removal then empties no side
  MakeDirs(right);
  RecordingProgress first;
  ASSERT_EQ(Run(first), 1);
  ASSERT_EQ(ReadTree(left), ReadTree(right));

  ASSERT_TRUE(RemoveTree(right + "/old"));
  MakeDirs(right + "/new/inner");
  WriteFile(right + "/new/inner/n.txt", "n");
  RecordingProgress second;
  ASSERT_EQ(Run(second), 1);
  EXPECT_FALSE(Exists(left + "/old")) << "the tree deleted on the right stays on the left";
  EXPECT_EQ(ReadFile(left + "/new/inner/n.txt"), "n");
  ExpectEachBoxOnItsSide(second);
  // The removal shows the tree in the left box and empties the right one.
  EXPECT_TRUE(second.Showed(mirrovel::DirectoryBox::Left, left + "/old/inner"));
  EXPECT_TRUE(second.Showed(mirrovel::DirectoryBox::Right, ""));
  // The copy shows its source on the right, its destination on the left.
  EXPECT_TRUE(second.Showed(mirrovel::DirectoryBox::Right, right + "/new/inner"));
  EXPECT_TRUE(second.Showed(mirrovel::DirectoryBox::Left, left + "/new/inner"));
}

}  // namespace
