// Run-level state: settings and the profile.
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
  uint32_t maxDelete = 0;         // MaxDelete: 0 for no limit
  uint32_t maxDeletePercent = 0;  // MaxDeletePercent: 0 for off
  bool readAhead = true;          // ReadAhead, or MIRROVEL_READAHEAD over it
};

// What one run works from.
struct RunState {
  std::string configPath;
  Settings settings;
  std::string profileName;
};

}  // namespace mirrovel
