#pragma once

#include <string>

#include "log/context.h"

namespace mirrovel {

// Creates `path` when its parent directory exists (a missing parent is
// never made: it may be a drive that is not mounted) and nothing else holds
// its name; logs "Created directory: %s.", or "Directory %s could not be
// created." with the reason (a failure, in both activity logs). True when
// `path` exists as a directory afterwards.
// With `stage`, the last directory is made under a hidden name (see
// platform::CreateStagedDirectory) unless one is staged already.
bool CreateDirectoryPath(SyncContext& ctx, const std::string& path, bool stage = false);

// Creates the level's rightPath (see CreateDirectoryPath) and copies its
// leftPath into it with CopyDirectoryTree. A directory that is made
// here is filled under a hidden name and takes its own when the copy ends,
// or is cancelled, so that nobody meets it half made and its files need no
// hidden stage each. True when the level's rightPath exists as a directory
// afterwards; false with "Directory %s could not be created." logged.
bool CopyIntoNewDirectory(SyncContext& ctx);

// Copies the contents of the level's leftPath into its existing rightPath,
// recursively with option S, and records every copied entry in both state
// files.
void CopyDirectoryTree(SyncContext& ctx);

}  // namespace mirrovel
