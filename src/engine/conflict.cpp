#include "engine/conflict.h"

#include <cstdio>

#include "engine/records.h"
#include "engine/tree_copy.h"
#include "engine/walk.h"
#include "fileops/fileops.h"
#include "log/log.h"
#include "platform/fs.h"
#include "run/pump.h"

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

// Copies the directory `from` whole into the new directory `to`; the walk's
// two current directories are as they were afterwards.
bool CopyWinnerTree(const std::string& from, const std::string& to) {
  const std::string savedLeft = walk.leftPath, savedRight = walk.rightPath;
  walk.leftPath = from;
  walk.rightPath = to;
  const bool made = CopyIntoNewDirectory();
  PumpMessages();
  walk.leftPath = savedLeft;
  walk.rightPath = savedRight;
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

void ResolveConflictAs(const EntryRecord& left, const EntryRecord& right, const LevelIds& ids, int forced) {
  const platform::FindData& L = left.data;
  const platform::FindData& R = right.data;
  const int pick = forced == 0 ? PickConflictWinner(L, R) : forced;
  const Winner winner = pick == 0 ? Winner::None : (pick < 0 ? Winner::Left : Winner::Right);
  if (winner == Winner::None) return;

  const bool leftWins = winner == Winner::Left;
  const std::string leftFile = walk.leftFile;
  const std::string rightFile = walk.rightFile;
  const std::string& loserPath = leftWins ? rightFile : leftFile;
  const std::string& loserDir = leftWins ? walk.rightPath : walk.leftPath;
  const std::string& winnerDir = leftWins ? walk.leftPath : walk.rightPath;
  const platform::FindData& winnerData = leftWins ? L : R;

  // A free name, free on both sides, so the loser's copy can never land on
  // an entry of the winner's side.
  std::string newName, loserNewPath, loserCopyPath;
  for (int n = 1;; ++n) {
    PumpMessages();
    newName = MakeConflictName(L.cFileName, n);
    loserNewPath = JoinPath(loserDir, newName);
    loserCopyPath = JoinPath(winnerDir, newName);
    if (!NameTaken(loserNewPath) && !NameTaken(loserCopyPath)) break;
  }

  PumpMessages();
  if (pumpState.abortRequested) {
    // Not begun: the next run meets the same conflict.
    RestoreLeft(ids, left);
    RestoreRight(ids, right);
    return;
  }
  bool renamed = platform::MoveFile(loserPath, loserNewPath);
  platform::Error renameError = renamed ? platform::Error() : platform::LastError();
  if (!renamed) {
    // Something took the free name meanwhile: it goes, as a file the other
    // side does not know. When nothing stands there, there is nothing to
    // delete and no failure to tell.
    if (platform::PathExists(loserNewPath)) DeleteOneFile(loserNewPath);
    renamed = platform::MoveFile(loserPath, loserNewPath);
    if (!renamed) renameError = platform::LastError();
  }
  if (!renamed) {
    LogEvent(FormatMessage("Could not rename %s to %s.", loserPath.c_str(), loserNewPath.c_str()), renameError);
    // Nothing is moved or recorded: the next run meets the same conflict.
    RestoreLeft(ids, left);
    RestoreRight(ids, right);
    return;
  }
  platform::NoteDataChange(loserNewPath);
  AddReportLine(FormatMessage("Renamed file: %s to %s.", loserPath.c_str(), loserNewPath.c_str()));

  // The winner under the shared name on the loser's side.
  bool winnerCopied = false;
  if (leftWins) {
    if (L.IsDirectory()) {
      winnerCopied = CopyWinnerTree(leftFile, rightFile);
    } else {
      winnerCopied = CopyListedFile(leftFile, rightFile, L, TargetExpect::Absent, nullptr);
    }
  } else {
    if (R.IsDirectory()) {
      winnerCopied = CopyWinnerTree(rightFile, leftFile);
    } else {
      winnerCopied = CopyListedFile(rightFile, leftFile, R, TargetExpect::Absent, nullptr);
    }
  }

  if (winnerCopied) {
    RecordRight(ids, winnerData);
    RecordLeft(ids, winnerData);
  } else {
    // The loser's side now lacks the shared name; with the old records back
    // the next run sees the winner changed and the name gone, and copies.
    RestoreLeft(ids, left);
    RestoreRight(ids, right);
  }
  if (pumpState.abortRequested) return;

  PumpMessages();
  platform::FindData renamedLoser;
  if (platform::GetEntry(loserNewPath, renamedLoser) &&
      CopyListedFile(loserNewPath, loserCopyPath, renamedLoser, TargetExpect::Absent, nullptr)) {
    platform::FindData fresh;
    if (leftWins) {
      if (platform::GetEntry(loserNewPath, fresh)) RecordRight(ids, fresh);
      if (platform::GetEntry(loserCopyPath, fresh)) RecordLeft(ids, fresh);
    } else {
      if (platform::GetEntry(loserNewPath, fresh)) RecordLeft(ids, fresh);
      if (platform::GetEntry(loserCopyPath, fresh)) RecordRight(ids, fresh);
    }
  }
}

}  // namespace mirrovel
