// Power cuts, simulated as SQLite's crash tests do: everything not yet
// flushed is lost (or, in the partial mode, a later part of it). First the
// platform's undo journal itself, in child processes; then whole runs of the
// executable cut at many points, each followed by a clean run that must
// converge without losing or tearing anything the user wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "safety/crash_support.h"
#include "support/fixture.h"
#include "testing/powercut.h"

using namespace testsupport;

namespace {

// The exit status of `body` run in a child process: its exit code, or 128
// plus the signal that ended it. The body reports a failed step by exiting
// with 100 + the step's index.
int InChild(const std::function<void()>& body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One change each, made through the platform layer as the engine makes them.
using Change = std::function<bool(const std::string& root)>;

bool CopyInto(const std::string& target, size_t blocks, bool withAttributes) {
  std::string temp;
  platform::File out = platform::CreateTempBeside(target, temp);
  if (!out.IsOpen()) return false;
  const std::string block(65535, 'n');
  for (size_t i = 0; i < blocks; ++i) {
    if (out.Write(block.data(), block.size()) != static_cast<long>(block.size())) return false;
  }
  if (withAttributes) {
    platform::FindData source;
    source.ftLastWriteTime = platform::UnixToFileTime(1500000000, 0);
    source.ftLastAccessTime = source.ftLastWriteTime;
    if (!platform::SetFileAttributes(temp, platform::FILE_ATTRIBUTE_ARCHIVE) ||
        !platform::SetTimesAndMode(out, source, 0640)) {
      return false;
    }
  }
  return out.Close() && platform::ReplaceFile(temp, target);
}

const std::vector<Change>& Changes() {
  static const std::vector<Change> changes = {
      [](const std::string& r) { return platform::DeleteFile(r + "/del"); },
      [](const std::string& r) { return platform::MoveFile(r + "/ren", r + "/ren2"); },
      [](const std::string& r) { return platform::CreateDirectory(r + "/newdir"); },
      [](const std::string& r) { return CopyInto(r + "/newdir/x", 3, false); },
      [](const std::string& r) { return CopyInto(r + "/over", 1, true); },
      [](const std::string& r) { return platform::RemoveDirectory(r + "/emptydir"); },
      [](const std::string& r) { return platform::WriteFileAtomically(r + "/!MIRROVE.INI", "[General]\nID=new\n", false); },
      [](const std::string& r) {
        platform::File log = platform::OpenForAppend(r + "/!MIRROVE.LOG");
        return log.IsOpen() && log.Write("appended\n", 9) == 9;
      },
      [](const std::string& r) {
        return platform::SetFileAttributes(r + "/attr", platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_HIDDEN);
      },
      // A copy that fails and discards its temporary file.
      [](const std::string& r) {
        std::string temp;
        platform::File out = platform::CreateTempBeside(r + "/discarded", temp);
        return out.IsOpen() && out.Write("part", 4) == 4 && out.Close() && platform::DeleteFile(temp);
      },
      // A state file's value overwritten in place.
      [](const std::string& r) {
        std::string text;
        platform::FileIdentity identity;
        return platform::ReadWholeFile(r + "/patched.ini", text, &identity) &&
               platform::OverwriteInPlace(r + "/patched.ini", identity, {platform::Patch{6, "bbbb"}}, false) ==
                   platform::PatchResult::Done;
      },
  };
  return changes;
}

void MakeStartingTree(const std::string& root) {
  MakeDirs(root + "/emptydir");
  chmod((root + "/emptydir").c_str(), 0750);
  WriteFile(root + "/del", "to be deleted");
  WriteFile(root + "/ren", "to be renamed");
  WriteFile(root + "/over", "old content of over");
  WriteFile(root + "/attr", "attributes change");
  WriteFile(root + "/!MIRROVE.INI", "[General]\nID=old\n");
  WriteFile(root + "/patched.ini", "[S]\nk=aaaa\n");
  WriteFile(root + "/!MIRROVE.LOG", "old log line\n");
  ASSERT_TRUE(platform::SetFileAttributes(root + "/emptydir", platform::FILE_ATTRIBUTE_SYSTEM));
}

// Runs changes [from, to) below the trusted root; exits the child when one
// fails.
void Apply(const std::string& root, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (!Changes()[i](root)) _exit(100 + static_cast<int>(i));
  }
}

// The tree after the first `count` changes, made without any simulation.
std::map<std::string, std::string> StateAfter(size_t count) {
  TempDir dir;
  const std::string root = dir / "root";
  MakeStartingTree(root);
  const int status = InChild([&] {
    platform::SetTrustedRoots(root, dir / "other");
    Apply(root, 0, count);
  });
  EXPECT_EQ(status, 0);
  return safety::Fingerprint(root, true);
}

// The steps the changes [0, count) take.
uint64_t StepsOf(size_t count) {
  TempDir dir;
  const std::string root = dir / "root";
  MakeStartingTree(root);
  const int status = InChild([&] {
    platform::SetTrustedRoots(root, dir / "other");
    testing_fs::powercut::ConfigureKill(0);
    Apply(root, 0, count);
    _exit(static_cast<int>(testing_fs::powercut::Operations()));
  });
  EXPECT_LT(status, 128);
  return static_cast<uint64_t>(status);
}

}  // namespace

