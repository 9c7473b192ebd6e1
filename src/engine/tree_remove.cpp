#include "engine/tree_remove.h"

#include "engine/walk.h"
#include "fileops/fileops.h"
#include "log/log.h"
#include "platform/fs.h"
#include "run/counters.h"
#include "run/pump.h"
#include "run/run_state.h"
#include "state/snapshot.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {

void RemoveDirectoryTree() {
  if (pumpState.abortRequested) return;
  PumpMessages();
  if (pumpState.abortRequested) return;

  ShowStatus(walk.leftPathControl, "");
  ShowStatus(walk.rightPathControl, walk.rightPath);
  ShowStatus(kStatusActivity, "Deleting directory");
  PumpMessages();

  // The state file of a directory that goes must not be written back later
  // from the cache.
  platform::ReleaseProfile(StateFilePath(walk.rightPath));

  const platform::Listing listing = platform::ListDirectory(walk.rightPath);
  for (const platform::FindData& entry : listing.entries) {
    PumpMessages();
    const std::string& name = entry.cFileName;
    if (entry.IsDirectory()) {
      if (!walk.includeSubdirs || name.empty() || name[0] == '.') continue;
      PumpMessages();
      const std::string saved = walk.rightPath;
      walk.rightPath = JoinPath(walk.rightPath, name);
      RemoveDirectoryTree();
      PumpMessages();
      walk.rightPath = saved;
      if (pumpState.abortRequested) break;
      ShowStatus(walk.rightPathControl, walk.rightPath);
    } else {
      // Only the exact names are Mirrovel's own; another letter case is the
      // user's file, which no run ever synchronised.
      if (IsBookkeepingName(name) && name != kStateFileName && name != kActivityLogName) continue;
      PumpMessages();
      walk.rightFile = JoinPath(walk.rightPath, name);
      DeleteOneFile(walk.rightFile);
    }
  }

  if (platform::RemoveDirectory(walk.rightPath)) platform::NoteDataChange(walk.rightPath);
  AddReportLine(FormatMessage("Removed directory: %s.", walk.rightPath.c_str()));
  CountProcessedDirectory();
}

}  // namespace mirrovel

