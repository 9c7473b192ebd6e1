// Reading listings ahead changes no outcome of a run, even where the
// read-ahead fails: the run is the same with it on and off.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/progress.h"
#include "engine/sync_pair.h"
#include "log/log.h"
#include "platform/fs.h"
#include "support/in_process.h"
#include "testing/forwarding_file_system.h"

namespace {

using namespace synctest;
using testsupport::MirrovelEnvironment;
using testsupport::ReadFile;
using testsupport::ReadLines;

constexpr uid_t kStranger = 54321;

struct StrangerRun {
  int exitCode = -1;
  std::vector<std::string> lines;  // what the run added to the global log
  std::string stderrText;
};

// Runs the program on the pair as an unprivileged user, who owns the whole
// fixture (so that only the rights a test takes away are missing).
StrangerRun RunAsStranger(const Pair& p, const std::vector<std::string>& env) {
  StrangerRun run;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(p.tmp.path()))
    EXPECT_EQ(lchown(entry.path().c_str(), kStranger, kStranger), 0) << entry.path();
  EXPECT_EQ(lchown(p.tmp.path().c_str(), kStranger, kStranger), 0);
  const size_t seen = ReadLines(p.home + "/MIRROVEL.LOG").size();
  std::vector<std::string> envStrings = MirrovelEnvironment(p.home, env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {"setpriv", "--reuid=" + std::to_string(kStranger),
                                         "--regid=" + std::to_string(kStranger), "--clear-groups", MIRROVEL_EXE};
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = p.tmp / "stderr";
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(errFd, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(errFd, 2) < 0) _exit(126);
    execve("/usr/bin/setpriv", argv.data(), envp.data());
    _exit(127);
  }
  close(errFd);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.stderrText = p.Normalize(ReadFile(errPath));
  const std::vector<std::string> all = ReadLines(p.home + "/MIRROVEL.LOG");
  for (size_t i = seen; i < all.size(); ++i) {
    // Without the stamp ("dd.mm.yy;hh:mm:ss: "), which differs between runs.
    const std::string& line = all[i];
    const bool stamped = line.size() > 21 && line[9] == ';' && line[19] == ':' && line[20] == ' ';
    run.lines.push_back(p.Normalize(stamped ? line.substr(21) : line));
  }
  return run;
}

// A subdirectory the user may not read, on a pair that has work besides:
// its read-ahead fails, and the read in place fails as without read-ahead
// (the level is left, nothing of the other side is deleted), while the
// rest of the pair is synchronised.
TEST(EngineReadAhead, AnUnreadableDirectoryFailsAsWithoutReadAhead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  std::unique_ptr<Pair> pairs[2];
  StrangerRun runs[2];
  for (int on = 0; on < 2; ++on) {
    SCOPED_TRACE(on ? "read-ahead on" : "read-ahead off");
    pairs[on] = std::make_unique<Pair>();
    Pair& p = *pairs[on];
    Put(p.left, "top.txt", "top");
    Put(p.left, "ok/x.txt", "x1");
    Put(p.left, "ok/deeper/w.txt", "w");
    Put(p.left, "sub/y.txt", "y");
    Put(p.left, "sub/deeper/z.txt", "z");
    ASSERT_EQ(p.Run().exitCode, 0);
    Put(p.left, "ok/x.txt", "x2", kT0 + 100);
    Put(p.left, "sub/y.txt", "y2", kT0 + 100);
    ASSERT_EQ(chmod(p.L("sub").c_str(), 0300), 0);
    // Older than a moment, or nothing would be read ahead at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    runs[on] = RunAsStranger(p, {std::string("MIRROVEL_READAHEAD=") + (on ? "1" : "0")});
    EXPECT_EQ(runs[on].exitCode, 4) << runs[on].stderrText;
    EXPECT_EQ(ReadFile(p.R("ok/x.txt")), "x2");
    EXPECT_EQ(ReadFile(p.R("sub/y.txt")), "y");
    EXPECT_EQ(ReadFile(p.R("sub/deeper/z.txt")), "z");
    ASSERT_EQ(chmod(p.L("sub").c_str(), 0700), 0);
  }
  EXPECT_EQ(runs[1].lines, runs[0].lines);
  EXPECT_EQ(runs[1].stderrText, runs[0].stderrText);
  EXPECT_EQ(pairs[1]->LeftTree(), pairs[0]->LeftTree());
  EXPECT_EQ(pairs[1]->RightTree(), pairs[0]->RightTree());
}

// Records the batches of directories the walk says it will list next.
class HintRecorder : public testing_fs::ForwardingFileSystem {
 public:
  HintRecorder() : ForwardingFileSystem(platform::CurrentFileSystem()) {}
  void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) override {
    batches.push_back(dirs);
    ForwardingFileSystem::ListAhead(dirs, dosAttributes);
  }
  std::vector<std::vector<std::string>> batches;
};

// After a level's two snapshots the walk names the directories it will
// enter, in its order, both sides of each: those on both sides. A
// directory on one side only is copied as a tree and not named, nor is a
// level's only directory; without subdirectories, or with ReadAhead off,
// nothing is.
TEST(EngineReadAhead, TheWalkNamesTheDirectoriesItEntersNext) {
  const struct {
    const char* name;
    bool subdirs, readAhead;
    std::vector<std::vector<std::string>> batches;  // relative, "L/..." or "R/..."
  } cases[] = {
      // a/x is a's only directory: the walk enters it at once, unnamed.
      {"SubdirectoriesAndReadAhead", true, true, {{"L/a", "R/a", "L/b", "R/b"}}},
      {"ReadAheadOff", true, false, {}},
      {"NoSubdirectories", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir t;
    const std::string left = t / "L", right = t / "R";
    for (const std::string& root : {left, right}) {
      Put(root, "a/x/f.txt", "f");
      Put(root, "b/g.txt", "g");
      Put(root, "top.txt", "t");
    }
    Put(left, "c/only-left.txt", "c");
    Put(right, "e/only-right.txt", "e");
    HintRecorder recorder;
    platform::ScopedFileSystem installed(recorder);
    mirrovel::PairOptions options;
    options.includeSubdirs = c.subdirs;
    options.readAhead = c.readAhead;
    mirrovel::NullProgress progress;
    mirrovel::RunReport report;
    testsupport::RunPairInProcess(left, right, options, progress, report);
    std::vector<std::vector<std::string>> expected;
    for (const auto& batch : c.batches) {
      expected.emplace_back();
      for (const std::string& rel : batch) expected.back().push_back((rel[0] == 'L' ? left : right) + rel.substr(1));
    }
    EXPECT_EQ(recorder.batches, expected);
    if (c.subdirs) {
      EXPECT_EQ(testsupport::ReadTree(left), testsupport::ReadTree(right));
    }
  }
}

}  // namespace
