#pragma once

namespace mirrovel {

// Removes walk.rightPath and its contents under the ReadOnly and System
// rules.
void RemoveDirectoryTree();

}  // namespace mirrovel
