// The platform layer's error for an errno value, for tests of the Linux side
// that expect a particular system error, and its printing in assertions.
#pragma once

#include <ostream>

#include "platform/error.h"
#include "platform/linux/errors.h"

namespace platform {
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << "Error{" << static_cast<int>(error.code) << ", \"" << error.message << "\"}";
}
}  // namespace platform

namespace testsupport {
inline platform::Error SystemError(int errnoValue) { return platform::linuxfs::ErrorFromErrno(errnoValue); }
}  // namespace testsupport
