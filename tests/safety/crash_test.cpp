// The real executable killed with SIGKILL at many moments of a run over a
// tree of a few thousand files with changes on both sides: at the Nth
// platform operation (MIRROVEL_KILLAT) and after random delays. After each
// kill every user file holds an old or a new version in full, nothing the
// user wrote is lost, and the next run converges: state files parse, no
// debris is left but temporary copies the snapshots ignore, and the run
// after that has nothing to do (checked after every other kill in the
// default plan).
//
// The default plan (100 kills on about 2,000 files) is sized for a
// sanitizer build on two cores; MIRROVEL_LONG_TESTS=1 runs a larger tree
// and many more kills.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "safety/crash_support.h"
#include "support/fixture.h"

using namespace testsupport;

TEST(CrashKill, EveryKillRecoversWithoutLoss) {
  const bool longPlan = safety::LongTests();
  const size_t files = longPlan ? 4000 : 2000;
  const size_t opKills = longPlan ? 500 : 80;
  const size_t timedKills = longPlan ? 100 : 20;

  TempDir base(TempPlace::kMemory);
  const std::string tl = base / "template/left", tr = base / "template/right", th = base / "template/home";
  safety::History history;
  ASSERT_NO_THROW(history = safety::BuildGeneratedHistory(tl, tr, th, files, 7031));

  auto prepare = [&](const std::string& dir) {
    safety::CopyTree(tl, dir + "/left");
    safety::CopyTree(tr, dir + "/right");
    WritePairConfig(dir + "/home", dir + "/left", dir + "/right");
  };

  // An uncut run: its steps, its duration, and that the plan itself holds.
  uint64_t total = 0;
  int64_t runMicros = 0;
  {
    const std::string dir = base / "count";
    prepare(dir);
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = RunMirrovel(dir + "/home", {}, {"MIRROVEL_KILLAT=0"});
    runMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    total = safety::OperationCount(run.stderrText);
    ASSERT_GT(total, files / 4) << run.stderrText;
    const auto problems = safety::CheckRecovery(dir + "/left", dir + "/right", dir + "/home", history);
    ASSERT_TRUE(problems.empty()) << problems.front();
    RemoveTree(dir);
  }

  struct Kill {
    uint64_t atStep;  // 0: by time
    int64_t afterMicros;
  };
  std::vector<Kill> kills;
  std::mt19937_64 rng(99173);
  for (size_t i = 0; i < opKills; ++i) kills.push_back({1 + rng() % total, 0});
  for (size_t i = 0; i < timedKills; ++i) kills.push_back({0, 1 + static_cast<int64_t>(rng() % uint64_t(runMicros))});

  std::atomic<size_t> temps{0}, finished{0};
  const auto problems = safety::RunSpread(kills.size(), 2, [&](size_t i) {
    const Kill& k = kills[i];
    const std::string tag = k.atStep ? "kill at step " + std::to_string(k.atStep) + ": "
                                     : "kill after " + std::to_string(k.afterMicros) + " us: ";
    const std::string dir = base / ("k" + std::to_string(i));
    prepare(dir);
    std::vector<std::string> env;
    if (k.atStep) env.push_back("MIRROVEL_KILLAT=" + std::to_string(k.atStep));
    const RunResult killed = safety::RunMirrovelKilledAfter(dir + "/home", env, k.afterMicros);
    std::vector<std::string> found;
    if (killed.exitCode == 0 && k.atStep == 0) {
      ++finished;  // the run was faster than the delay
    } else if (killed.exitCode != 128 + 9) {
      found.push_back("the killed run ended with " + std::to_string(killed.exitCode) + ": " + killed.stderrText);
    }
    for (std::string& s : safety::CheckVersions(dir + "/left", dir + "/right", history, true)) {
      found.push_back("after the kill, " + s);
    }
    size_t left = 0;
    for (std::string& s : safety::CheckLeftovers(dir + "/left", dir + "/right", &left)) {
      found.push_back("after the kill, " + s);
    }
    temps += left;
    // The quiet third run on every other kill keeps the default plan within
    // its time; the long plan has it everywhere.
    const bool thirdRun = longPlan || i % 2 == 0;
    for (std::string& s : safety::CheckRecovery(dir + "/left", dir + "/right", dir + "/home", history, thirdRun)) {
      found.push_back(std::move(s));
    }
    for (std::string& s : found) s = tag + s;
    RemoveTree(dir);
    return found;
  });
  for (const std::string& p : problems) ADD_FAILURE() << p;
  std::printf("kills: %zu over a run of %llu steps (%lld ms); %zu timed kills came after the end; %zu temporary "
              "copies left by kills\n",
              kills.size(), static_cast<unsigned long long>(total), static_cast<long long>(runMicros / 1000),
              finished.load(), temps.load());
}
