#pragma once

#include "log/context.h"

namespace mirrovel {

// Removes the level's directory on `side` and its contents under the
// ReadOnly and System rules; the other side's directory only hears of
// failures.
void RemoveDirectoryTree(SyncContext& ctx, Side side);

// What RemoveDeletedTree left behind.
enum class TreeRemoval {
  Removed,   // the directory is gone
  KeptWork,  // new or changed entries stay, with the directories that hold them
  Protected, // only files the ReadOnly and System rules protect stay, or
             // files named like the state file or activity log in another
             // letter case (never synchronised, never deleted)
  Failed,    // a listing, deletion or removal failed, or the run was aborted
};

// Removes the level's directory on `side`, whose partner the other side
// deleted, file by file: a file goes only when its state file records it as it is now; what
// is new or changed stays, with the directories that hold them. A failure
// anywhere in the tree gives Failed (even where work was kept too), so that
// a passing fault never reads as work to bring back. A protected file that
// stays is no failure: it neither hides kept work nor counts as such.
TreeRemoval RemoveDeletedTree(SyncContext& ctx, Side side);

}  // namespace mirrovel
