// A whole run of mirrovel, start-up to exit code, in the test process: on
// whatever the door in use holds (a MemoryFileSystem, say), with no
// subprocess and no display. The one place that knows how a run is entered.
#pragma once

#include <string>

#include "base/path.h"
#include "base/progress.h"
#include "log/log.h"

namespace testsupport {

// Runs the profile `profile` ("" for default) as `mirrovel PROFILE` would,
// with MIRROVEL_HOME set to `home` for the length of the run, and returns the
// exit code. MIRROVEL.INI and the global log are read and written through
// the door, at `home`; the pair lock is a lock of the system, not of the
// door, so `home` must also be a directory on disk. Every piece of
// process-wide state is reset before the run and the profile cache after it,
// so that runs follow one another as separate processes would.
int RunMirrovelInProcess(const std::string& home, const std::string& profile = "");
// The same, leaving the run's report and counts in `report`.
int RunMirrovelInProcess(const std::string& home, mirrovel::RunReport& report, const std::string& profile = "");

// One pair with subdirectories (option S) run as the job loop runs it,
// reporting to `progress` and `report`; the pair job's result (0 after an
// abort). Process-wide state is reset before, the profile cache after.
int RunPairInProcess(const std::string& left, const std::string& right, mirrovel::Progress& progress,
                     mirrovel::RunReport& report);
// The same with the pair options given.
int RunPairInProcess(const std::string& left, const std::string& right, const mirrovel::PairOptions& options,
                     mirrovel::Progress& progress, mirrovel::RunReport& report);

}  // namespace testsupport
