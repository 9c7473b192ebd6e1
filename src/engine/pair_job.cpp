#include "engine/pair_job.h"

#include "engine/reconcile.h"
#include "engine/state_commit.h"
#include "engine/tree_copy.h"
#include "log/context.h"
#include "platform/fs.h"

namespace mirrovel {

int RunPairJob(const std::string& leftName, const std::string& rightName, const PairOptions& options,
               Progress& progress, RunReport& report) {
  Level top;
  top.pairTop = true;
  SyncContext ctx{options, top, progress, report};

  top.leftPath = platform::GetFullPathName(leftName);
  top.rightPath = platform::GetFullPathName(rightName);
  progress.ShowDirectory(DirectoryBox::Left, top.leftPath);
  progress.ShowDirectory(DirectoryBox::Right, top.rightPath);
  progress.WorkingOn("Replication in progress");

  if (!platform::SetCurrentDirectory(top.leftPath)) {
    if (!platform::SetCurrentDirectory(top.rightPath)) {
      progress.Ask({"Neither directory present. Please check MIRROVEL.INI.", "Mirrovel Problem"});
      LogEvent(ctx, FormatMessage("Directory %s and directory %s could not be found.", top.leftPath.c_str(),
                             top.rightPath.c_str()));
      return 0;
    }
    // Only the right one exists: it becomes the source of the tree copy,
    // each box still showing its own side.
    top.rightPath = platform::GetFullPathName(leftName);
    top.leftPath = platform::GetFullPathName(rightName);
    top.leftBox = DirectoryBox::Right;
    top.rightBox = DirectoryBox::Left;
  }

  // A copy into a new top that a killed run never finished left its hidden
  // directory beside the top; no other run works on this pair now.
  for (const std::string& dir : {top.leftPath, top.rightPath}) {
    for (const platform::PathError& failure : platform::RemoveStaleStagedDirectories(dir))
      LogEvent(ctx, FormatMessage("Directory %s could not be removed.", failure.path.c_str()), failure.error);
  }

  // The user named each top, so a link there is followed, and only there:
  // the pair works below its target.
  top.leftPath = platform::FollowTopLink(top.leftPath);
  top.rightPath = platform::FollowTopLink(top.rightPath);

  // Everything below the two tops is reached without following a link, so
  // a directory swapped for a link during the run leads nowhere outside.
  platform::SetTrustedRoots(top.leftPath, top.rightPath);
  if (platform::SetCurrentDirectory(top.rightPath)) {
    ReconcileDirectories(ctx);
  } else {
    CopyIntoNewDirectory(ctx);
  }
  CommitStateFiles(ctx, true);
  platform::ClearTrustedRoots();

  progress.PairEnded(report.counts.filesCopied, report.counts.filesDeleted);
  return progress.CancelRequested() ? 0 : 1;
}

}  // namespace mirrovel
