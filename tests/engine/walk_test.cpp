#include <gtest/gtest.h>

#include "base/path.h"

using namespace mirrovel;

TEST(WalkPaths, JoinAndCut) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(CutLastComponent("/a/b"), "/a");
  EXPECT_EQ(CutLastComponent("/a"), "/");
  EXPECT_EQ(CutLastComponent(JoinPath("/", "name")), "/");
  EXPECT_EQ(CutLastComponent(JoinPath("/x/y", "name")), "/x/y");
}

// A level's sides and boxes, as the mirrored steps pick them.
TEST(WalkPaths, LevelSidesAndBoxes) {
  // Built whole: GCC 12 at -O3 warns falsely on short strings assigned
  // one by one (-Wmaybe-uninitialized).
  Level level{.leftPath = "/l", .rightPath = "/r", .leftFile = "/l/f", .rightFile = "/r/f"};
  EXPECT_EQ(level.PathOn(Side::Left), "/l");
  EXPECT_EQ(level.PathOn(Side::Right), "/r");
  EXPECT_EQ(level.FileOn(Side::Left), "/l/f");
  EXPECT_EQ(level.FileOn(Side::Right), "/r/f");
  EXPECT_EQ(level.BoxOn(Side::Left), DirectoryBox::Left);
  EXPECT_EQ(level.BoxOn(Side::Right), DirectoryBox::Right);
  EXPECT_EQ(Other(Side::Left), Side::Right);
  EXPECT_EQ(Other(Other(Side::Left)), Side::Left);
  EXPECT_EQ(OtherBox(DirectoryBox::Left), DirectoryBox::Right);
  EXPECT_EQ(OtherBox(OtherBox(DirectoryBox::Right)), DirectoryBox::Right);
  level.PathOn(Side::Right) = "/r2";
  EXPECT_EQ(level.rightPath, "/r2");
  EXPECT_EQ(level.leftPath, "/l");
}
