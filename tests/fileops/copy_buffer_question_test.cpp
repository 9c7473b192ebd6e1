// A copy that cannot get its buffer asks the user, through the run's
// progress, to retry or to stop the run; the answer decides.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/progress.h"
#include "engine/pair_job.h"
#include "fileops/fileops.h"
#include "log/log.h"
#include "platform/fs.h"
#include "store/profile.h"
#include "run/mirrovel_main.h"
#include "support/fixture.h"
#include "support/in_process.h"
#include "testing/faults.h"

using namespace testsupport;

namespace {

// Answers the questions in turn, keeping each.
class ScriptedProgress : public mirrovel::NullProgress {
 public:
  explicit ScriptedProgress(std::deque<mirrovel::Answer> answers) : answers_(std::move(answers)) {}
  mirrovel::Answer Ask(const mirrovel::Question& question) override {
    // Kept before an answer is chosen, so a question beyond the script still counts in `asked`.
    asked.push_back(question);
    // With the script used up the answer is Cancel, so one question too many stops the run instead
    // of retrying again.
    if (answers_.empty()) return mirrovel::Answer::Cancel;
    const mirrovel::Answer answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  std::vector<mirrovel::Question> asked;

 private:
  std::deque<mirrovel::Answer> answers_;
};

class CopyBufferQuestion : public ::testing::Test {
 protected:
  // Runs also when an ASSERT leaves the test early, past its own Reset, so no fault rule or
  // process state reaches the next test.
  void TearDown() override {
    testing_fs::faults::Reset();
    platform::ClearTrustedRoots();
    platform::ResetProfileCache();
    mirrovel::ResetProcessState();
  }
  // Each call starts a fresh report, so `failures` holds the count of the latest run only.
  int Run(mirrovel::Progress& progress) {
    mirrovel::RunReport report;
    const int result = RunPairInProcess(left, right, progress, report);
    failures = report.counts.failures;
    return result;
  }

  // Declared before `left` and `right`, whose initialisers use it: members are initialised in
  // order of declaration.
  TempDir base;
  std::string left = base / "left", right = base / "right";
  uint32_t failures = 0;
};

TEST_F(CopyBufferQuestion, RetryCopiesAndCancelStopsTheRun) {
  using mirrovel::Answer;
  // In the last row the first allocation fails and Retry is answered, the second fails and Cancel
  // is answered: two questions, result 0, no copy.
  const struct {
    const char* name;
    int shortages;
    std::deque<Answer> answers;
    int result;     // of the pair job
    size_t asked;   // questions put
    bool copied;
  } cases[] = {
      {"one shortage, Retry", 1, {Answer::Retry}, 1, 1, true},
      {"two shortages, Retry twice", 2, {Answer::Retry, Answer::Retry}, 1, 2, true},
      {"one shortage, Cancel", 1, {Answer::Cancel}, 0, 1, false},
      {"two shortages, Retry then Cancel", 2, {Answer::Retry, Answer::Cancel}, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides start empty, so a copy made by the case before cannot pass for this one's.
    ASSERT_TRUE(RemoveTree(left) && RemoveTree(right));
    MakeDirs(left);
    MakeDirs(right);
    WriteFile(left + "/a.txt", "the file");
    // The first `shortages` allocations of the copy buffer fail.
    ASSERT_TRUE(testing_fs::faults::Configure("buffer:1:" + std::to_string(c.shortages)));
    ScriptedProgress progress(c.answers);
    EXPECT_EQ(Run(progress), c.result);
    // The rule must be gone before the second run below, which has to get its buffer.
    testing_fs::faults::Reset();
    // Checked first, because the loop below would pass without checking anything if no question
    // had been put.
    ASSERT_EQ(progress.asked.size(), c.asked);
    for (const mirrovel::Question& q : progress.asked) {
      EXPECT_EQ(q.text,
                "There is not enough memory available for MIRROVEL to fulfill its task with reasonable performance. "
                "Please reduce system load and click \"Retry\".");
      EXPECT_EQ(q.caption, "Mirrovel Memory Shortage");
      EXPECT_EQ(q.buttons, mirrovel::Question::Buttons::RetryCancel);
      EXPECT_EQ(q.icon, mirrovel::Question::Icon::Exclamation);
      EXPECT_TRUE(q.foreground);
    }
    EXPECT_EQ(Exists(right + "/a.txt"), c.copied);
    if (c.copied) {
      EXPECT_EQ(ReadFile(right + "/a.txt"), "the file");
    }
    EXPECT_EQ(failures, 0u) << "a stop asked for is no failure";

    // Nothing was taken as agreed: the next run makes the copy.
    mirrovel::NullProgress next;
    // After a Retry case the copy is already there and this run need only succeed; after a Cancel
    // case it has to make the copy itself.
    EXPECT_EQ(Run(next), 1);
    EXPECT_EQ(ReadFile(right + "/a.txt"), "the file");
    EXPECT_EQ(ReadTree(left), ReadTree(right));
  }
}

}  // namespace
