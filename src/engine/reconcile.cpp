#include "engine/reconcile.h"

#include "engine/conflict.h"
#include "engine/records.h"
#include "engine/same_name.h"
#include "engine/state_commit.h"
#include "engine/tree_copy.h"
#include "engine/tree_remove.h"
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

using platform::FindData;

constexpr const char* kLastReplication = "Last Replication";

// The "Last Replication" stamps that the run before this one left in the
// level's two state files, read before the level writes its own: the
// records that run made are judged by them (RecordSuspect). A level that
// leaves a suspect record unsettled puts them back at its end, so that the
// next run still knows which records to check.
struct OldStamps {
  std::string left, right;
  bool leftKnown = false, rightKnown = false;
  bool putBack = false;
};

OldStamps ReadOldStamps(const LevelIds& ids) {
  // A value no stamp can be, for a missing key.
  const std::string absent("\x01");
  OldStamps s;
  s.left = platform::GetPrivateProfileString(ids.rightId, kLastReplication, absent, 260, walk.leftFile,
                                             platform::KeyMatch::Exact);
  s.right = platform::GetPrivateProfileString(ids.leftId, kLastReplication, absent, 260, walk.rightFile,
                                              platform::KeyMatch::Exact);
  s.leftKnown = s.left != absent;
  s.rightKnown = s.right != absent;
  return s;
}

void PutBackStamp(const std::string& section, const std::string& stamp, bool known, const std::string& directory) {
  const std::string path = StateFilePath(directory);
  if (known) {
    platform::WritePrivateProfileString(section, kLastReplication, stamp, path, platform::KeyMatch::Exact);
  } else {
    platform::DeleteProfileKey(section, kLastReplication, path, platform::KeyMatch::Exact);
  }
}

void PutBackOldStamps(const LevelIds& ids, const OldStamps& s) {
  PutBackStamp(ids.rightId, s.left, s.leftKnown, walk.leftPath);
  PutBackStamp(ids.leftId, s.right, s.rightKnown, walk.rightPath);
}

bool IsGone(const EntryRecord& e) { return e.StateFlags == kStateGone; }
bool IsDir(const EntryRecord& e) { return e.data.IsDirectory(); }

// The current level's hold on its two directories. A directory moved away
// while the run works in it keeps its open handle, and copies, deletions
// and its state file would still land in it, outside both trees. So before
// the level's first change, and again after work below it (which takes
// time) or after the file-system layer found some directory moved, both
// are checked to still stand under their paths; a level with nothing to
// change pays nothing. A level that lost one is left, recording nothing.
struct LevelHold {
  bool checked = false;
  bool lost[2] = {false, false};  // left, right
  uint64_t moves = platform::MovedDirectoriesFound();
  bool Lost() const { return lost[0] || lost[1]; }
};
LevelHold* currentHold = nullptr;

// True when the level may change its directories.
bool HeldForChange() {
  LevelHold& hold = *currentHold;
  if (hold.Lost()) return false;
  if (hold.checked && hold.moves == platform::MovedDirectoriesFound()) return true;
  const std::string* dirs[2] = {&walk.leftPath, &walk.rightPath};
  platform::Error errors[2];
  for (int side = 0; side < 2; ++side) {
    hold.lost[side] = !platform::DirectoryStillInPlace(*dirs[side]);
    if (hold.lost[side]) errors[side] = platform::LastError();
  }
  hold.checked = true;
  hold.moves = platform::MovedDirectoriesFound();
  for (int side = 0; side < 2; ++side) {
    if (hold.lost[side])
      LogEvent(FormatMessage("Directory %s was moved away during the run; it is left for the next run.",
                             dirs[side]->c_str()),
               errors[side]);
  }
  return !hold.Lost();
}

// After an action: true when the level must be left. Only a finding of the
// file-system layer (a deletion that met a moved directory, a level below
// that lost one) costs a check here.
bool LevelLost() {
  if (!currentHold->Lost() && currentHold->moves != platform::MovedDirectoriesFound()) HeldForChange();
  return currentHold->Lost();
}

