// A side of the pair's top found emptied (every entry recorded there gone,
// the other side still holding them): the pair job carries that over only
// when the guard lets it. Refused, the pair stays exactly as it was on
// disk, its state files byte for byte, so that the next run finds the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/progress.h"
#include "engine/sync_pair.h"
#include "log/log.h"
#include "platform/fs.h"
#include "run/mirrovel_main.h"
#include "store/profile.h"
#include "support/fixture.h"
#include "support/in_process.h"

using namespace testsupport;
using synctest::Put;
using synctest::Remove;
using synctest::Tree;

namespace {

// Answers every question with `answer`, keeping the questions.
class AnsweringProgress : public mirrovel::NullProgress {
 public:
  explicit AnsweringProgress(mirrovel::Answer answer) : answer_(answer) {}
  mirrovel::Answer Ask(const mirrovel::Question& q) override {
    questions.push_back(q);
    return answer_;
  }
  std::vector<mirrovel::Question> questions;

 private:
  mirrovel::Answer answer_;
};

// Every file under root, its bytes, state files included (activity logs
// left out: a refusal writes its line there).
std::map<std::string, std::string> Disk(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().string().substr(root.size() + 1);
    if (e.path().filename() == "!MIRROVE.LOG") continue;
    files[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return files;
}

// Writes the files of `tree` under root (its directories come with them).
void Seed(const std::string& root, const Tree& tree) {
  for (const auto& [rel, content] : tree)
    if (content != "<dir>") Put(root, rel, content);
}

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class EmptiedSide : public ::testing::Test {
 protected:
  void SetUp() override {
    left = base / "left";
    right = base / "right";
    MakeDirs(left);
    MakeDirs(right);
  }
  void TearDown() override {
    platform::ClearTrustedRoots();
    platform::ResetProfileCache();
    mirrovel::ResetProcessState();
  }
  // One pair job with option S and the guard; the report keeps its lines.
  int Run(mirrovel::DeletionGuard guard, mirrovel::Progress& progress) {
    report = mirrovel::RunReport();
    report.report = 1;
    mirrovel::PairOptions options;
    options.includeSubdirs = true;
    options.guard = guard;
    return RunPairInProcess(left, right, options, progress, report);
  }
  int Run(mirrovel::DeletionGuard guard) {
    AnsweringProgress progress(mirrovel::Answer::No);
    const int result = Run(guard, progress);
    EXPECT_TRUE(progress.questions.empty()) << "only Ask asks";
    return result;
  }
  // The left seeded with `files` and synchronised to the right.
  void Synced(const Tree& files) {
    Seed(left, files);
    ASSERT_EQ(Run(mirrovel::DeletionGuard::Refuse), 1);
    ASSERT_EQ(report.counts.failures, 0u);
    ASSERT_EQ(ReadTree(left), files);
    ASSERT_EQ(ReadTree(right), files);
  }
  // The run's report lines that tell of the refusal.
  int Refusals() const {
    int n = 0;
    for (const std::string& line : report.lines) n += Contains(line, "Did not delete the ") ? 1 : 0;
    return n;
  }
  void ExpectLeftAlone(const std::map<std::string, std::string>& leftBefore,
                       const std::map<std::string, std::string>& rightBefore) {
    EXPECT_EQ(Disk(left), leftBefore);
    EXPECT_EQ(Disk(right), rightBefore);
    EXPECT_EQ(report.counts.failures, 1u);
    EXPECT_EQ(report.counts.filesDeleted, 0u);
    EXPECT_EQ(report.counts.filesCopied, 0u);
    EXPECT_EQ(Refusals(), 1);
  }

  TempDir base;
  std::string left, right;
  mirrovel::RunReport report;
};

const Tree kSeed = {{"a.txt", "a"}, {"b.txt", "b"}, {"sub", "<dir>"}, {"sub/in.txt", "in"}};

// Which changes find a side emptied, and what the run does with the others.
TEST_F(EmptiedSide, OnlyASideWithEveryRecordedEntryGoneIsRefused) {
  const struct Case {
    const char* name;
    std::function<void(const std::string& l, const std::string& r)> change;
    bool refused;
    Tree leftAfter, rightAfter;  // when not refused
  } cases[] = {
      {"the right emptied",
       [](const std::string&, const std::string& r) {
         for (const char* n : {"a.txt", "b.txt", "sub"}) Remove(r, n);
       },
       true, {}, {}},
      {"the left emptied",
       [](const std::string& l, const std::string&) {
         for (const char* n : {"a.txt", "b.txt", "sub"}) Remove(l, n);
       },
       true, {}, {}},
      {"only new entries on the emptied side",
       [](const std::string&, const std::string& r) {
         for (const char* n : {"a.txt", "b.txt", "sub"}) Remove(r, n);
         Put(r, "new.txt", "new");
       },
       true, {}, {}},
      {"one recorded entry still on the emptied side",
       [](const std::string&, const std::string& r) {
         for (const char* n : {"a.txt", "sub"}) Remove(r, n);
       },
       false, {{"b.txt", "b"}}, {{"b.txt", "b"}}},
      {"both sides emptied",
       [](const std::string& l, const std::string& r) {
         for (const char* n : {"a.txt", "b.txt", "sub"}) {
           Remove(l, n);
           Remove(r, n);
         }
       },
       false, {}, {}},
      {"a subdirectory emptied",
       [](const std::string&, const std::string& r) { Remove(r, "sub/in.txt"); },
       false, {{"a.txt", "a"}, {"b.txt", "b"}, {"sub", "<dir>"}}, {{"a.txt", "a"}, {"b.txt", "b"}, {"sub", "<dir>"}}},
      // Nothing would be deleted: every entry the right lost was edited on
      // the left, and comes back.
      {"every entry edited on the other side",
       [](const std::string& l, const std::string& r) {
         for (const char* n : {"a.txt", "b.txt", "sub"}) Remove(r, n);
         Remove(l, "sub");
         Put(l, "a.txt", "a, edited", synctest::kT0 + 600);
         Put(l, "b.txt", "b, edited", synctest::kT0 + 600);
       },
       false, {{"a.txt", "a, edited"}, {"b.txt", "b, edited"}}, {{"a.txt", "a, edited"}, {"b.txt", "b, edited"}}},
      // Without its state file the side records nothing: as at a first run,
      // the other side's entries are copied back.
      {"the emptied side lost its state file too",
       [](const std::string&, const std::string& r) {
         for (const char* n : {"a.txt", "b.txt", "sub", "!MIRROVE.INI"}) Remove(r, n);
       },
       false, kSeed, kSeed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(left);
    RemoveTree(right);
    MakeDirs(left);
    MakeDirs(right);
    Synced(kSeed);
    c.change(left, right);
    const auto leftBefore = Disk(left), rightBefore = Disk(right);
    ASSERT_EQ(Run(mirrovel::DeletionGuard::Refuse), 1);
    if (c.refused) {
      ExpectLeftAlone(leftBefore, rightBefore);
      continue;
    }
    EXPECT_EQ(report.counts.failures, 0u);
    EXPECT_EQ(Refusals(), 0);
    EXPECT_EQ(ReadTree(left), c.leftAfter);
    EXPECT_EQ(ReadTree(right), c.rightAfter);
  }
}

// A first run records nothing yet: an empty side is filled, as always.
TEST_F(EmptiedSide, NothingRecordedYetIsAFirstSync) {
  Seed(left, kSeed);
  ASSERT_EQ(Run(mirrovel::DeletionGuard::Refuse), 1);
  EXPECT_EQ(report.counts.failures, 0u);
  EXPECT_EQ(ReadTree(right), kSeed);
}

// The refusal names both directories and the count, says how to go on,
// reaches both activity logs, and is met again at every run until the
// user decides: nothing of the pair moved, the stamps included.
TEST_F(EmptiedSide, RefusalIsToldAndMetAgainAtTheNextRun) {
  Synced(kSeed);
  for (const char* n : {"a.txt", "b.txt", "sub"}) Remove(right, n);
  // Work below the top on the kept side: a refused pair walks nowhere.
  Put(left, "sub/late.txt", "late");
  const auto leftBefore = Disk(left), rightBefore = Disk(right);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(Run(mirrovel::DeletionGuard::Refuse), 1);
    ExpectLeftAlone(leftBefore, rightBefore);
    const std::string line = "Did not delete the 3 entries of " + left + ": every entry recorded in " + right +
                             " is gone. To delete them too, run with --force or answer Yes on the screen.";
    for (const std::string& dir : {left, right}) {
      const std::vector<std::string> log = ReadLines(dir + "/!MIRROVE.LOG");
      EXPECT_EQ(CountContaining(log, line), run + 1) << dir;
    }
  }
}

// --force carries the deletions over, asking nothing.
TEST_F(EmptiedSide, ForceCarriesTheDeletionsOver) {
  Synced(kSeed);
  for (const char* n : {"a.txt", "b.txt", "sub"}) Remove(right, n);
  ASSERT_EQ(Run(mirrovel::DeletionGuard::Force), 1);
  EXPECT_EQ(report.counts.failures, 0u);
  EXPECT_EQ(report.counts.filesDeleted, 3u);
  EXPECT_EQ(ReadTree(left), Tree{});
  EXPECT_EQ(ReadTree(right), Tree{});
  // Agreed now: the next run, guarded again, has nothing to do or ask.
  ASSERT_EQ(Run(mirrovel::DeletionGuard::Refuse), 1);
  EXPECT_EQ(report.counts.failures, 0u);
  EXPECT_EQ(report.counts.filesCopied + report.counts.filesDeleted, 0u);
}

// On the screen the user is asked, No being the default; only Yes deletes.
TEST_F(EmptiedSide, OnTheScreenOnlyYesDeletes) {
  for (const mirrovel::Answer answer : {mirrovel::Answer::No, mirrovel::Answer::Cancel, mirrovel::Answer::Yes}) {
    SCOPED_TRACE(static_cast<int>(answer));
    RemoveTree(left);
    RemoveTree(right);
    MakeDirs(left);
    MakeDirs(right);
    Synced(kSeed);
    for (const char* n : {"a.txt", "b.txt", "sub"}) Remove(left, n);
    const auto leftBefore = Disk(left), rightBefore = Disk(right);
    AnsweringProgress progress(answer);
    ASSERT_EQ(Run(mirrovel::DeletionGuard::Ask, progress), 1);
    ASSERT_EQ(progress.questions.size(), 1u);
    const mirrovel::Question& q = progress.questions[0];
    EXPECT_EQ(q.buttons, mirrovel::Question::Buttons::YesNo);
    EXPECT_TRUE(Contains(q.text, left)) << q.text;
    EXPECT_TRUE(Contains(q.text, right)) << q.text;
    EXPECT_TRUE(Contains(q.text, " 3 entries ")) << q.text;
    if (answer == mirrovel::Answer::Yes) {
      EXPECT_EQ(report.counts.failures, 0u);
      EXPECT_EQ(ReadTree(right), Tree{});
    } else {
      ExpectLeftAlone(leftBefore, rightBefore);
    }
  }
}

}  // namespace
