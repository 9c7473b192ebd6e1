// Kernel services: clocks, local time, environment and the directory that
// holds MIRROVEL.INI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {

// Monotonic milliseconds, wrapping at 2^32.
uint32_t GetTickCount();

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1-12
  int hour = 0, minute = 0, second = 0, milliseconds = 0;
};
// Local time in the system time zone (TZ is honoured).
LocalTime GetLocalTime();
// Seconds since 1970-01-01 00:00:00 UTC.
int64_t CurrentTimeSeconds();
// The earliest UTC second that local time `t` (system time zone, TZ
// honoured) names: in the hour that repeats when the clocks go back, the
// first of the two; a time the zone skips (the clocks went forward) gives
// the earlier of its two readings. False when it cannot be converted.
bool LocalTimeToUtcSeconds(const LocalTime& t, int64_t& seconds);

std::optional<std::string> GetEnvironmentVariable(const std::string& name);

// The user's home directory: $HOME, else (unset or empty) the password
// database's entry for this user; empty when neither has one.
std::string HomeDirectory();

// The stand-in for the Windows directory: $MIRROVEL_HOME, else
// $XDG_CONFIG_HOME/mirrovel, else ~/.config/mirrovel.
std::string MirrovelHome();

// The running program's file (/proc/self/exe, links resolved); empty when
// it cannot be read.
std::string ExecutablePath();
// This process's id, as other processes see it.
uint64_t CurrentProcessId();
// Where the program's data file `name` is: in the data directory of the
// installation the running program belongs to (its path relative to the
// program's directory fixed at build time), else beside the program, as in
// a build tree. The installed path when neither can be read.
std::string ProgramDataFile(const std::string& name);

// An advisory whole-file lock (flock), held until the object goes or the
// process ends, however it ends: a killed holder frees it at once.
class FileLock {
 public:
  enum class Result { Held, Busy, Failed };
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }
  // Opens or creates `path` (mode 0600, never through a symbolic link,
  // close-on-exec, so no program the run starts keeps it) and takes the lock
  // without waiting. Held: `note` is written into the file. Busy: another
  // holder has it; `note` receives what that holder wrote. Failed: the file
  // could not be opened or locked; `error` is why.
  Result TryLock(const std::string& path, std::string& note, Error& error);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
