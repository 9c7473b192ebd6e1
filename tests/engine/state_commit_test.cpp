// How the state files of a walk reach the disk: the files of the
// directories a run is done with wait as their write, and are still
// patched in place when their changes allow it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sync_pair.h"

using namespace synctest;

namespace {

// Every state file below root: its inode and its text with the stamp
// lines left out.
struct StateOnDisk {
  ino_t inode = 0;
  std::string text;
};

std::map<std::string, StateOnDisk> StateFilesBelow(const std::string& root) {
  std::map<std::string, StateOnDisk> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() != "!MIRROVE.INI") continue;
    struct stat st {};
    if (stat(e.path().c_str(), &st) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string line, text;
    while (std::getline(in, line))
      if (line.rfind("Last Replication=", 0) != 0) text += line + "\n";
    out[e.path().string().substr(root.size())] = StateOnDisk{st.st_ino, text};
  }
  return out;
}

TEST(EngineStateCommit, ARunThatMovesOneLinePerDirectoryPatchesEveryStateFileInPlace) {
  // Three levels, several directories each: the walk leaves each level
  // before the next begins, so every file but the top's is sealed before
  // it is written. None may be read back and written whole. One file per
  // directory gets a new time (its line keeps its length), so every state
  // file has a change to write whatever second the runs fall in.
  Pair p;
  const std::vector<std::string> dirs = {"a", "a/x", "a/x/deep", "a/y", "b", "b/z"};
  for (const std::string& dir : dirs)
    for (int i = 0; i < 3; ++i) Put(p.L(), dir + "/f" + std::to_string(i) + ".txt", dir);
  Put(p.R(), "b/z/right.txt", "from the right");
  Put(p.R(), "top.txt", "at the top");
  ASSERT_EQ(p.Run().exitCode, 0);
  ASSERT_EQ(p.Run().exitCode, 0);
  const auto left = StateFilesBelow(p.L()), right = StateFilesBelow(p.R());
  ASSERT_EQ(left.size(), 7u);
  ASSERT_EQ(right.size(), 7u);

  for (const std::string& dir : dirs) Put(p.L(), dir + "/f0.txt", "<" + dir + ">", kT0 + 60);
  Put(p.R(), "top.txt", "at the tip", kT0 + 60);
  ASSERT_EQ(p.Run().exitCode, 0);
  EXPECT_EQ(p.ActionLines().size(), dirs.size() + 1);
  for (const auto* side : {&left, &right}) {
    const std::string& root = side == &left ? p.L() : p.R();
    const auto after = StateFilesBelow(root);
    ASSERT_EQ(after.size(), side->size());
    for (const auto& [path, before] : *side) {
      SCOPED_TRACE(root + path);
      ASSERT_EQ(after.count(path), 1u);
      EXPECT_EQ(after.at(path).inode, before.inode) << "written whole instead of patched";
      EXPECT_NE(after.at(path).text, before.text);
    }
  }
  // What the patches left reads back as the sides now stand.
  ASSERT_TRUE(p.ExpectQuietRun());
  EXPECT_EQ(p.RightTree().at("a/x/deep/f0.txt"), "<a/x/deep>");
}

}  // namespace
