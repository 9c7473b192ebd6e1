// errno as the platform layer's error, for the Linux side of the layer.
#pragma once

#include "platform/error.h"

namespace platform::linuxfs {

// The error for an errno value, with the system's text for it (None for 0).
Error ErrorFromErrno(int error);

}  // namespace platform::linuxfs
