// A signal stops a run as a confirmed Abort does; the headless status line
// is drawn only on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/fixture.h"

using namespace testsupport;

namespace {

// Runs the program as a child process on a tree large enough to catch it at work, then judges it
// by its exit code, its standard error and the two trees. One test signals the child in mid-copy
// and lets a second run finish the job. The other looks at standard error first as plain output,
// then through a pseudo-terminal. Both start a child with Spawn, which returns -1 on failure, and
// collect it with Wait.
pid_t Spawn(const std::vector<std::string>& envStrings, int stderrFd) {
  std::vector<std::string> env = envStrings;
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = MIRROVEL_EXE;
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A death by signal is reported as 128 plus the signal's number, so a SIGTERM left to its default
// action gives 143 and cannot pass for the exit code 1 that the signal test expects.
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void MakeBigTree(const std::string& root, int dirs, int files) {
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    MakeDirs(dir);
    for (int f = 0; f < files; ++f) WriteFile(dir + "/f" + std::to_string(f), std::string(2048, char('a' + f % 26)));
  }
}

class Signals : public ::testing::TestWithParam<int> {};

TEST_P(Signals, StopTheRunCleanlyAndTheNextRunCompletesIt) {
  TempDir t;
  const std::string home = t / "home";
  MakeBigTree(t / "a", 120, 30);
  WritePairConfig(home, t / "a", t / "b");
  const std::string errPath = t / "stderr.txt";
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = Spawn(MirrovelEnvironment(home), errFd);
  close(errFd);
  // The pid has to be checked before kill uses it: kill with -1 signals every process the user may
  // signal.
  ASSERT_GT(pid, 0);
  // Wait until the copy is under way (in the hidden directory that takes
  // the name "b" when it ends), then signal once.
  auto underWay = [&t]() {
    for (const auto& e : std::filesystem::directory_iterator(t.path()))
      if (platform::IsTempName(e.path().filename().string()) && Exists(e.path().string() + "/d0/f0")) return true;
    // The rename may fall between two looks, so the final name counts as well.
    return Exists(t / "b/d0/f0");
  };
  // 2000 waits of 5 ms come to about ten seconds; after that the signal is sent whatever has been
  // copied.
  for (int i = 0; i < 2000 && !underWay(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, GetParam());
  EXPECT_EQ(Wait(pid), 1);
  EXPECT_NE(ReadFile(errPath).find("The Replication process was aborted."), std::string::npos);
  const auto copied = ReadTree(t / "b");
  // Fewer entries than in the source prove that the signal cut the run short. A tree small enough
  // to be finished first would fail here.
  EXPECT_LT(copied.size(), ReadTree(t / "a").size());
  // Every file that arrived is whole, and the state files were written.
  for (const auto& [rel, content] : copied) {
    if (content != "<dir>") {
      EXPECT_EQ(content, ReadFile(t / ("a/" + rel))) << rel;
    }
  }
  EXPECT_TRUE(Exists(t / "b/!MIRROVE.INI"));
  EXPECT_EQ(RunMirrovel(home).exitCode, 0);
  EXPECT_EQ(ReadTree(t / "a"), ReadTree(t / "b"));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, Signals, ::testing::Values(SIGTERM, SIGINT));

TEST(HeadlessStatusLine, DrawnOnATerminalOnly) {
  TempDir t;
  const std::string home = t / "home";
  MakeBigTree(t / "a", 20, 20);
  WritePairConfig(home, t / "a", t / "b");

  // Not a terminal: nothing but the boxes' lines.
  const RunResult plain = RunMirrovel(home);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.stderrText.find('\r'), std::string::npos) << plain.stderrText;

  // A terminal: the status line is redrawn in place.
  RemoveTree(t / "b");
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave end can be opened only after grantpt and unlockpt have prepared it.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const pid_t pid = Spawn(MirrovelEnvironment(home), slave);
  // The child must hold the only slave end. With this copy open, the loop below would see no end
  // when the child exits and would sit out the ten-second poll.
  close(slave);
  ASSERT_GT(pid, 0);
  std::string seen;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the child closed its end
    seen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  // Waiting comes after the reading, because a child that fills the terminal's buffer blocks until
  // somebody empties it.
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_NE(seen.find('\r'), std::string::npos);
  EXPECT_NE(seen.find("copied"), std::string::npos) << seen;
  EXPECT_EQ(ReadTree(t / "a"), ReadTree(t / "b"));
  // Nothing of it reaches a log.
  for (const auto& line : ReadLines(home + "/MIRROVEL.LOG")) EXPECT_EQ(line.find("copied,"), std::string::npos);
}

}  // namespace
