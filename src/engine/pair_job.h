#pragma once

#include <string>

#include "base/path.h"
#include "base/progress.h"
#include "log/log.h"

namespace mirrovel {

// Carries out one profile entry. 1: the pair ran to its end; 0: the run must
// stop (abort, or neither directory present).
int RunPairJob(const std::string& leftName, const std::string& rightName, const PairOptions& options,
               Progress& progress, RunReport& report);

}  // namespace mirrovel
