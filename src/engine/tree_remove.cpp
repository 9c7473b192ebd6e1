#include "engine/tree_remove.h"

#include "fileops/fileops.h"
#include "log/context.h"
#include "platform/fs.h"
#include "state/snapshot.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {

namespace {
// The level one directory further down the tree on `side`, `name` in the
// current one; the other side's directory stays.
Level TreeBelow(const Level& level, Side side, const std::string& name) {
  Level below;
  below.PathOn(Other(side)) = level.PathOn(Other(side));
  below.PathOn(side) = JoinPath(level.PathOn(side), name);
  below.leftBox = level.leftBox;
  below.rightBox = level.rightBox;
  return below;
}
}  // namespace

void RemoveDirectoryTree(SyncContext& ctx, Side side) {
  if (ctx.progress.CancelRequested()) return;
  ctx.progress.Cancelled();
  if (ctx.progress.CancelRequested()) return;

  const std::string& tree = ctx.level.PathOn(side);
  ctx.progress.ShowDirectory(ctx.level.BoxOn(Other(side)), "");
  ctx.progress.ShowDirectory(ctx.level.BoxOn(side), tree);
  ctx.progress.WorkingOn("Deleting directory");
  ctx.progress.Cancelled();

  // The state file of a directory that goes must not be written back later
  // from the cache.
  platform::ReleaseProfile(StateFilePath(tree));

  const platform::Listing listing = platform::ListDirectory(tree);
  for (const platform::FindData& entry : listing.entries) {
    ctx.progress.Cancelled();
    const std::string& name = entry.cFileName;
    if (entry.IsDirectory()) {
      if (!ctx.options.includeSubdirs || name.empty() || name[0] == '.') continue;
      ctx.progress.Cancelled();
      Level inner = TreeBelow(ctx.level, side, name);
      SyncContext below = ctx.At(inner);
      RemoveDirectoryTree(below, side);
      ctx.progress.Cancelled();
      if (ctx.progress.CancelRequested()) break;
      ctx.progress.ShowDirectory(ctx.level.BoxOn(side), tree);
    } else {
      // Only the exact names are Mirrovel's own; another letter case is the
      // user's file, which no run ever synchronised.
      if (IsBookkeepingName(name) && name != kStateFileName && name != kActivityLogName) continue;
      ctx.progress.Cancelled();
      DeleteOneFile(ctx, JoinPath(tree, name));
    }
  }

  if (platform::RemoveDirectory(tree)) platform::NoteDataChange(tree);
  AddReportLine(ctx, FormatMessage("Removed directory: %s.", tree.c_str()));
  CountProcessedDirectory(ctx);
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

TreeRemoval RemoveDeletedTree(SyncContext& ctx, Side side) {
  if (ctx.progress.CancelRequested()) return TreeRemoval::Failed;
  ctx.progress.Cancelled();
  if (ctx.progress.CancelRequested()) return TreeRemoval::Failed;

  const std::string& tree = ctx.level.PathOn(side);
  ctx.progress.ShowDirectory(ctx.level.BoxOn(Other(side)), "");
  ctx.progress.ShowDirectory(ctx.level.BoxOn(side), tree);
  ctx.progress.WorkingOn("Deleting directory");
  ctx.progress.Cancelled();

  const std::string statePath = StateFilePath(tree);
  std::vector<std::string> sections;
  for (std::string& s : platform::GetPrivateProfileSections(statePath)) {
    if (!EqualsIgnoreCaseAscii(s, "General")) sections.push_back(std::move(s));
  }

  const platform::Listing listing = platform::ListDirectory(tree);
  if (!listing.ok) {
    LogEvent(ctx, FormatMessage("Directory %s could not be read.", tree.c_str()), listing.error);
    CountProcessedDirectory(ctx);
    return TreeRemoval::Failed;
  }

  size_t remaining = 0;
  bool failed = false;
  bool kept = false;
  std::vector<std::string> bookkeeping;
  for (const platform::FindData& entry : listing.entries) {
    ctx.progress.Cancelled();
    const std::string& name = entry.cFileName;
    if (entry.IsDirectory() && platform::IsTempName(name)) {
      // A copy's hidden directory that a killed run left: nobody's data.
      const std::string path = JoinPath(tree, name);
      RemoveAbandonedTree(ctx.progress, path);
      if (platform::DirectoryExists(path)) {
        ++remaining;
        failed = true;
      }
      continue;
    }
    if (entry.IsDirectory()) {
      if (!ctx.options.includeSubdirs || name.empty() || name[0] == '.' || ctx.progress.CancelRequested() ||
          !RecordedDirectory(entry, statePath, sections)) {
        ++remaining;
        kept = true;
        continue;
      }
      Level innerLevel = TreeBelow(ctx.level, side, name);
      SyncContext below = ctx.At(innerLevel);
      const TreeRemoval inner = RemoveDeletedTree(below, side);
      ctx.progress.Cancelled();
      if (inner != TreeRemoval::Removed) ++remaining;
      if (inner == TreeRemoval::Failed) failed = true;
      if (inner == TreeRemoval::KeptWork) kept = true;
      if (!ctx.progress.CancelRequested()) ctx.progress.ShowDirectory(ctx.level.BoxOn(side), tree);
      continue;
    }
    const std::string path = JoinPath(tree, name);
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
    } else if (ctx.progress.CancelRequested() || !RecordedUnchanged(entry, statePath, sections)) {
      ++remaining;
      kept = true;
    } else {
      // Recorded, so counted among the side's files that deletions are
      // weighed against (MaxDeletePercent).
      ++ctx.report.counts.filesRecordedOn[static_cast<int>(ctx.level.BoxOn(side))];
      if (!DeleteOneFile(ctx, path)) {
        // Refused (ReadOnly, System) or failed: the next run tries again. A
        // refusal is the user's standing choice, not a passing fault, so it
        // must not keep new work in this tree from reaching the other side.
        ++remaining;
        const bool protectedFile =
            !ctx.options.overrideProtection &&
            (entry.dwFileAttributes & (platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_SYSTEM)) != 0;
        if (!protectedFile) failed = true;
      }
    }
  }

  bool removed = false;
  if (remaining == 0) {
    platform::ReleaseProfile(statePath);
    for (const std::string& path : bookkeeping) platform::DeleteFile(path);
    removed = platform::RemoveDirectory(tree);
    if (removed) {
      platform::NoteDataChange(tree);
      AddReportLine(ctx, FormatMessage("Removed directory: %s.", tree.c_str()));
    }
  }
  CountProcessedDirectory(ctx);
  if (removed) return TreeRemoval::Removed;
  if (failed || remaining == 0 || ctx.progress.CancelRequested()) return TreeRemoval::Failed;
  return kept ? TreeRemoval::KeptWork : TreeRemoval::Protected;
}

}  // namespace mirrovel
