#include "engine/tree_copy.h"

#include <algorithm>

#include "engine/state_commit.h"
#include "fileops/fileops.h"
#include "log/log.h"
#include "platform/fs.h"
#include "state/snapshot.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {


namespace {
void LogNotCreated(SyncContext& ctx, const std::string& path, const platform::Error& error);
}  // namespace

bool CreateDirectoryPath(SyncContext& ctx, const std::string& path, bool stage) {
  ctx.progress.Cancelled();
  const size_t first = path.find('/');
  if (first == std::string::npos || first + 1 >= path.size()) return platform::DirectoryExists(path);
  std::string prefix = path.substr(0, first + 1);
  size_t pos = first + 1;
  platform::Error error;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    ctx.progress.Cancelled();
    prefix.append(path, pos, next - pos);
    const bool last = next + 1 >= path.size();
    // The existence test makes the prefix current, so the current directory
    // ends at the deepest prefix that existed.
    if (!platform::SetCurrentDirectory(prefix)) {
      error = platform::LastError();
      // Only the last directory is made. A missing parent is most often a
      // drive that is not mounted: its tree must not fill the disk below.
      if (!last) break;
      bool made;
      if (stage && !platform::StagedDirectoryInUse()) {
        // A file or a link holding the name would only make the hidden copy
        // fail to take it at the end, after all the copying.
        if (platform::PathExists(prefix)) {
          if (error.code == platform::ErrorCode::NotFound)
            error = platform::ErrorFor(platform::ErrorCode::Exists);  // a dangling link
          break;
        }
        made = platform::CreateStagedDirectory(prefix);
      } else {
        made = platform::CreateDirectory(prefix);
      }
      error = made ? platform::Error() : platform::LastError();
      if (made) platform::NoteDataChange(prefix);
    }
    if (next < path.size()) prefix += '/';
    pos = next + 1;
  }
  if (platform::DirectoryExists(path)) {
    AddReportLine(ctx, FormatMessage("Created directory: %s.", path.c_str()));
    return true;
  }
  LogNotCreated(ctx, path, error);
  return false;
}

namespace {
void LogNotCreated(SyncContext& ctx, const std::string& path, const platform::Error& error) {
  // The walk may already stand in the directory that failed; then the
  // parent's activity log takes the notice, if the parent is a directory
  // being synchronised (it has a state file, written or pending). A pair's
  // own top has no such parent: nothing is written beside the pair.
  // The notice goes out from a level of its own, the failed directory
  // replaced by its parent or by nothing. (`path` may be the level's
  // rightPath itself, hence the copy.)
  const std::string failed = path;
  const std::string parent = CutLastComponent(failed);
  const std::string parentState = StateFilePath(parent);
  const bool parentSynchronised = platform::ProfileDirty(parentState) || platform::PathExists(parentState);
  Level where;
  where.leftPath = ctx.level.leftPath == failed ? (parentSynchronised ? parent : std::string()) : ctx.level.leftPath;
  where.rightPath = ctx.level.rightPath == failed ? (parentSynchronised ? parent : std::string()) : ctx.level.rightPath;
  LogEvent(ctx.report, ctx.progress, where, FormatMessage("Directory %s could not be created.", failed.c_str()), error);
}
}  // namespace

bool CopyIntoNewDirectory(SyncContext& ctx) {
  const bool stagedAlready = platform::StagedDirectoryInUse();
  if (!CreateDirectoryPath(ctx, ctx.level.rightPath, true)) return false;
  const bool staged = !stagedAlready && platform::StagedDirectoryInUse();
  CopyDirectoryTree(ctx);
  if (!staged) return true;
  // Also after a cancel: what was copied is whole, and recorded.
  std::string hidden;
  if (platform::PublishStagedDirectory(&hidden)) return true;
  const platform::Error error = platform::LastError();
  // Something took the name meanwhile (never replaced), or the parent went.
  // The hidden copy is nobody's data and its records describe it alone.
  // Inside a tree it goes now; beside a pair's top, where names are not
  // reached link-free, the pair's next run removes it.
  const std::string target = ctx.level.rightPath;
  platform::ReleaseProfilesBelow(target);
  if (platform::InsideTrustedRoot(hidden)) RemoveAbandonedTree(ctx.progress, hidden);
  LogNotCreated(ctx, target, error);
  return false;
}

