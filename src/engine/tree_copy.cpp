#include "engine/tree_copy.h"

#include <algorithm>

#include "engine/state_commit.h"
#include "engine/walk.h"
#include "fileops/fileops.h"
#include "log/log.h"
#include "platform/fs.h"
#include "run/counters.h"
#include "run/pump.h"
#include "state/snapshot.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {


namespace {
void LogNotCreated(const std::string& path, const platform::Error& error);
}  // namespace

bool CreateDirectoryPath(const std::string& path, bool stage) {
  PumpMessages();
  const size_t first = path.find('/');
  if (first == std::string::npos || first + 1 >= path.size()) return platform::DirectoryExists(path);
  std::string prefix = path.substr(0, first + 1);
  size_t pos = first + 1;
  platform::Error error;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    PumpMessages();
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
    AddReportLine(FormatMessage("Created directory: %s.", path.c_str()));
    return true;
  }
  LogNotCreated(path, error);
  return false;
}

namespace {
void LogNotCreated(const std::string& path, const platform::Error& error) {
  // The walk may already stand in the directory that failed; then the
  // parent's activity log takes the notice, if the parent is a directory
  // being synchronised (it has a state file, written or pending). A pair's
  // own top has no such parent: nothing is written beside the pair.
  // (`path` may be walk.rightPath itself, hence the copy.)
  const std::string failed = path;
  const std::string parent = CutLastComponent(failed);
  const std::string parentState = StateFilePath(parent);
  const bool parentSynchronised = platform::ProfileDirty(parentState) || platform::PathExists(parentState);
  const std::string savedLeft = walk.leftPath, savedRight = walk.rightPath;
  if (walk.leftPath == failed) walk.leftPath = parentSynchronised ? parent : std::string();
  if (walk.rightPath == failed) walk.rightPath = parentSynchronised ? parent : std::string();
  LogEvent(FormatMessage("Directory %s could not be created.", failed.c_str()), error);
  walk.leftPath = savedLeft;
  walk.rightPath = savedRight;
}
}  // namespace

bool CopyIntoNewDirectory() {
  const bool stagedAlready = platform::StagedDirectoryInUse();
  if (!CreateDirectoryPath(walk.rightPath, true)) return false;
  const bool staged = !stagedAlready && platform::StagedDirectoryInUse();
  CopyDirectoryTree();
  if (!staged) return true;
  // Also after a cancel: what was copied is whole, and recorded.
  std::string hidden;
  if (platform::PublishStagedDirectory(&hidden)) return true;
  const platform::Error error = platform::LastError();
  // Something took the name meanwhile (never replaced), or the parent went.
  // The hidden copy is nobody's data and its records describe it alone.
  // Inside a tree it goes now; beside a pair's top, where names are not
  // reached link-free, the pair's next run removes it.
  const std::string target = walk.rightPath;
  platform::ReleaseProfilesBelow(target);
  if (platform::InsideTrustedRoot(hidden)) RemoveAbandonedTree(hidden);
  LogNotCreated(target, error);
  return false;
}

void CopyDirectoryTree() {
  if (pumpState.abortRequested) return;
  PumpMessages();
  if (pumpState.abortRequested) return;

  ShowStatus(walk.leftPathControl, walk.leftPath);
  ShowStatus(walk.rightPathControl, walk.rightPath);
  ShowStatus(kStatusActivity, "Copying directory");
  PumpMessages();

  walk.rightFile = StateFilePath(walk.rightPath);
  PumpMessages();
  walk.leftFile = StateFilePath(walk.leftPath);
  const std::string leftStateFile = walk.leftFile;
  const std::string rightStateFile = walk.rightFile;

  const std::string leftId = EnsureDirectoryId(walk.leftPath, 0);
  const std::string rightId = MakeDirectoryId(1);
  const std::string stamp = FormatNow();
  using platform::KeyMatch;
  platform::WritePrivateProfileString("General", "ID", rightId, rightStateFile, KeyMatch::Exact);
  platform::WritePrivateProfileString("General", "Created", stamp, rightStateFile, KeyMatch::Exact);
  platform::WritePrivateProfileString(rightId, "Last Replication", stamp, leftStateFile, KeyMatch::Exact);
  platform::WritePrivateProfileString(leftId, "Last Replication", stamp, rightStateFile, KeyMatch::Exact);

  PumpMessages();
  platform::Listing listing = platform::ListDirectory(walk.leftPath);
  if (!listing.ok) {
    LogEvent(FormatMessage("Directory %s could not be read.", walk.leftPath.c_str()), listing.error);
  }
  // A stable order, so that reports and the order of lines do not depend on
  // the file system's.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const platform::FindData& a, const platform::FindData& b) {
              return CompareNames(a.cFileName, b.cFileName) < 0;
            });

  for (const platform::FindData& entry : listing.entries) {
    PumpMessages();
    const std::string& name = entry.cFileName;
    if (entry.IsDirectory()) {
      if (!walk.includeSubdirs || name.empty() || name[0] == '.') continue;
      PumpMessages();
      walk.leftFile = JoinPath(walk.leftPath, name);
      PumpMessages();
      walk.rightFile = JoinPath(walk.rightPath, name);
      const std::string savedLeft = walk.leftPath;
      const std::string savedRight = walk.rightPath;
      walk.leftPath = walk.leftFile;
      walk.rightPath = walk.rightFile;
      const bool created = CopyIntoNewDirectory();
      PumpMessages();
      walk.leftPath = savedLeft;
      PumpMessages();
      walk.rightPath = savedRight;
      // Recorded only when the directory exists on the destination: a
      // failed creation must never read as a deletion at the next run.
      if (created) {
        WriteStateEntry(leftId, entry, 0, walk.rightPath);
        WriteStateEntry(rightId, entry, 0, walk.leftPath);
      }
      if (pumpState.abortRequested) break;
      ShowStatus(walk.leftPathControl, walk.leftPath);
      ShowStatus(walk.rightPathControl, walk.rightPath);
    } else {
      if (IsBookkeepingName(name) || platform::IsTempName(name)) continue;
      PumpMessages();
      walk.leftFile = JoinPath(walk.leftPath, name);
      PumpMessages();
      walk.rightFile = JoinPath(walk.rightPath, name);
      // Copy first, record after: only what happened is recorded.
      if (CopyListedFile(walk.leftFile, walk.rightFile, entry, TargetExpect::Absent, nullptr)) {
        WriteStateEntry(leftId, entry, 0, walk.rightPath);
        WriteStateEntry(rightId, entry, 0, walk.leftPath);
      }
    }
  }

  CountProcessedDirectory();
  CommitStateFiles(false);
}

}  // namespace mirrovel