// Saves and restores the two current directories around a descent, so that
// every step leaves them as it found them. The level's directories are
// checked again before its next change.
struct PathGuard {
  std::string left = walk.leftPath;
  std::string right = walk.rightPath;
  ~PathGuard() {
    walk.leftPath = left;
    walk.rightPath = right;
    currentHold->checked = false;
  }
};

// Copies the directory at walk.leftFile into walk.rightFile (created first).
// True when the destination directory exists.
bool CopyTreeLeftToRight() {
  if (!HeldForChange()) return false;
  PathGuard guard;
  walk.leftPath = walk.leftFile;
  walk.rightPath = walk.rightFile;
  const bool made = CopyIntoNewDirectory();
  PumpMessages();
  return made;
}

// The same from the right side into the left one. `swapControls` keeps each
// status box showing its own side.
bool CopyTreeRightToLeft(bool swapControls) {
  if (!HeldForChange()) return false;
  PathGuard guard;
  walk.rightPath = walk.leftFile;
  walk.leftPath = walk.rightFile;
  if (swapControls) SwapPathControls();
  const bool made = CopyIntoNewDirectory();
  if (swapControls) SwapPathControls();
  PumpMessages();
  return made;
}

void Descend() {
  PathGuard guard;
  walk.leftPath = walk.leftFile;
  walk.rightPath = walk.rightFile;
  ReconcileDirectories();
  PumpMessages();
}

// Deletes a file the other side deleted; a file that is not there any more
// needs no deletion (and no failure notice).
bool DeleteIfPresent(const std::string& path, const FindData& listed) {
  return HeldForChange() && DeleteListedFileIfPresent(path, listed);
}

// A changed file over the other side's entry, which must still be what its
// snapshot listed (or gone, as listed).
bool CopyFileOver(const std::string& from, const std::string& to, const EntryRecord& source, const EntryRecord& target) {
  if (!HeldForChange()) return false;
  if (IsGone(target)) return CopyListedFile(from, to, source.data, TargetExpect::Absent, nullptr);
  return CopyListedFile(from, to, source.data, TargetExpect::Listed, &target.data);
}

// Removes the left directory walk.leftFile as RemoveDeletedTree removes the
// right one. The sides are exchanged, so that failures reach the activity
// logs of both sides: the removed tree's and the right level's.
TreeRemoval RemoveDeletedTreeOnLeft() {
  if (!HeldForChange()) return TreeRemoval::Failed;
  PathGuard guard;
  walk.leftPath = walk.rightPath;
  walk.rightPath = walk.leftFile;
  SwapPathControls();
  const TreeRemoval result = RemoveDeletedTree();
  SwapPathControls();
  PumpMessages();
  return result;
}

TreeRemoval RemoveDeletedTreeOnRight() {
  if (!HeldForChange()) return TreeRemoval::Failed;
  PathGuard guard;
  walk.rightPath = walk.rightFile;
  const TreeRemoval result = RemoveDeletedTree();
  PumpMessages();
  return result;
}

// The two sides of a level, so that one function serves a step and its
// mirror: `from` is where the work comes from, the other side receives it.
enum class Side { Left, Right };
Side Other(Side side) { return side == Side::Left ? Side::Right : Side::Left; }
const std::string& FileOn(Side side) { return side == Side::Left ? walk.leftFile : walk.rightFile; }
void RecordOn(Side side, const LevelIds& ids, const FindData& entry, int deleted = 0) {
  if (side == Side::Left) {
    RecordLeft(ids, entry, deleted);
  } else {
    RecordRight(ids, entry, deleted);
  }
}
void RestoreOn(Side side, const LevelIds& ids, const EntryRecord& e) {
  if (side == Side::Left) {
    RestoreLeft(ids, e);
  } else {
    RestoreRight(ids, e);
  }
}
// The entry of `from` at the current name as a whole tree onto the other
// side; `swapControls` as CopyTreeRightToLeft has it.
bool CopyTreeFrom(Side from, bool swapControls) {
  return from == Side::Left ? CopyTreeLeftToRight() : CopyTreeRightToLeft(swapControls);
}
TreeRemoval RemoveDeletedTreeOn(Side side) {
  return side == Side::Left ? RemoveDeletedTreeOnLeft() : RemoveDeletedTreeOnRight();
}
// Both sides record the same entry, the left one first.
void RecordOnBoth(const LevelIds& ids, const FindData& entry) {
  RecordLeft(ids, entry);
  RecordRight(ids, entry);
}
void RestoreBoth(const LevelIds& ids, const EntryRecord& l, const EntryRecord& r) {
  RestoreLeft(ids, l);
  RestoreRight(ids, r);
}

