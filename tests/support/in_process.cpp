#include "support/in_process.h"

#include <cstdlib>

#include "run/mirrovel_main.h"
#include "store/profile.h"

namespace testsupport {

int RunMirrovelInProcess(const std::string& home, const std::string& profile) {
  mirrovel::RunReport report;
  return RunMirrovelInProcess(home, report, profile);
}

int RunMirrovelInProcess(const std::string& home, mirrovel::RunReport& report, const std::string& profile) {
  const char* saved = std::getenv("MIRROVEL_HOME");
  const std::string savedValue = saved != nullptr ? saved : "";
  setenv("MIRROVEL_HOME", home.c_str(), 1);
  mirrovel::ResetProcessState();
  const int code = mirrovel::MirrovelMain(profile, report);
  platform::ResetProfileCache();
  if (saved != nullptr) {
    setenv("MIRROVEL_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("MIRROVEL_HOME");
  }
  return code;
}

}  // namespace testsupport
