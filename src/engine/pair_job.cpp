#include "engine/pair_job.h"

#include "engine/reconcile.h"
#include "engine/state_commit.h"
#include "engine/tree_copy.h"
#include "engine/walk.h"
#include "log/log.h"
#include "platform/fs.h"
#include "run/counters.h"
#include "run/pump.h"

namespace mirrovel {

int RunPairJob(const std::string& leftName, const std::string& rightName, bool includeSubdirs,
               win::Hwnd statusDialog) {
  walk.leftPathControl = kStatusLeftPath;
  walk.rightPathControl = kStatusRightPath;
  pumpState.statusDialog = statusDialog;

  walk.leftPath = platform::GetFullPathName(leftName);
  walk.rightPath = platform::GetFullPathName(rightName);
  ShowStatus(kStatusLeftPath, walk.leftPath);
  ShowStatus(kStatusRightPath, walk.rightPath);
  ShowStatus(kStatusActivity, "Replication in progress");
  walk.includeSubdirs = includeSubdirs;

  if (!platform::SetCurrentDirectory(walk.leftPath)) {
    if (!platform::SetCurrentDirectory(walk.rightPath)) {
      win::MessageBox(pumpState.statusDialog, "Neither directory present. Please check MIRROVEL.INI.",
                      "Mirrovel Problem", win::MB_OK | win::MB_ICONERROR);
      LogEvent(FormatMessage("Directory %s and directory %s could not be found.", walk.leftPath.c_str(),
                             walk.rightPath.c_str()));
      return 0;
    }
    // Only the right one exists: it becomes the source of the tree copy.
    walk.rightPath = platform::GetFullPathName(leftName);
    walk.leftPath = platform::GetFullPathName(rightName);
    walk.leftPathControl = kStatusRightPath;
    walk.rightPathControl = kStatusLeftPath;
  }

  // A copy into a new top that a killed run never finished left its hidden
  // directory beside the top; no other run works on this pair now.
  for (const std::string& top : {walk.leftPath, walk.rightPath}) {
    for (const platform::PathError& failure : platform::RemoveStaleStagedDirectories(top))
      LogEvent(FormatMessage("Directory %s could not be removed.", failure.path.c_str()), failure.error);
  }

  // The user named each top, so a link there is followed, and only there:
  // the pair works below its target.
  walk.leftPath = platform::FollowTopLink(walk.leftPath);
  walk.rightPath = platform::FollowTopLink(walk.rightPath);

  // Everything below the two tops is reached without following a link, so
  // a directory swapped for a link during the run leads nowhere outside.
  platform::SetTrustedRoots(walk.leftPath, walk.rightPath);
  if (platform::SetCurrentDirectory(walk.rightPath)) {
    ReconcileDirectories();
  } else {
    CopyIntoNewDirectory();
  }
  CommitStateFiles(true);
  platform::ClearTrustedRoots();

  if (pumpState.abortRequested) win::SetCursor(win::Cursor::Arrow);
  ShowExactFileCounts();
  return pumpState.abortRequested ? 0 : 1;
}

}  // namespace mirrovel
