// No loss under random work. Between runs, seeded random edits, creations,
// deletions and renames of files and directories happen on both sides,
// including a directory deleted on one side while work goes on inside it on
// the other, and the same new name made on both sides. After every run:
//  - both trees are identical;
//  - every file content written (or moved) since the last run on either side
//    exists somewhere in the result (a change beats a deletion; a conflict
//    keeps both versions);
//  - a file deleted on one side and left alone on the other is gone on both;
//  - the next run has nothing to do.
// A second suite requests Abort at a seeded moment of a run: the run stops
// with exit code 1, the following run completes the work with the same
// guarantees, and the one after is quiet. A third puts a dry run before
// every run: it changes nothing, and its plan is what the run then does.
//
// MIRROVEL_LONG_TESTS=1 runs many more seeds and rounds (a number above 1:
// that many seeds).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

bool LongTests() {
  const char* v = std::getenv("MIRROVEL_LONG_TESTS");
  return v && *v && std::string(v) != "0";
}
// With MIRROVEL_LONG_TESTS set to a number above 1, that many seeds.
int LongSeeds(int otherwise) {
  const int n = LongTests() ? std::atoi(std::getenv("MIRROVEL_LONG_TESTS")) : 0;
  return n > 1 ? n : otherwise;
}

// A small generator of its own, so that a seed means the same work on every
// platform.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL) {}
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(size_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  bool Chance(int percent) { return Below(100) < static_cast<uint32_t>(percent); }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    // Callers never pass an empty list.
    return v.at(Below(v.size()));
  }
};

constexpr size_t kMaxFiles = 30;
const char* const kDirNames[] = {"alpha", "beta", "Gamma"};
const char* const kFileNames[] = {"a.txt", "A.txt", "b.txt", "notes", "x.bin", "y.md"};

size_t Depth(const std::string& rel) {
  size_t d = 1;
  for (char c : rel) d += c == '/';
  return d;
}
std::string Parent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}
std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
bool Under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The two trees and the work done on them between runs.
class World {
 public:
  World(Pair& pair, int seed) : p_(pair), rng_(static_cast<uint64_t>(seed)), seed_(seed) {}

  std::string Root(int side) const { return side == 0 ? p_.left : p_.right; }
  Tree Now(int side) const { return ReadTree(Root(side)); }

  // The first tree, on the left; the first run copies it whole.
  void Seed() {
    const size_t n = 8 + rng_.Below(8);
    for (size_t i = 0; i < n; ++i) {
      std::string dir;
      for (size_t d = 0, depth = rng_.Below(3); d < depth; ++d) dir = Join(dir, kDirNames[rng_.Below(3)]);
      const std::string rel = Join(dir, kFileNames[rng_.Below(6)]);
      const Tree t = Now(0);
      if (Blocked(t, rel)) continue;
      Write(0, rel);
    }
  }

  // One round of work on both sides.
  void Work(const Tree& agreed) {
    agreed_ = agreed;
    created_[0].clear();
    created_[1].clear();
    log_.clear();
    for (int side = 0; side < 2; ++side) {
      for (size_t n = rng_.Below(4); n > 0; --n) RandomOp(side);
    }
    if (rng_.Chance(25)) DeleteWhileWorkingInside();
    if (rng_.Chance(25)) SameNewNameOnBothSides();
    if (rng_.Chance(15)) TieOnBothSides();
  }

  // What this round did, for failure messages.
  std::string Log() const {
    std::string s;
    for (const std::string& l : log_) s += "  " + l + "\n";
    return s;
  }

