#pragma once

#include <string>

#include "platform/window.h"

namespace mirrovel {

// Carries out one profile entry. 1: the pair ran to its end; 0: the run must
// stop (abort, or neither directory present).
int RunPairJob(const std::string& leftName, const std::string& rightName, bool includeSubdirs,
               win::Hwnd statusDialog);

}  // namespace mirrovel