// A cut at the first barrier loses every change; one after a barrier keeps
// what the barrier covered and loses the rest. The journal's own directory
// is gone either way.
TEST(PowerLossJournal, CutLosesExactlyWhatNoBarrierCovered) {
  const size_t all = Changes().size();
  struct Case {
    const char* name;
    size_t barrierAfter;  // changes covered by a barrier before the cut
  };
  for (const Case c : {Case{"no barrier", 0}, Case{"barrier after five changes", 5}, Case{"barrier after all", all}}) {
    SCOPED_TRACE(c.name);
    const uint64_t before = StepsOf(c.barrierAfter);
    const uint64_t total = StepsOf(all);
    TempDir dir;
    const std::string root = dir / "root";
    MakeStartingTree(root);
    // The barrier after the changes is the step the cut falls on; an earlier
    // barrier is one more step.
    const uint64_t cutAt = total + (c.barrierAfter > 0 ? 2 : 1);
    const int status = InChild([&] {
      platform::SetTrustedRoots(root, dir / "other");
      testing_fs::powercut::ConfigurePowerCut(cutAt, false, 0);
      Apply(root, 0, c.barrierAfter);
      if (c.barrierAfter > 0) platform::DataBarrier();
      Apply(root, c.barrierAfter, all);
      platform::DataBarrier();
      _exit(99);  // the cut did not come
    });
    ASSERT_EQ(status, 137);
    EXPECT_EQ(safety::Fingerprint(root), StateAfter(c.barrierAfter)) << before << " steps before the barrier";
    EXPECT_FALSE(Exists(root + "/.mvpowercut"));
  }
}

// In the partial mode each change survives whole or not at all, in any
// order, except that what depends on a lost change is lost with it: every
// name (temporary copies aside) is as before the changes or as after all of
// them, a file copied into a new directory is never there without the
// directory, and different seeds keep different sets, some of which no
// orderly prefix of the changes could leave.
TEST(PowerLossJournal, PartialCutKeepsWholeChangesInAnyOrder) {
  const size_t all = Changes().size();
  std::vector<std::map<std::string, std::string>> prefixes;
  for (size_t k = 0; k <= all; ++k) prefixes.push_back(StateAfter(k));
  const auto& none = prefixes.front();
  const auto& every = prefixes.back();
  const uint64_t total = StepsOf(all);
  std::set<std::map<std::string, std::string>> outcomes;
  size_t unordered = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const std::string root = dir / "root";
    MakeStartingTree(root);
    const int status = InChild([&] {
      platform::SetTrustedRoots(root, dir / "other");
      testing_fs::powercut::ConfigurePowerCut(total + 1, true, seed);
      Apply(root, 0, all);
      platform::DataBarrier();
      _exit(99);
    });
    ASSERT_EQ(status, 137);
    const auto now = safety::Fingerprint(root, true);
    std::set<std::string> names;
    for (const auto* m : {&none, &every, &now}) {
      for (const auto& [name, value] : *m) names.insert(name);
    }
    auto valueIn = [](const std::map<std::string, std::string>& m, const std::string& name) {
      auto it = m.find(name);
      return it == m.end() ? std::string("<absent>") : it->second;
    };
    for (const std::string& name : names) {
      const std::string v = valueIn(now, name);
      EXPECT_TRUE(v == valueIn(none, name) || v == valueIn(every, name)) << name << " is half changed: " << v;
    }
    if (now.count("newdir/x") != 0) {
      EXPECT_EQ(now.count("newdir"), 1u);
    }
    outcomes.insert(now);
    bool isPrefix = false;
    for (const auto& p : prefixes) isPrefix = isPrefix || p == now;
    if (!isPrefix) ++unordered;
  }
  EXPECT_GE(outcomes.size(), 4u) << "the seeds keep too few different sets of changes";
  EXPECT_GE(unordered, 1u) << "every outcome was an orderly prefix";
}

// A kill keeps everything done before it: nothing is undone.
TEST(PowerLossJournal, KillKeepsWhatWasDone) {
  TempDir dir;
  const std::string root = dir / "root";
  MakeStartingTree(root);
  const uint64_t two = StepsOf(2);
  const int status = InChild([&] {
    platform::SetTrustedRoots(root, dir / "other");
    testing_fs::powercut::ConfigureKill(two + 1);
    Apply(root, 0, Changes().size());
    _exit(99);
  });
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_EQ(safety::Fingerprint(root, true), StateAfter(2));
}

