/*
 * Both full versions reset process-wide state, call into the program and then drop the profile
 * cache, keeping the result until that is done. The shorter overloads only supply a report or
 * options and forward.
 */
#include "support/in_process.h"

#include <cstdlib>

#include "base/path.h"
#include "engine/pair_job.h"
#include "run/mirrovel_main.h"
#include "store/profile.h"

namespace testsupport {

int RunMirrovelInProcess(const std::string& home, const std::string& profile) {
  mirrovel::RunReport report;
  return RunMirrovelInProcess(home, report, profile);
}

int RunMirrovelInProcess(const std::string& home, mirrovel::RunReport& report, const std::string& profile) {
  const char* saved = std::getenv("MIRROVEL_HOME");
  // Copied now, since the setenv below may invalidate the storage that getenv returned.
  const std::string savedValue = saved != nullptr ? saved : "";
  setenv("MIRROVEL_HOME", home.c_str(), 1);
  mirrovel::ResetProcessState();
  const int code = mirrovel::MirrovelMain(profile, report);
  platform::ResetProfileCache();
  // Only the null test uses the old pointer: a variable that was set but empty comes back empty,
  // an unset one is unset again.
  if (saved != nullptr) {
    setenv("MIRROVEL_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("MIRROVEL_HOME");
  }
  return code;
}

int RunPairInProcess(const std::string& left, const std::string& right, mirrovel::Progress& progress,
                     mirrovel::RunReport& report) {
  mirrovel::PairOptions options;
  options.includeSubdirs = true;
  return RunPairInProcess(left, right, options, progress, report);
}

int RunPairInProcess(const std::string& left, const std::string& right, const mirrovel::PairOptions& options,
                     mirrovel::Progress& progress, mirrovel::RunReport& report) {
  // MIRROVEL_HOME is not touched on this path, so the caller's value stays in force.
  mirrovel::ResetProcessState();
  const int result = mirrovel::RunPairJob(left, right, options, progress, report);
  platform::ResetProfileCache();
  return result;
}

}  // namespace testsupport
