// Run-level state: settings, the profile, the run's phase.
#pragma once

#include <cstdint>
#include <string>

namespace mirrovel {

// The [General] settings of MIRROVEL.INI.
struct Settings {
  int32_t keepDeleted = 99;
  uint8_t finishWait = 5;
  int32_t report = 0;
  int32_t alwaysWriteLog = 0;
  std::string logFile;
};

struct RunState {
  std::string configPath;
  Settings settings;
  std::string profileName;
  bool runFinished = false;
  bool overrideProtection = false;  // option A of the pair in progress
};

extern RunState runState;
void ResetRunState();

}  // namespace mirrovel
