/*
 * Holds the one global walk state, swaps its paths and its status controls separately, and builds
 * or cuts path strings without touching that state.
 */
#include "engine/walk.h"

#include <utility>

#include "run/pump.h"

namespace mirrovel {

WalkState walk;

void ResetWalkState() { walk = WalkState{}; }

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// `name` must not be `out` itself, which is overwritten before `name` is read.
void JoinPathInto(std::string& out, const std::string& directory, const std::string& name) {
  out.assign(directory);
  if (directory.empty() || directory.back() != '/') out.push_back('/');
  out.append(name);
}

// "/a/b" gives "/a" and "/a" gives "/"; a path without a slash comes back unchanged.
std::string CutLastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SwapPathControls() {
  walk.leftPathControl = walk.leftPathControl == kStatusLeftPath ? kStatusRightPath : kStatusLeftPath;
  walk.rightPathControl = walk.rightPathControl == kStatusLeftPath ? kStatusRightPath : kStatusLeftPath;
}

// leftFile, rightFile and the path controls stay as they are.
void ExchangeSides() { std::swap(walk.leftPath, walk.rightPath); }

// With no status dialog the text is dropped.
void ShowStatus(int control, const std::string& text) {
  if (pumpState.statusDialog != 0) win::SetDlgItemText(pumpState.statusDialog, control, text);
}

}  // namespace mirrovel