// One name of the merge walk present on the side `from` only.
void OneSideOnly(const LevelIds& ids, Side from, const EntryRecord& e) {
  const Side to = Other(from);
  walk.leftFile = JoinPath(walk.leftPath, e.data.cFileName);
  walk.rightFile = JoinPath(walk.rightPath, e.data.cFileName);
  if (IsGone(e)) {
    RecordOn(to, ids, e.data, 1);
    return;
  }
  const bool done = IsDir(e) ? CopyTreeFrom(from, true)
                             : HeldForChange() &&
                                   CopyListedFile(FileOn(from), FileOn(to), e.data, TargetExpect::Absent, nullptr);
  if (done) {
    RecordOn(to, ids, e.data);
    RecordOn(from, ids, e.data);
  } else {
    RestoreOn(from, ids, e);
  }
}

// A changed directory (or one made again since its side's deletion) on the
// side `from` replaces what the other side has unchanged under its name.
void ChangedDirFrom(Side from, const LevelIds& ids, const EntryRecord& l, const EntryRecord& r) {
  const EntryRecord& source = from == Side::Left ? l : r;
  const EntryRecord& target = from == Side::Left ? r : l;
  bool ok = IsGone(target) || IsDir(target) || DeleteIfPresent(FileOn(Other(from)), target.data);
  if (ok) ok = CopyTreeFrom(from, false);
  if (ok) {
    RecordOnBoth(ids, source.data);
  } else {
    RestoreBoth(ids, l, r);
  }
}

// A changed file on the side `from` goes over the other side's unchanged
// one, or back where the other side deleted it.
void ChangedFileFrom(Side from, const LevelIds& ids, const EntryRecord& l, const EntryRecord& r) {
  const EntryRecord& source = from == Side::Left ? l : r;
  const EntryRecord& target = from == Side::Left ? r : l;
  if (CopyFileOver(FileOn(from), FileOn(Other(from)), source, target)) {
    RecordOnBoth(ids, source.data);
  } else {
    RestoreBoth(ids, l, r);
  }
}

// Deleted on the side `gone`, unchanged on the other (`kept`): the other
// file is deleted, the other directory removed as a tree.
void DeletedOn(Side gone, const LevelIds& ids, const EntryRecord& kept) {
  const Side side = Other(gone);
  if (IsDir(kept)) {
    const TreeRemoval removal = RemoveDeletedTreeOn(side);
    if (removal == TreeRemoval::Removed) {
      RecordOn(side, ids, kept.data, 1);
    } else if (removal == TreeRemoval::KeptWork && platform::DirectoryExists(FileOn(side)) &&
               CopyTreeFrom(side, false)) {
      // Work that was never synchronised stayed: the tree comes back.
      RecordOnBoth(ids, kept.data);
    }
    // Failed, or only protected files stay: nothing is recorded, and the
    // next run tries the removal again.
    return;
  }
  if (DeleteIfPresent(FileOn(side), kept.data)) RecordOn(side, ids, kept.data, 1);
}

// A conflict renames and copies on both sides.
void Conflict(const EntryRecord& l, const EntryRecord& r, const LevelIds& ids, int forced) {
  if (HeldForChange()) ResolveConflictAs(l, r, ids, forced);
}