// The variables are read strictly; a value that cannot be read leaves the
// run unsimulated and says so.
TEST(PowerLossJournal, EnvironmentIsReadStrictly) {
  struct Case {
    std::vector<std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {{"MIRROVEL_POWERCUT=x"}, "cannot be read"},
      {{"MIRROVEL_POWERCUT=3:"}, "cannot be read"},
      {{"MIRROVEL_KILLAT=1:2"}, "cannot be read"},
      {{"MIRROVEL_KILLAT=1", "MIRROVEL_POWERCUT=1"}, "exclude each other"},
      {{"MIRROVEL_KILLAT=0"}, "platform operations"},
      {{"MIRROVEL_POWERCUT=0:7"}, "platform operations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    TempDir dir;
    const std::string left = dir / "left", right = dir / "right", home = dir / "home";
    MakeDirs(left);
    WriteFile(left + "/f", "f");
    WritePairConfig(home, left, right);
    const RunResult run = RunMirrovel(home, {}, c.env);
    EXPECT_EQ(run.exitCode, 0) << run.stderrText;
    EXPECT_NE(run.stderrText.find(c.says), std::string::npos) << run.stderrText;
    EXPECT_EQ(ReadFile(right + "/f"), "f");
  }
}

// The whole program cut at many points of a run over a pair with changes of
// every kind on both sides. After each cut, and after the clean run that
// follows, nothing the user wrote is lost or torn; that run converges, state
// files parse, and a third run has nothing to do.
TEST(PowerLossRun, EveryCutPointRecovers) {
  TempDir base(TempPlace::kMemory);
  const std::string tl = base / "template/left", tr = base / "template/right", th = base / "template/home";
  safety::History history;
  ASSERT_NO_THROW(history = safety::BuildSmallHistory(tl, tr, th));

  auto prepare = [&](const std::string& dir) {
    safety::CopyTree(tl, dir + "/left");
    safety::CopyTree(tr, dir + "/right");
    WritePairConfig(dir + "/home", dir + "/left", dir + "/right");
  };
  // An uncut run: how many steps there are, and that the plan itself holds.
  uint64_t total = 0;
  {
    const std::string dir = base / "count";
    prepare(dir);
    const RunResult run = RunMirrovel(dir + "/home", {}, {"MIRROVEL_POWERCUT=0"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    total = safety::OperationCount(run.stderrText);
    ASSERT_GT(total, 50u) << run.stderrText;
    const auto problems = safety::CheckRecovery(dir + "/left", dir + "/right", dir + "/home", history);
    ASSERT_TRUE(problems.empty()) << problems.front();
    RemoveTree(dir);
  }

  // Every step when asked for the long plan, else a seeded sample that
  // always holds the first and the last; and cuts that keep part of the
  // journal.
  struct Point {
    uint64_t at;
    bool partial;
    uint64_t seed;
  };
  std::vector<Point> points;
  std::mt19937_64 rng(20261222);
  std::set<uint64_t> whole;
  if (safety::LongTests() || total <= 70) {
    for (uint64_t n = 1; n <= total; ++n) whole.insert(n);
  } else {
    whole = {1, total};
    while (whole.size() < 60) whole.insert(1 + rng() % total);
  }
  for (uint64_t n : whole) points.push_back({n, false, 0});
  // Most partial cuts fall in the last quarter, where the state files are
  // written: a missing barrier before them shows there.
  const size_t partials = safety::LongTests() ? 2 * total : 40;
  for (size_t i = 0; i < partials; ++i) {
    const uint64_t at = i % 3 == 0 ? 1 + rng() % total : total - rng() % (total / 4 + 1);
    points.push_back({at, true, rng() % 1000000});
  }

  const auto problems = safety::RunSpread(points.size(), 2, [&](size_t i) {
    const Point& p = points[i];
    const std::string tag = "cut at " + std::to_string(p.at) + (p.partial ? ":" + std::to_string(p.seed) : "") + ": ";
    const std::string dir = base / ("p" + std::to_string(i));
    prepare(dir);
    const std::string value = std::to_string(p.at) + (p.partial ? ":" + std::to_string(p.seed) : "");
    const RunResult cut = RunMirrovel(dir + "/home", {}, {"MIRROVEL_POWERCUT=" + value});
    std::vector<std::string> found;
    if (cut.exitCode != 137) found.push_back("the cut run ended with " + std::to_string(cut.exitCode) + ": " + cut.stderrText);
    for (std::string& s : safety::CheckVersions(dir + "/left", dir + "/right", history, true)) {
      found.push_back("after the cut, " + s);
    }
    for (std::string& s : safety::CheckRecovery(dir + "/left", dir + "/right", dir + "/home", history)) {
      found.push_back(std::move(s));
    }
    for (std::string& s : found) s = tag + s;
    RemoveTree(dir);
    return found;
  });
  for (const std::string& p : problems) ADD_FAILURE() << p;
  std::printf("power cuts: %zu points over a run of %llu steps\n", points.size(),
              static_cast<unsigned long long>(total));
}
