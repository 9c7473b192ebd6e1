// MaxDelete=N: a run deletes at most N files. Every further deletion is
// refused and told, the file stays where it is with its record, and the
// next run deletes the next N, until both sides agree. Nothing else is held
// back, and nothing that should survive is lost, a directory tree removed
// over several runs included.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

int Counting(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

struct Scenario {
  const char* name;
  Tree seed;                          // on the left, synchronised first
  std::vector<std::string> removed;   // then removed on the left
  std::vector<std::string> doomed;    // the files whose deletion the right must take over
  Tree agreed;                        // both sides in the end
};

const Scenario kScenarios[] = {
    {"single files",
     {{"keep.txt", "kept"}, {"d1.txt", "1"}, {"d2.txt", "2"}, {"d3.txt", "3"}, {"d4.txt", "4"}, {"d5.txt", "5"}},
     {"d1.txt", "d2.txt", "d3.txt", "d4.txt", "d5.txt"},
     {"d1.txt", "d2.txt", "d3.txt", "d4.txt", "d5.txt"},
     {{"keep.txt", "kept"}, {"edit.txt", "edited, longer"}}},
    {"a removed directory tree",
     {{"keep.txt", "kept"}, {"old/a", "a"}, {"old/b", "b"}, {"old/inner/c", "c"}, {"old/inner/deep/d", "d"}},
     {"old"},
     {"old/a", "old/b", "old/inner/c", "old/inner/deep/d"},
     {{"keep.txt", "kept"}, {"edit.txt", "edited, longer"}}},
};

TEST(EngineMaxDelete, EachRunDeletesAtMostTheLimitAndTheNextRunsFinish) {
  for (const Scenario& s : kScenarios) {
    const int wanted = static_cast<int>(s.doomed.size());
    for (const int limit : {1, wanted, wanted + 3}) {
      SCOPED_TRACE(std::string(s.name) + ", MaxDelete=" + std::to_string(limit));
      Pair p(", S", "MaxDelete=" + std::to_string(limit) + "\n");
      for (const auto& [rel, content] : s.seed) Put(p.left, rel, content);
      Put(p.left, "edit.txt", "before");
      ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
      ASSERT_EQ(p.LeftTree(), p.RightTree());

      for (const std::string& rel : s.removed) Remove(p.left, rel);
      // A change made with the deletions: a copy is never held back.
      Put(p.left, "edit.txt", "edited, longer", kT0 + 600);

      int remaining = wanted;
      for (int run = 1; remaining > 0; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_LE(run, wanted) << "the deletions do not end";
        const int deleting = std::min(limit, remaining);
        const RunResult r = p.Run();
        EXPECT_EQ(Counting(p.lines, "Deleted file: R/"), deleting);
        const int refused = Counting(p.lines, "Did not delete file R/");
        EXPECT_EQ(refused, remaining - deleting);
        for (const std::string& l : p.lines) {
          if (l.rfind("Did not delete file R/", 0) != 0) continue;
          EXPECT_NE(l.find("(the run's limit of " + std::to_string(limit) + " deletions is reached)."),
                    std::string::npos)
              << l;
        }
        EXPECT_EQ(r.exitCode, refused > 0 ? 4 : 0) << r.stderrText;
        if (run == 1) {
          EXPECT_EQ(ReadFile(p.R("edit.txt")), "edited, longer");
        }
        remaining -= deleting;

        // The left keeps what it has and never gets the removed ones back;
        // the right holds what survives and the files not yet deleted.
        EXPECT_EQ(p.LeftTree(), s.agreed) << Describe(p.LeftTree());
        int onRight = 0;
        for (const std::string& rel : s.doomed) onRight += Exists(p.R(rel)) ? 1 : 0;
        EXPECT_EQ(onRight, remaining);
        for (const auto& [rel, content] : s.agreed) EXPECT_EQ(ReadFile(p.R(rel)), content) << rel;
      }
      EXPECT_EQ(p.RightTree(), s.agreed) << Describe(p.RightTree());
      p.ExpectQuietRun("after the last deletions");
    }
  }
}

}  // namespace
