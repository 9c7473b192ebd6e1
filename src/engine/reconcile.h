#pragma once

#include "log/context.h"

namespace mirrovel {

// Makes the level's leftPath and rightPath agree in both directions, one level
// (recursing with option S).
void ReconcileDirectories(SyncContext& ctx);

}  // namespace mirrovel