// Both files unchanged by the change test, recorded on both sides, and at
// least one record suspect: a rewrite of the same size may hide in the
// recorded time's two-second unit. The bytes decide. Equal, the records
// stand, written afresh; different, which side was rewritten cannot be
// told, so both versions are kept, the left one under the name.
void SettleSuspect(const LevelIds& ids, OldStamps& stamps, const EntryRecord& l, const EntryRecord& r) {
  const ContentComparison compared =
      l.data.Size() != r.data.Size() ? ContentComparison{ContentMatch::Different, {}, {}}
                                     : CompareFileContents(walk.leftFile, walk.rightFile);
  if (compared.match == ContentMatch::Same) {
    RecordLeft(ids, l.data);
    RecordRight(ids, r.data);
    return;
  }
  if (compared.match == ContentMatch::Different) {
    // A conflict that fails part-way puts back the records it was given.
    // Put back as agreed, a name the conflict already renamed away would
    // read as deleted at the next run, and the deletion would be carried
    // over to the version still under the name. Forgotten instead, the name
    // is new there: present on one side it is copied, on both it is
    // compared again.
    EntryRecord left = l, right = r;
    left.hasRecord = right.hasRecord = false;
    left.recordedLine.clear();
    right.recordedLine.clear();
    return Conflict(left, right, ids, -1);
  }
  // Not compared: the next run must find the record suspect still. A file
  // that went meanwhile is no failure; that run sees it gone.
  stamps.putBack = true;
  if (compared.error.code != platform::ErrorCode::NotFound &&
      compared.error.code != platform::ErrorCode::NotADirectory)
    LogEvent(FormatMessage("Failure on reading from file %s.", compared.failedPath.c_str()), compared.error);
}

// The same name on both sides: the decision, then its action.
void SameName(const LevelIds& ids, OldStamps& stamps, const EntryRecord& l, const EntryRecord& r) {
  using A = SameNameAction;
  switch (DecideSameName(l, r)) {
    case A::Nothing:
      return;
    case A::CopyDirectoryLeftToRight:
      return ChangedDirFrom(Side::Left, ids, l, r);
    case A::CopyDirectoryRightToLeft:
      return ChangedDirFrom(Side::Right, ids, l, r);
    case A::CopyFileLeftToRight:
      return ChangedFileFrom(Side::Left, ids, l, r);
    case A::CopyFileRightToLeft:
      return ChangedFileFrom(Side::Right, ids, l, r);
    case A::ResolveConflictLeftWins:
      return Conflict(l, r, ids, -1);
    case A::ResolveConflictRightWins:
      return Conflict(l, r, ids, 1);
    case A::CompareChangedFilesLeftWinsIfDifferent:
      // Equal bytes: the winner table's own tie, which moves nothing.
      return Conflict(l, r, ids, FilesHaveSameContent(walk.leftFile, walk.rightFile) ? 0 : -1);
    case A::CompareNewFilesLeftWinsIfDifferent:
      if (!FilesHaveSameContent(walk.leftFile, walk.rightFile)) Conflict(l, r, ids, -1);
      return;
    case A::CompareNewFilesRightWinsIfDifferent:
      if (!FilesHaveSameContent(walk.leftFile, walk.rightFile)) Conflict(l, r, ids, 1);
      return;
    case A::SettleSuspectByContent:
      return SettleSuspect(ids, stamps, l, r);
    case A::DeleteFileOnRight:
    case A::RemoveTreeOnRight:
      return DeletedOn(Side::Left, ids, r);
    case A::DeleteFileOnLeft:
    case A::RemoveTreeOnLeft:
      return DeletedOn(Side::Right, ids, l);
    case A::MergeChangedDirectories:
      return Descend();
    case A::DescendIntoDirectories:
      PumpMessages();
      return Descend();
  }
}

}  // namespace

