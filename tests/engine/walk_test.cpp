#include <gtest/gtest.h>

#include "engine/walk.h"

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

TEST(WalkPaths, SwapPathControlsIsItsOwnInverse) {
  ResetWalkState();
  EXPECT_EQ(walk.leftPathControl, 105);
  SwapPathControls();
  EXPECT_EQ(walk.leftPathControl, 106);
  EXPECT_EQ(walk.rightPathControl, 105);
  SwapPathControls();
  EXPECT_EQ(walk.leftPathControl, 105);
  EXPECT_EQ(walk.rightPathControl, 106);
}
