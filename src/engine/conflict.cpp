#include "engine/conflict.h"

#include <cstdio>

#include "engine/records.h"
#include "engine/tree_copy.h"
#include "fileops/fileops.h"
#include "log/context.h"
#include "platform/fs.h"

namespace mirrovel {

namespace {
constexpr size_t kMaxNameBytes = 255;
}

std::string MakeConflictName(const std::string& name, int n) {
  std::string newName = name;
  if (newName.find('.') == std::string::npos) newName += '.';
  const size_t lastDot = newName.rfind('.');
  const std::string extension = newName.substr(lastDot);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "~%d", n);
  std::string base = newName.substr(0, lastDot);
  // Linux allows 255 bytes a name: shorten the base at its end so that base,
  // suffix and extension fit. An extension that alone leaves no room is cut
  // from its end instead, keeping its dot.
  const size_t fixed = std::char_traits<char>::length(suffix);
  std::string ext = extension;
  if (fixed + ext.size() > kMaxNameBytes) ext.resize(kMaxNameBytes - fixed);
  if (base.size() + fixed + ext.size() > kMaxNameBytes) base.resize(kMaxNameBytes - fixed - ext.size());
  return base + suffix + ext;
}

uint32_t ConflictKey(platform::FileTime ft, bool& dosValid) {
  uint16_t date = 0, time = 0;
  dosValid = platform::FileTimeToDosDateTime(ft, date, time);
  if (!dosValid) return 0;
  return (static_cast<uint32_t>(date & 0x00E0u) << 16) | (time & 0x07FFu);
}

namespace {

enum class Winner { None, Left, Right };

bool NameTaken(const std::string& path) { return platform::PathExists(path); }

// Copies the directory `from` whole into the new directory `to`, as a level
// of its own.
bool CopyWinnerTree(SyncContext& ctx, const std::string& from, const std::string& to) {
  Level copy;
  copy.leftPath = from;
  copy.rightPath = to;
  copy.leftBox = ctx.level.leftBox;
  copy.rightBox = ctx.level.rightBox;
  SyncContext tree = ctx.At(copy);
  const bool made = CopyIntoNewDirectory(tree);
  ctx.progress.Cancelled();
  return made;
}

}  // namespace

int PickConflictWinner(const platform::FindData& l, const platform::FindData& r) {
  enum { None = 0, Left = -1, Right = 1 };
  if (l.IsDirectory() && !r.IsDirectory()) return Left;
  if (r.IsDirectory() && !l.IsDirectory()) return Right;
  bool lValid = false, rValid = false;
  const uint32_t lk = ConflictKey(l.ftLastWriteTime, lValid);
  const uint32_t rk = ConflictKey(r.ftLastWriteTime, rValid);
  if (lValid && rValid) {
    if (rk > lk) return Right;
    if (rk < lk) return Left;
  } else {
    // Times without a DOS date compare to the whole second; the later wins.
    const int64_t ls = platform::FileTimeToUnixSeconds(l.ftLastWriteTime);
    const int64_t rs = platform::FileTimeToUnixSeconds(r.ftLastWriteTime);
    if (rs > ls) return Right;
    if (rs < ls) return Left;
  }
  if (l.nFileSizeHigh == r.nFileSizeHigh && l.nFileSizeLow == r.nFileSizeLow) return None;
  return Left;
}

void ResolveConflictAs(SyncContext& ctx, const EntryRecord& left, const EntryRecord& right, int forced) {
  const platform::FindData& L = left.data;
  const platform::FindData& R = right.data;
  const int pick = forced == 0 ? PickConflictWinner(L, R) : forced;
  const Winner winner = pick == 0 ? Winner::None : (pick < 0 ? Winner::Left : Winner::Right);
  if (winner == Winner::None) return;
  ++ctx.report.counts.conflicts;

  const Side winSide = winner == Winner::Left ? Side::Left : Side::Right;
  const Side loseSide = Other(winSide);
  const std::string winnerPath = ctx.level.FileOn(winSide);
  const std::string loserPath = ctx.level.FileOn(loseSide);
  const std::string& loserDir = ctx.level.PathOn(loseSide);
  const std::string& winnerDir = ctx.level.PathOn(winSide);
  const platform::FindData& winnerData = winSide == Side::Left ? L : R;

  // A free name, free on both sides, so the loser's copy can never land on
  // an entry of the winner's side.
  std::string newName, loserNewPath, loserCopyPath;
  for (int n = 1;; ++n) {
    ctx.progress.Cancelled();
    newName = MakeConflictName(L.cFileName, n);
    loserNewPath = JoinPath(loserDir, newName);
    loserCopyPath = JoinPath(winnerDir, newName);
    if (!NameTaken(loserNewPath) && !NameTaken(loserCopyPath)) break;
  }

  ctx.progress.Cancelled();
  if (ctx.progress.CancelRequested()) {
    // Not begun: the next run meets the same conflict.
    RestoreLeft(ctx, left);
    RestoreRight(ctx, right);
    return;
  }
  bool renamed = platform::MoveFile(loserPath, loserNewPath);
  platform::Error renameError = renamed ? platform::Error() : platform::LastError();
  if (!renamed) {
    // Something took the free name meanwhile: it goes, as a file the other
    // side does not know. When nothing stands there, there is nothing to
    // delete and no failure to tell.
    if (platform::PathExists(loserNewPath)) DeleteOneFile(ctx, loserNewPath);
    renamed = platform::MoveFile(loserPath, loserNewPath);
    if (!renamed) renameError = platform::LastError();
  }
  if (!renamed) {
    LogEvent(ctx, FormatMessage("Could not rename %s to %s.", loserPath.c_str(), loserNewPath.c_str()), renameError);
    // Nothing is moved or recorded: the next run meets the same conflict.
    RestoreLeft(ctx, left);
    RestoreRight(ctx, right);
    return;
  }
  platform::NoteDataChange(loserNewPath);
  ++ctx.report.counts.filesRenamed;
  AddReportLine(ctx, FormatMessage("Renamed file: %s to %s.", loserPath.c_str(), loserNewPath.c_str()));

  // The winner under the shared name on the loser's side.
  const bool winnerCopied =
      winnerData.IsDirectory() ? CopyWinnerTree(ctx, winnerPath, loserPath)
                               : CopyListedFile(ctx, winnerPath, loserPath, winnerData, TargetExpect::Absent, nullptr);

  if (winnerCopied) {
    RecordRight(ctx, winnerData);
    RecordLeft(ctx, winnerData);
  } else {
    // The loser's side now lacks the shared name; with the old records back
    // the next run sees the winner changed and the name gone, and copies.
    RestoreLeft(ctx, left);
    RestoreRight(ctx, right);
  }
  if (ctx.progress.CancelRequested()) return;

  ctx.progress.Cancelled();
  platform::FindData renamedLoser;
  if (platform::GetEntry(loserNewPath, renamedLoser) &&
      CopyListedFile(ctx, loserNewPath, loserCopyPath, renamedLoser, TargetExpect::Absent, nullptr)) {
    platform::FindData fresh;
    if (platform::GetEntry(loserNewPath, fresh)) RecordOn(ctx, loseSide, fresh);
    if (platform::GetEntry(loserCopyPath, fresh)) RecordOn(ctx, winSide, fresh);
  }
}

}  // namespace mirrovel