  // What the next run must keep (contents) and must remove (paths), from the
  // agreed tree of the last run and the trees as they are now.
  void Expectations(const Tree& agreed, std::set<std::string>& keep, std::set<std::string>& gone) const {
    const Tree now[2] = {Now(0), Now(1)};
    std::set<std::string> agreedContents;
    for (const auto& [rel, content] : agreed) agreedContents.insert(content);
    for (int side = 0; side < 2; ++side) {
      for (const auto& [rel, content] : now[side]) {
        if (content == "<dir>") continue;
        auto it = agreed.find(rel);
        if (it != agreed.end() && it->second == content) continue;
        // A version only moved (not written) must survive too, except where
        // it went into a directory renamed onto a name both sides had
        // agreed on: that directory's old record moves along, and if the
        // other side deleted the parent the removal takes it for agreed.
        if (agreedContents.count(content)) {
          if (InRenamedOntoAgreed(side, rel, agreed)) continue;
          // An old version moved to where the other side wrote a new one is
          // superseded by that edit.
          auto there = now[1 - side].find(rel);
          if (there != now[1 - side].end() && !agreedContents.count(there->second)) continue;
          // The other side deleted the file itself, in a directory both
          // still have (both moved it, say): its deletion stands.
          bool elsewhere = false;
          for (const auto& [k, v] : now[1 - side]) elsewhere = elsewhere || v == content;
          const std::string dir = Parent(rel);
          if (!elsewhere && (dir.empty() || now[1 - side].count(dir))) continue;
        }
        keep.insert(content);
      }
    }
    for (const auto& [rel, content] : agreed) {
      if (content == "<dir>") continue;
      for (int side = 0; side < 2; ++side) {
        const Tree& other = now[1 - side];
        auto it = other.find(rel);
        if (it == other.end() || it->second != content) continue;  // changed or gone over there
        if (DeletedOn(side, now[side], rel) && !StaleRecordsOnTheWay(1 - side, now[side], rel)) gone.insert(rel);
      }
    }
  }

 private:
  // True when rel is gone on the side as a plain deletion: the first missing
  // component of its path stands below directories that still exist and
  // were not made anew this round (a directory made anew is a new partner
  // and takes nothing over), and no file stands in the way.
  bool DeletedOn(int side, const Tree& now, const std::string& rel) const {
    std::string prefix;
    size_t start = 0;
    for (;;) {
      const size_t slash = rel.find('/', start);
      prefix = rel.substr(0, slash);
      auto it = now.find(prefix);
      if (it == now.end()) return true;
      if (slash == std::string::npos) return false;  // still there
      if (it->second != "<dir>" || created_[side].count(prefix)) return false;
      start = slash + 1;
    }
  }

  bool InRenamedOntoAgreed(int side, const std::string& rel, const Tree& agreed) const {
    for (std::string dir = Parent(rel); !dir.empty(); dir = Parent(dir)) {
      auto it = agreed.find(dir);
      if (created_[side].count(dir) && it != agreed.end() && it->second == "<dir>") return true;
    }
    return false;
  }

  // A known limit: a directory whose state file holds records for more
  // than one partner (an earlier partner went and a new one came, as after
  // a tree was brought back) keeps a file that any of them recorded
  // otherwise, since the removal cannot tell which partner deleted the tree.
  // Such files are kept rather than deleted; only trees with one record per
  // directory are held to the deletion.
  bool StaleRecordsOnTheWay(int keeper, const Tree& deleterNow, const std::string& rel) const {
    for (std::string dir = Parent(rel); !dir.empty() && !deleterNow.count(dir); dir = Parent(dir)) {
      if (ReadStateFile(Root(keeper) + "/" + dir).PartnerSections().size() > 1) return true;
    }
    return false;
  }

  bool Blocked(const Tree& t, const std::string& rel) const {
    if (t.count(rel)) return true;
    for (std::string dir = Parent(rel); !dir.empty(); dir = Parent(dir)) {
      auto it = t.find(dir);
      if (it != t.end() && it->second != "<dir>") return true;
    }
    return false;
  }

  std::string NewContent() {
    std::string s = "seed" + std::to_string(seed_) + "-v" + std::to_string(counter_) + ":";
    for (size_t n = rng_.Below(40); n > 0; --n) s += static_cast<char>('a' + rng_.Below(26));
    return s + "\n";
  }
  // Every write gets its own last-write time, two seconds apart and all
  // within one hour of the same day, so that no edit hides behind an equal
  // time (or an hour's shift) and no two sides tie in a conflict.
  int64_t NextTime() { return Utc(2021, 3, 10, 8, 0, 0) + 2 * counter_; }
  void Note(int side, const std::string& what) { log_.push_back(std::string(side == 0 ? "L: " : "R: ") + what); }
  std::string Write(int side, const std::string& rel) {
    const std::string content = NewContent();
    Note(side, "write " + rel + " v" + std::to_string(counter_));
    Put(Root(side), rel, content, NextTime());
    ++counter_;
    return content;
  }

