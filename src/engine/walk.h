// The walk state shared by the engine while a pair job runs, and the path
// operations.
#pragma once

#include <string>

#include "base/dialog_controls.h"

namespace mirrovel {

struct WalkState {
  std::string leftPath;
  std::string rightPath;
  std::string leftFile;
  std::string rightFile;
  int leftPathControl = kStatusLeftPath;
  int rightPathControl = kStatusRightPath;
  bool includeSubdirs = false;
};
extern WalkState walk;
void ResetWalkState();

// "dir/name", with no doubled separator when dir already ends in "/".
std::string JoinPath(const std::string& directory, const std::string& name);
// The same into `out`, reusing its storage.
void JoinPathInto(std::string& out, const std::string& directory, const std::string& name);
// Cuts at the last "/"; the root stays "/".
std::string CutLastComponent(const std::string& path);
void SwapPathControls();
// Exchanges leftPath and rightPath.
void ExchangeSides();

// Shows a text in a status-dialog control.
void ShowStatus(int control, const std::string& text);

}  // namespace mirrovel
