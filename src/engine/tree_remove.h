#pragma once

namespace mirrovel {

// Removes walk.rightPath and its contents under the ReadOnly and System
// rules.
void RemoveDirectoryTree();

// Removes walk.rightPath, whose directory the other side deleted, file by
// file: a file goes only when its state file records it as it is now; what
// is new or changed stays, with the directories that hold it. True when the
// directory is gone afterwards.
bool RemoveDeletedTree();

}  // namespace mirrovel
