#pragma once

namespace mirrovel {

// Makes walk.leftPath and walk.rightPath agree in both directions, one level
// (recursing with option S).
void ReconcileDirectories();

}  // namespace mirrovel