void CopyDirectoryTree(SyncContext& ctx) {
  if (ctx.progress.CancelRequested()) return;
  ctx.progress.Cancelled();
  if (ctx.progress.CancelRequested()) return;

  Level& level = ctx.level;
  ctx.progress.ShowDirectory(level.leftBox, level.leftPath);
  ctx.progress.ShowDirectory(level.rightBox, level.rightPath);
  ctx.progress.WorkingOn("Copying directory");
  ctx.progress.Cancelled();

  level.rightState = StateFilePath(level.rightPath);
  ctx.progress.Cancelled();
  level.leftState = StateFilePath(level.leftPath);
  const std::string& leftStateFile = level.leftState;
  const std::string& rightStateFile = level.rightState;

  level.leftId = EnsureDirectoryId(level.leftPath, 0);
  level.rightId = MakeDirectoryId(1);
  const std::string& leftId = level.leftId;
  const std::string& rightId = level.rightId;
  const std::string stamp = FormatNow();
  using platform::KeyMatch;
  platform::WritePrivateProfileString("General", "ID", rightId, rightStateFile, KeyMatch::Exact);
  platform::WritePrivateProfileString("General", "Created", stamp, rightStateFile, KeyMatch::Exact);
  platform::WritePrivateProfileString(rightId, "Last Replication", stamp, leftStateFile, KeyMatch::Exact);
  platform::WritePrivateProfileString(leftId, "Last Replication", stamp, rightStateFile, KeyMatch::Exact);

  ctx.progress.Cancelled();
  platform::Listing listing = platform::ListDirectory(level.leftPath);
  if (!listing.ok) {
    LogEvent(ctx, FormatMessage("Directory %s could not be read.", level.leftPath.c_str()), listing.error);
  }
  // A stable order, so that reports and the order of lines do not depend on
  // the file system's.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const platform::FindData& a, const platform::FindData& b) {
              return CompareNames(a.cFileName, b.cFileName) < 0;
            });

  for (const platform::FindData& entry : listing.entries) {
    ctx.progress.Cancelled();
    const std::string& name = entry.cFileName;
    if (entry.IsDirectory()) {
      if (!ctx.options.includeSubdirs || name.empty() || name[0] == '.') continue;
      ctx.progress.Cancelled();
      level.leftFile = JoinPath(level.leftPath, name);
      ctx.progress.Cancelled();
      level.rightFile = JoinPath(level.rightPath, name);
      Level inner;
      inner.leftPath = level.leftFile;
      inner.rightPath = level.rightFile;
      inner.leftBox = level.leftBox;
      inner.rightBox = level.rightBox;
      SyncContext below = ctx.At(inner);
      const bool created = CopyIntoNewDirectory(below);
      ctx.progress.Cancelled();
      ctx.progress.Cancelled();
      // Recorded only when the directory exists on the destination: a
      // failed creation must never read as a deletion at the next run.
      if (created) {
        WriteStateEntry(ctx, leftId, entry, 0, level.rightPath);
        WriteStateEntry(ctx, rightId, entry, 0, level.leftPath);
      }
      if (ctx.progress.CancelRequested()) break;
      ctx.progress.ShowDirectory(level.leftBox, level.leftPath);
      ctx.progress.ShowDirectory(level.rightBox, level.rightPath);
    } else {
      if (IsBookkeepingName(name) || platform::IsTempName(name)) continue;
      ctx.progress.Cancelled();
      level.leftFile = JoinPath(level.leftPath, name);
      ctx.progress.Cancelled();
      level.rightFile = JoinPath(level.rightPath, name);
      // Copy first, record after: only what happened is recorded.
      if (CopyListedFile(ctx, level.leftFile, level.rightFile, entry, TargetExpect::Absent, nullptr)) {
        WriteStateEntry(ctx, leftId, entry, 0, level.rightPath);
        WriteStateEntry(ctx, rightId, entry, 0, level.leftPath);
      }
    }
  }

  CountProcessedDirectory(ctx);
  CommitStateFiles(ctx, false);
}

}  // namespace mirrovel