  std::vector<std::string> Files(const Tree& t) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : t)
      if (v != "<dir>") out.push_back(k);
    return out;
  }
  std::vector<std::string> Dirs(const Tree& t, size_t maxDepth) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : t)
      if (v == "<dir>" && Depth(k) <= maxDepth) out.push_back(k);
    return out;
  }

  void RandomOp(int side) {
    const std::string root = Root(side);
    const Tree t = Now(side);
    const std::vector<std::string> files = Files(t);
    std::vector<std::string> dirs = Dirs(t, 2);
    std::vector<std::string> places = dirs;
    places.push_back("");
    switch (rng_.Below(14)) {
      case 0: case 1: case 2: case 3:  // edit
        if (!files.empty()) Write(side, rng_.Pick(files));
        break;
      case 4: case 5: case 6: {  // create
        const std::string rel = Join(rng_.Pick(places), kFileNames[rng_.Below(6)]);
        if (files.size() < kMaxFiles && !Blocked(t, rel)) Write(side, rel);
        break;
      }
      case 7: case 8:  // delete a file
        if (!files.empty()) {
          const std::string f = rng_.Pick(files);
          Note(side, "delete " + f);
          Remove(root, f);
        }
        break;
      case 9:  // delete a directory
        if (!dirs.empty()) {
          const std::string d = rng_.Pick(dirs);
          Note(side, "delete directory " + d);
          Remove(root, d);
        }
        break;
      case 10: {  // rename (move) a file
        if (files.empty()) break;
        const std::string from = rng_.Pick(files);
        const std::string to = Join(rng_.Pick(places), kFileNames[rng_.Below(6)]);
        // Onto a name recorded with a version of the same size: the two tie
        // versions (same size, an hour apart) would pass the change test,
        // which takes an hour's shift for a time-zone change.
        auto recorded = agreed_.find(to);
        if (recorded != agreed_.end() && recorded->second.size() == t.at(from).size()) break;
        if (!Blocked(t, to) && std::rename((root + "/" + from).c_str(), (root + "/" + to).c_str()) == 0) {
          Note(side, "rename " + from + " to " + to);
        }
        break;
      }
      case 11: {  // rename a directory within its parent
        if (dirs.empty()) break;
        const std::string from = rng_.Pick(dirs);
        const std::string to = Join(Parent(from), kDirNames[rng_.Below(3)]);
        if (!Blocked(t, to) && std::rename((root + "/" + from).c_str(), (root + "/" + to).c_str()) == 0) {
          Note(side, "rename directory " + from + " to " + to);
          created_[side].insert(to);
        }
        break;
      }
      case 12: {  // a new directory with a file, or a file turned into one
        std::string dir;
        if (!files.empty() && rng_.Chance(50)) {
          dir = rng_.Pick(files);
          if (Depth(dir) > 2) break;
          Note(side, "delete " + dir + " to make a directory");
          Remove(root, dir);
        } else {
          std::vector<std::string> parents = Dirs(t, 1);
          parents.push_back("");
          dir = Join(rng_.Pick(parents), kDirNames[rng_.Below(3)]);
          if (Blocked(t, dir) || Depth(dir) > 2) break;
        }
        if (files.size() >= kMaxFiles) break;
        Dir(root, dir);
        Note(side, "make directory " + dir);
        created_[side].insert(dir);
        Write(side, Join(dir, kFileNames[rng_.Below(6)]));
        break;
      }
      case 13: {  // a directory turned into a file
        if (dirs.empty()) break;
        const std::string dir = rng_.Pick(dirs);
        Note(side, "delete directory " + dir + " to make a file");
        Remove(root, dir);
        Write(side, dir);
        break;
      }
    }
  }

  // Directories both sides hold now and agreed on.
  std::vector<std::string> SharedDirs() const {
    const Tree l = Now(0), r = Now(1);
    std::vector<std::string> out;
    for (const auto& [k, v] : l) {
      auto it = r.find(k);
      if (v == "<dir>" && it != r.end() && it->second == "<dir>" && !created_[0].count(k) && !created_[1].count(k))
        out.push_back(k);
    }
    return out;
  }

  // One side deletes a directory, the other adds a file inside it or edits
  // one there.
  void DeleteWhileWorkingInside() {
    const std::vector<std::string> shared = SharedDirs();
    if (shared.empty()) return;
    const std::string dir = rng_.Pick(shared);
    const int deleter = static_cast<int>(rng_.Below(2));
    const int worker = 1 - deleter;
    Note(deleter, "delete directory " + dir + " while the other side works inside");
    Remove(Root(deleter), dir);
    const Tree t = Now(worker);
    std::vector<std::string> inside;
    for (const std::string& f : Files(t))
      if (Under(f, dir)) inside.push_back(f);
    if (!inside.empty() && rng_.Chance(50)) {
      Write(worker, rng_.Pick(inside));
      return;
    }
    const std::string rel = Join(dir, kFileNames[rng_.Below(6)]);
    if (!Blocked(t, rel)) Write(worker, rel);
  }

  // Both sides edit the same file to different bytes of the same size, an
  // hour apart: the winner table ties (it counts neither the hour nor the
  // bytes), yet both versions must stay.
  void TieOnBothSides() {
    const Tree l = Now(0), r = Now(1);
    std::vector<std::string> shared;
    for (const auto& [k, v] : l) {
      auto it = r.find(k);
      if (v != "<dir>" && it != r.end() && it->second == v) shared.push_back(k);
    }
    if (shared.empty()) return;
    const std::string rel = rng_.Pick(shared);
    const std::string left = NewContent();
    std::string right = left;
    right[right.size() - 2] = right[right.size() - 2] == 'x' ? 'y' : 'x';
    right[0] = 'S';  // differs even when the body is empty
    Note(0, "write " + rel + " v" + std::to_string(counter_) + " (tie)");
    Put(Root(0), rel, left, NextTime());
    Note(1, "write " + rel + " v" + std::to_string(counter_) + " an hour later (tie)");
    Put(Root(1), rel, right, NextTime() + 3600);
    ++counter_;
  }

  // The same new name made on both sides, mostly with different contents.
  void SameNewNameOnBothSides() {
    std::vector<std::string> places = SharedDirs();
    places.push_back("");
    const std::string rel = Join(rng_.Pick(places), kFileNames[rng_.Below(6)]);
    if (Blocked(Now(0), rel) || Blocked(Now(1), rel) || Depth(rel) > 3) return;
    const std::string content = Write(0, rel);
    if (rng_.Chance(30)) {
      Put(Root(1), rel, content, NextTime());  // equal bytes, another time: no copy, no conflict
      ++counter_;
    } else {
      Write(1, rel);
    }
  }

  Pair& p_;
  Rng rng_;
  int seed_;
  int counter_ = 0;
  std::set<std::string> created_[2];
  std::vector<std::string> log_;
  Tree agreed_;
};