namespace mirrovel {

namespace {

// True when the state file records the file exactly as it is now for every
// partner that records it at all (and at least one does).
bool RecordedUnchanged(const platform::FindData& file, const std::string& statePath,
                       const std::vector<std::string>& sections) {
  bool seen = false;
  for (const std::string& section : sections) {
    const std::string line =
        platform::GetPrivateProfileString(section, file.cFileName, "", 260, statePath, platform::KeyMatch::Exact);
    if (line.empty()) continue;
    const ParsedStateLine parsed = ParseStateLine(line);
    if (!parsed.Valid() || !parsed.timeValid || parsed.deleted) return false;
    if (parsed.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) return false;
    platform::FindData recorded;
    recorded.nFileSizeHigh = parsed.sizeHigh;
    recorded.nFileSizeLow = parsed.sizeLow;
    recorded.ftLastWriteTime = parsed.lastWrite;
    recorded.dwFileAttributes = parsed.attributes;
    if (FileChanged(file, recorded)) return false;
    seen = true;
  }
  return seen;
}

// True when the state file records the subdirectory as a directory, without
// a deletion mark, for every partner it has. A directory the record does not
// know was made or moved here since the last agreement: its files are new
// at this path, whatever its own state file (which moves with it) says. The
// partner that deleted the tree cannot be told from the others, so each one
// must know the directory (an old partner's section that lacks it keeps the
// tree, which is safe).
bool RecordedDirectory(const platform::FindData& dir, const std::string& statePath,
                       const std::vector<std::string>& sections) {
  for (const std::string& section : sections) {
    const std::string line =
        platform::GetPrivateProfileString(section, dir.cFileName, "", 260, statePath, platform::KeyMatch::Exact);
    const ParsedStateLine parsed = ParseStateLine(line);
    if (line.empty() || !parsed.Valid() || parsed.deleted) return false;
    if ((parsed.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  }
  return !sections.empty();
}

}  // namespace

TreeRemoval RemoveDeletedTree() {
  if (pumpState.abortRequested) return TreeRemoval::Failed;
  PumpMessages();
  if (pumpState.abortRequested) return TreeRemoval::Failed;

  ShowStatus(walk.leftPathControl, "");
  ShowStatus(walk.rightPathControl, walk.rightPath);
  ShowStatus(kStatusActivity, "Deleting directory");
  PumpMessages();

  const std::string statePath = StateFilePath(walk.rightPath);
  std::vector<std::string> sections;
  for (std::string& s : platform::GetPrivateProfileSections(statePath)) {
    if (!EqualsIgnoreCaseAscii(s, "General")) sections.push_back(std::move(s));
  }

  const platform::Listing listing = platform::ListDirectory(walk.rightPath);
  if (!listing.ok) {
    LogEvent(FormatMessage("Directory %s could not be read.", walk.rightPath.c_str()), listing.error);
    CountProcessedDirectory();
    return TreeRemoval::Failed;
  }

  size_t remaining = 0;
  bool failed = false;
  bool kept = false;
  std::vector<std::string> bookkeeping;
  for (const platform::FindData& entry : listing.entries) {
    PumpMessages();
    const std::string& name = entry.cFileName;
    if (entry.IsDirectory() && platform::IsTempName(name)) {
      // A copy's hidden directory that a killed run left: nobody's data.
      const std::string path = JoinPath(walk.rightPath, name);
      RemoveAbandonedTree(path);
      if (platform::DirectoryExists(path)) {
        ++remaining;
        failed = true;
      }
      continue;
    }
    if (entry.IsDirectory()) {
      if (!walk.includeSubdirs || name.empty() || name[0] == '.' || pumpState.abortRequested ||
          !RecordedDirectory(entry, statePath, sections)) {
        ++remaining;
        kept = true;
        continue;
      }
      const std::string saved = walk.rightPath;
      walk.rightPath = JoinPath(walk.rightPath, name);
      const TreeRemoval inner = RemoveDeletedTree();
      PumpMessages();
      walk.rightPath = saved;
      if (inner != TreeRemoval::Removed) ++remaining;
      if (inner == TreeRemoval::Failed) failed = true;
      if (inner == TreeRemoval::KeptWork) kept = true;
      if (!pumpState.abortRequested) ShowStatus(walk.rightPathControl, walk.rightPath);
      continue;
    }
    const std::string path = JoinPath(walk.rightPath, name);
    if (name == kStateFileName || name == kActivityLogName) {
      bookkeeping.push_back(path);
    } else if (IsBookkeepingName(name)) {
      // The same name in another letter case is the user's file, which is
      // never synchronised: it stays, with the directories above it, as a
      // protected file does. Kept work would bring the tree back without it.
      ++remaining;
    } else if (platform::IsTempName(name)) {
      // Left by a copy that never finished: nobody's data.
      if (!platform::DeleteFile(path)) {
        ++remaining;
        failed = true;
      }
    } else if (pumpState.abortRequested || !RecordedUnchanged(entry, statePath, sections)) {
      ++remaining;
      kept = true;
    } else if (!DeleteOneFile(path)) {
      // Refused (ReadOnly, System) or failed: the next run tries again. A
      // refusal is the user's standing choice, not a passing fault, so it
      // must not keep new work in this tree from reaching the other side.
      ++remaining;
      const bool protectedFile =
          !runState.overrideProtection &&
          (entry.dwFileAttributes & (platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_SYSTEM)) != 0;
      if (!protectedFile) failed = true;
    }
  }

  bool removed = false;
  if (remaining == 0) {
    platform::ReleaseProfile(statePath);
    for (const std::string& path : bookkeeping) platform::DeleteFile(path);
    removed = platform::RemoveDirectory(walk.rightPath);
    if (removed) {
      platform::NoteDataChange(walk.rightPath);
      AddReportLine(FormatMessage("Removed directory: %s.", walk.rightPath.c_str()));
    }
  }
  CountProcessedDirectory();
  if (removed) return TreeRemoval::Removed;
  if (failed || remaining == 0 || pumpState.abortRequested) return TreeRemoval::Failed;
  return kept ? TreeRemoval::KeptWork : TreeRemoval::Protected;
}

}  // namespace mirrovel
