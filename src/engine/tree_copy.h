#pragma once

#include <string>

namespace mirrovel {

// Creates `path` and every missing directory above it; logs
// "Created directory: %s.", or "Directory %s could not be created." (a
// failure, in both activity logs). True when `path` exists as a directory
// afterwards.
bool CreateDirectoryPath(const std::string& path);

// Copies the contents of walk.leftPath into the existing walk.rightPath,
// recursively with option S, and records every copied entry in both state
// files.
void CopyDirectoryTree();

}  // namespace mirrovel