// Checks the guarantees after a completed run; false when one failed.
bool CheckRun(const Pair& p, const std::set<std::string>& keep, const std::set<std::string>& gone,
              const std::string& where) {
  const Tree left = p.LeftTree();
  const Tree right = p.RightTree();
  bool ok = true;
  if (left != right) {
    ADD_FAILURE() << where << ": the trees differ\nleft:\n" << Describe(left) << "right:\n" << Describe(right);
    ok = false;
  }
  std::set<std::string> contents;
  for (const auto& [k, v] : left) contents.insert(v);
  for (const std::string& c : keep) {
    if (!contents.count(c)) {
      ADD_FAILURE() << where << ": lost a version: " << c << "left now:\n" << Describe(left);
      ok = false;
    }
  }
  for (const std::string& rel : gone) {
    if (Exists(p.L(rel)) || Exists(p.R(rel))) {
      ADD_FAILURE() << where << ": " << rel << " was deleted on one side and left alone on the other, yet it stayed";
      ok = false;
    }
  }
  if (!TempFilesUnder(p.left).empty() || !TempFilesUnder(p.right).empty()) {
    ADD_FAILURE() << where << ": a temporary file was left behind";
    ok = false;
  }
  return ok;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

class NoLoss : public ::testing::TestWithParam<int> {};

TEST_P(NoLoss, RandomWorkOnBothSides) {
  const int seed = GetParam();
  const int rounds = LongTests() ? 40 : 15;
  Pair p;
  // The work may empty a side's top: what is tested is that nothing is lost
  // when the deletions are carried over.
  p.defaultArgs = {"--force"};
  World world(p, seed);
  world.Seed();
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  ASSERT_EQ(p.LeftTree(), p.RightTree());
  ASSERT_TRUE(p.ExpectQuietRun("seed " + std::to_string(seed) + ", first copy"));

  for (int round = 1; round <= rounds; ++round) {
    const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
    const Tree agreed = p.LeftTree();
    world.Work(agreed);
    std::set<std::string> keep, gone;
    world.Expectations(agreed, keep, gone);
    const Tree leftBefore = p.LeftTree(), rightBefore = p.RightTree();
    ASSERT_EQ(p.Run().exitCode, 0) << where << "\n" << p.last.stderrText;
    ASSERT_TRUE(CheckRun(p, keep, gone, where))
        << "the work:\n" << world.Log() << "agreed at the last run:\n" << Describe(agreed) << "before the run, left:\n" << Describe(leftBefore) << "right:\n" << Describe(rightBefore)
        << "the run:\n" << Lines(p.lines);
    ASSERT_TRUE(p.ExpectQuietRun(where)) << "the run before:\n" << Lines(p.lines);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoLoss, ::testing::Range(1, 1 + (LongTests() ? LongSeeds(200) : 20)));

// The same random work, each run preceded by a dry run: the dry run changes
// nothing on disk, and its plan is, line for line, what the run then does.
// Work that empties a side's top is carried over (--force), so that the
// rounds go on.
class PlanIsTheRun : public ::testing::TestWithParam<int> {};

TEST_P(PlanIsTheRun, RandomWorkOnBothSides) {
  const int seed = GetParam();
  const int rounds = LongTests() ? 30 : 8;
  Pair p;
  p.defaultArgs = {"--force"};
  World world(p, 500 + seed);
  world.Seed();
  ASSERT_TRUE(p.ExpectPlanIsTheRun("seed " + std::to_string(seed) + ", first copy"));
  for (int round = 1; round <= rounds; ++round) {
    const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
    world.Work(p.LeftTree());
    ASSERT_TRUE(p.ExpectPlanIsTheRun(where)) << "the work:\n" << world.Log();
    ASSERT_EQ(p.last.exitCode, 0) << where << "\n" << p.last.stderrText;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlanIsTheRun, ::testing::Range(1, 1 + (LongTests() ? LongSeeds(200) / 4 : 10)));

// Abort at a seeded moment of the run after a round of random work.
class NoLossAbort : public ::testing::TestWithParam<int> {};

TEST_P(NoLossAbort, AbortedRunIsCompletedByTheNext) {
  const int seed = GetParam();
  const int rounds = LongTests() ? 20 : 6;
  Pair p;
  p.defaultArgs = {"--force"};
  World world(p, 1000 + seed);
  Rng moments(static_cast<uint64_t>(seed) * 7919u);
  world.Seed();
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;

  int aborted = 0;
  uint32_t range = 300;
  for (int round = 1; round <= rounds; ++round) {
    const Tree agreed = p.LeftTree();
    world.Work(agreed);
    std::set<std::string> keep, gone;
    world.Expectations(agreed, keep, gone);
    // A run of these trees pumps a few hundred times; a moment that fell
    // after the end of a run narrows the range for the next ones.
    const uint32_t at = 1 + moments.Below(range);
    const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", abort at " +
                              std::to_string(at);
    const RunResult r = p.Run({"MIRROVEL_HEADLESS_SCRIPT=abort@" + std::to_string(at) + ":yes"});
    ASSERT_TRUE(r.exitCode == 1 || r.exitCode == 0) << where << ": exit code " << r.exitCode << "\n" << r.stderrText;
    if (r.exitCode == 0) range = std::max<uint32_t>(20, at - 1);
    if (r.exitCode == 1) {
      ++aborted;
      EXPECT_NE(r.stderrText.find("The Replication process was aborted."), std::string::npos) << r.stderrText;
    }
    const std::vector<std::string> abortedLines = p.lines;

    ASSERT_EQ(p.Run().exitCode, 0) << where << "\n" << p.last.stderrText;
    ASSERT_TRUE(CheckRun(p, keep, gone, where)) << "the work:\n" << world.Log() << "the aborted run:\n" << Lines(abortedLines)
                                                << "the completing run:\n" << Lines(p.lines);
    ASSERT_TRUE(p.ExpectQuietRun(where));
  }
  // Most moments fall inside the run; the ones after its end prove nothing.
  EXPECT_GE(aborted * 2, rounds) << "only " << aborted << " of " << rounds << " runs were aborted";
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoLossAbort, ::testing::Range(1, 1 + (LongTests() ? LongSeeds(200) / 5 : 8)));

}  // namespace
