// Shared set-up for the state-database tests: a fresh temporary directory,
// clean process-wide state, and helpers that make real files with chosen
// sizes and times.
#pragma once

#include "support/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "log/context.h"
#include "log/log.h"
#include "testing/faults.h"
#include "platform/window.h"
#include "ui/status_dialog.h"
#include "store/profile.h"

namespace mirrovel::testing {

using testsupport::UtcSeconds;

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    platform::ResetProfileCache();
    testing_fs::faults::Configure("");
    win::SetBackend(win::headless::Make());
    // Failures reach the run report only while a report is kept.
    report_.report = 1;
    // The activity logs go to the directories under test, never elsewhere.
    level_.leftPath = root_;
    level_.rightPath = root_;
  }

  void TearDown() override {
    testing_fs::faults::Configure("");
    platform::ResetProfileCache();
  }

  // An empty run report, still kept.
  void ResetReport() {
    report_.lines.clear();
    report_.refusedLogs.clear();
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  std::string MakeDir(const std::string& relative) {
    std::string p = Path(relative);
    EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    return p;
  }

  static void SetTimes(const std::string& p, int64_t seconds, long nanoseconds = 0) {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(seconds);
    ts[0].tv_nsec = nanoseconds;
    ts[1] = ts[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  // A file of `size` bytes (sparse beyond a few bytes) last written at
  // `seconds` UTC.
  static void MakeFile(const std::string& p, uint64_t size, int64_t seconds, long nanoseconds = 0,
                       mode_t mode = 0644) {
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    SetTimes(p, seconds, nanoseconds);
  }

  testsupport::TempDir tmp_;
  std::string root_;
  // The pair's context, with the status dialog's progress (no dialog) so
  // that the work's questions reach the headless backend.
  PairOptions options_;
  Level level_;
  StatusDialog status_;
  StatusProgress progress_{status_};
  RunReport report_;
  SyncContext ctx_{options_, level_, progress_, report_};
};

}  // namespace mirrovel::testing