void ReconcileDirectories() {
  PumpMessages();
  if (pumpState.abortRequested) return;
  LevelHold hold;
  LevelHold* const outer = currentHold;
  currentHold = &hold;
  struct HoldScope {
    LevelHold* outer;
    ~HoldScope() { currentHold = outer; }
  } scope{outer};

  // A pair recorded as deleted on both sides is descended into too; there is
  // nothing there, and nothing may be created.
  if (!platform::DirectoryExists(walk.leftPath) || !platform::DirectoryExists(walk.rightPath)) {
    CountProcessedDirectory();
    return;
  }

  ShowStatus(walk.leftPathControl, walk.leftPath);
  ShowStatus(walk.rightPathControl, walk.rightPath);
  ShowStatus(kStatusActivity, "Replicating directories");

  walk.leftFile = StateFilePath(walk.leftPath);
  walk.rightFile = StateFilePath(walk.rightPath);
  LevelIds ids;
  ids.leftId = EnsureDirectoryId(walk.leftPath, 0);
  ids.rightId = EnsureDirectoryId(walk.rightPath, 1);
  OldStamps stamps = ReadOldStamps(ids);
  platform::WritePrivateProfileString(ids.rightId, kLastReplication, FormatNow(), walk.leftFile,
                                      platform::KeyMatch::Exact);
  platform::WritePrivateProfileString(ids.leftId, kLastReplication, FormatNow(), walk.rightFile,
                                      platform::KeyMatch::Exact);

  EntryList leftList, rightList;
  // An unreadable side is not an empty one: the level is left alone, and
  // what the other snapshot wrote is put back.
  const SnapshotResult leftRead = ReadSnapshot(walk.leftPath, leftList, ids.rightId,
                                               SuspectFromStamp(stamps.left, stamps.leftKnown));
  if (leftRead == SnapshotResult::Unreadable) {
    PutBackOldStamps(ids, stamps);
    CountProcessedDirectory();
    CommitStateFiles(false);
    return;
  }
  const SnapshotResult rightRead = ReadSnapshot(walk.rightPath, rightList, ids.leftId,
                                                SuspectFromStamp(stamps.right, stamps.rightKnown));
  if (rightRead == SnapshotResult::Unreadable) {
    for (const EntryRecord& e : leftList.items) RestoreLeft(ids, e);
    PutBackOldStamps(ids, stamps);
    CountProcessedDirectory();
    CommitStateFiles(false);
    return;
  }

  size_t leftIndex = 0, rightIndex = 0;
  if (!pumpState.abortRequested) {
    while (leftIndex < leftList.count()) {
      PumpMessages();
      const EntryRecord& l = leftList.items[leftIndex];
      const int order =
          rightIndex < rightList.count() ? CompareNames(l.data.cFileName, rightList.items[rightIndex].data.cFileName) : -1;
      if (order == 0) {
        const EntryRecord& r = rightList.items[rightIndex];
        JoinPathInto(walk.leftFile, walk.leftPath, l.data.cFileName);
        JoinPathInto(walk.rightFile, walk.rightPath, r.data.cFileName);
        SameName(ids, stamps, l, r);
        ++leftIndex;
        ++rightIndex;
      } else if (order < 0) {
        OneSideOnly(ids, Side::Left, l);
        ++leftIndex;
      } else {
        OneSideOnly(ids, Side::Right, rightList.items[rightIndex]);
        ++rightIndex;
      }
      if (pumpState.abortRequested || LevelLost()) break;
    }
    while (!pumpState.abortRequested && !LevelLost() && rightIndex < rightList.count()) {
      PumpMessages();
      OneSideOnly(ids, Side::Right, rightList.items[rightIndex]);
      ++rightIndex;
    }
  }

  if (hold.Lost()) {
    // The level's state files stay as they are on disk, and so do those
    // below a moved directory (which is no longer where they would go): the
    // next run takes the level up again.
    for (int side = 0; side < 2; ++side) {
      const std::string& dir = side == 0 ? walk.leftPath : walk.rightPath;
      platform::ReleaseProfile(StateFilePath(dir));
      if (hold.lost[side]) platform::ReleaseProfilesBelow(dir);
    }
    CountProcessedDirectory();
    CommitStateFiles(false);
    return;
  }

  // An abort leaves the names not yet settled as they were recorded before
  // this run: the snapshots rewrote the lines of new, changed and gone
  // entries, and kept, those lines would read as agreed at the next run,
  // which would then never carry the changes over. (A list that stopped at
  // an invalid line holds only the listing and has nothing to put back.)
  // The old stamps go back too, or the names put back would be judged by
  // this run's stamp, which did not record them.
  if (pumpState.abortRequested) {
    if (leftRead == SnapshotResult::Ok)
      for (size_t i = leftIndex; i < leftList.count(); ++i) RestoreLeft(ids, leftList.items[i]);
    if (rightRead == SnapshotResult::Ok)
      for (size_t i = rightIndex; i < rightList.count(); ++i) RestoreRight(ids, rightList.items[i]);
    stamps.putBack = true;
  }
  if (stamps.putBack) PutBackOldStamps(ids, stamps);

  CountProcessedDirectory();
  CommitStateFiles(false);
}

}  // namespace mirrovel
