// The fixture's removal, which every temporary directory goes through: it
// must reach below PATH_MAX, get past rights a test took away, and never
// follow a link out of the tree.

#include "support/fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "support/deep_tree.h"

namespace {

using namespace testsupport;

TEST(Fixture, TempDirRemovesEverythingInsideAndNothingOutside) {
  TempDir outside;
  WriteFile(outside / "keep.txt", "kept");
  std::string root;
  {
    TempDir t;
    root = t.path();
    ASSERT_GT((t / "deep/" + DeepRel()).size(), static_cast<size_t>(PATH_MAX));
    {
      const Fd deep = OpenDeep(t / "deep", kDeepLevels, true);
      ASSERT_TRUE(PutAt(deep, "f.txt", "x", 0));
    }
    MakeDirs(t / "locked/sub");
    WriteFile(t / "locked/sub/f.txt", "x");
    ASSERT_EQ(chmod((t / "locked/sub").c_str(), 0), 0);
    ASSERT_EQ(chmod((t / "locked").c_str(), 0500), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (t / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep.txt").c_str(), (t / "filelink").c_str()), 0);
  }
  EXPECT_FALSE(Exists(root));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "kept");

  // A link given by name goes, its target stays.
  ASSERT_EQ(symlink(outside.path().c_str(), (outside / "self").c_str()), 0);
  EXPECT_TRUE(RemoveTree(outside / "self"));
  EXPECT_FALSE(Exists(outside / "self"));
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "kept");
  EXPECT_TRUE(RemoveTree(outside / "absent")) << "nothing there is nothing left";
}

}  // namespace
