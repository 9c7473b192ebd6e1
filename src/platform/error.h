// What a failed call of the platform layer tells its caller. The layer's
// callers never see an operating system's own error numbers: each failing
// call records one of these as the calling thread's last error, which stays
// until the next failure, so a caller reads it right after the call that
// failed (as with the Win32 last error).
#pragma once

#include <string>

namespace platform {

enum class ErrorCode {
  None,
  NotFound,       // nothing at the path
  NotADirectory,  // a component of the path is not a directory
  IsADirectory,
  Exists,
  AccessDenied,
  NotPermitted,
  NotEmpty,
  IsALink,       // a symbolic link where none may be
  TooManyLinks,  // a file with a second name where none may be
  Moved,         // a directory moved away while the run worked in it
  NoSpace,
  OutOfMemory,
  QuotaExceeded,
  ReadOnly,  // a read-only file system
  Busy,
  NameTooLong,
  CrossDevice,
  Unsupported,
  Invalid,
  BadFile,
  WouldBlock,
  Interrupted,
  Io,
  Other,
};

struct Error {
  ErrorCode code = ErrorCode::None;
  // The system's own words for it, as the logs print them; empty for None.
  std::string message;

  bool failed() const { return code != ErrorCode::None; }
  bool operator==(const Error& other) const = default;
};

// The last error recorded on this thread (None before any).
const Error& LastError();
void SetLastError(Error error);
// An error of `code` in the words the system uses for it.
Error ErrorFor(ErrorCode code);

}  // namespace platform
