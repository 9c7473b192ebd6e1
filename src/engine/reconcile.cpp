#include "engine/reconcile.h"

#include "engine/conflict.h"
#include "engine/records.h"
#include "engine/same_name.h"
#include "engine/state_commit.h"
#include "engine/tree_copy.h"
#include "engine/tree_remove.h"
#include "fileops/fileops.h"
#include "log/context.h"
#include "platform/fs.h"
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

OldStamps ReadOldStamps(const Level& level) {
  // A value no stamp can be, for a missing key.
  const std::string absent("\x01");
  OldStamps s;
  s.left = platform::GetPrivateProfileString(level.rightId, kLastReplication, absent, 260, level.leftState,
                                             platform::KeyMatch::Exact);
  s.right = platform::GetPrivateProfileString(level.leftId, kLastReplication, absent, 260, level.rightState,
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

void PutBackOldStamps(const Level& level, const OldStamps& s) {
  PutBackStamp(level.rightId, s.left, s.leftKnown, level.leftPath);
  PutBackStamp(level.leftId, s.right, s.rightKnown, level.rightPath);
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

// True when the level may change its directories.
bool HeldForChange(SyncContext& ctx, LevelHold& hold) {
  if (hold.Lost()) return false;
  if (hold.checked && hold.moves == platform::MovedDirectoriesFound()) return true;
  const std::string* dirs[2] = {&ctx.level.leftPath, &ctx.level.rightPath};
  platform::Error errors[2];
  for (int side = 0; side < 2; ++side) {
    hold.lost[side] = !platform::DirectoryStillInPlace(*dirs[side]);
    if (hold.lost[side]) errors[side] = platform::LastError();
  }
  hold.checked = true;
  hold.moves = platform::MovedDirectoriesFound();
  for (int side = 0; side < 2; ++side) {
    if (hold.lost[side])
      LogEvent(ctx, FormatMessage("Directory %s was moved away during the run; it is left for the next run.",
                             dirs[side]->c_str()),
               errors[side]);
  }
  return !hold.Lost();
}

// After an action: true when the level must be left. Only a finding of the
// file-system layer (a deletion that met a moved directory, a level below
// that lost one) costs a check here.
bool LevelLost(SyncContext& ctx, LevelHold& hold) {
  if (!hold.Lost() && hold.moves != platform::MovedDirectoriesFound()) HeldForChange(ctx, hold);
  return hold.Lost();
}

// A level below the current one, whose `from` side is the current entry
// there and whose other side the entry's name on the other side. The boxes
// keep their sides, or (`swapBoxes`) trade them. Work below takes time:
// the current level's directories are checked again before its next change.
class LevelBelow {
 public:
  LevelBelow(SyncContext& ctx, LevelHold& hold, Side from, bool swapBoxes)
      : hold_(hold), ctx_(ctx.At(level_)) {
    level_.leftPath = ctx.level.FileOn(from);
    level_.rightPath = ctx.level.FileOn(Other(from));
    level_.leftBox = swapBoxes ? OtherBox(ctx.level.leftBox) : ctx.level.leftBox;
    level_.rightBox = swapBoxes ? OtherBox(ctx.level.rightBox) : ctx.level.rightBox;
  }
  LevelBelow(const LevelBelow&) = delete;
  LevelBelow& operator=(const LevelBelow&) = delete;
  ~LevelBelow() { hold_.checked = false; }
  SyncContext& ctx() { return ctx_; }

 private:
  LevelHold& hold_;
  Level level_;
  SyncContext ctx_;
};

// The entry of `from` at the current name as a whole tree onto the other
// side (created first). `swapBoxes` has each status box show its own side
// while the tree goes from right to left. True when the destination
// directory exists.
bool CopyTreeFrom(SyncContext& ctx, LevelHold& hold, Side from, bool swapBoxes) {
  if (!HeldForChange(ctx, hold)) return false;
  LevelBelow below(ctx, hold, from, from == Side::Right && swapBoxes);
  const bool made = CopyIntoNewDirectory(below.ctx());
  ctx.progress.Cancelled();
  return made;
}

void Descend(SyncContext& ctx, LevelHold& hold) {
  {
    LevelBelow below(ctx, hold, Side::Left, false);
    ReconcileDirectories(below.ctx());
  }
  ctx.progress.Cancelled();
}

// Deletes a file the other side deleted; a file that is not there any more
// needs no deletion (and no failure notice).
bool DeleteIfPresent(SyncContext& ctx, LevelHold& hold, const std::string& path, const FindData& listed) {
  return HeldForChange(ctx, hold) && DeleteListedFileIfPresent(ctx, path, listed);
}

// A changed file over the other side's entry, which must still be what its
// snapshot listed (or gone, as listed).
bool CopyFileOver(SyncContext& ctx, LevelHold& hold, const std::string& from, const std::string& to,
                  const EntryRecord& source, const EntryRecord& target) {
  if (!HeldForChange(ctx, hold)) return false;
  if (IsGone(target)) return CopyListedFile(ctx, from, to, source.data, TargetExpect::Absent, nullptr);
  return CopyListedFile(ctx, from, to, source.data, TargetExpect::Listed, &target.data);
}

// Removes the directory at the current name on `side` as a tree, from a
// level whose other side is the current level's: failures reach the
// activity logs of both, the removed tree's and the kept side's.
TreeRemoval RemoveDeletedTreeOn(SyncContext& ctx, LevelHold& hold, Side side) {
  if (!HeldForChange(ctx, hold)) return TreeRemoval::Failed;
  Level removal;
  removal.PathOn(side) = ctx.level.FileOn(side);
  removal.PathOn(Other(side)) = ctx.level.PathOn(Other(side));
  removal.leftBox = ctx.level.leftBox;
  removal.rightBox = ctx.level.rightBox;
  SyncContext tree = ctx.At(removal);
  const TreeRemoval result = RemoveDeletedTree(tree, side);
  ctx.progress.Cancelled();
  hold.checked = false;
  return result;
}

// Both sides record the same entry, the left one first.
void RecordOnBoth(SyncContext& ctx, const FindData& entry) {
  RecordLeft(ctx, entry);
  RecordRight(ctx, entry);
}
void RestoreBoth(SyncContext& ctx, const EntryRecord& l, const EntryRecord& r) {
  RestoreLeft(ctx, l);
  RestoreRight(ctx, r);
}

// One name of the merge walk present on the side `from` only.
void OneSideOnly(SyncContext& ctx, LevelHold& hold, Side from, const EntryRecord& e) {
  const Side to = Other(from);
  ctx.level.leftFile = JoinPath(ctx.level.leftPath, e.data.cFileName);
  ctx.level.rightFile = JoinPath(ctx.level.rightPath, e.data.cFileName);
  if (IsGone(e)) {
    RecordOn(ctx, to, e.data, 1);
    return;
  }
  const Level& level = ctx.level;
  const bool done = IsDir(e) ? CopyTreeFrom(ctx, hold, from, true)
                             : HeldForChange(ctx, hold) &&
                                   CopyListedFile(ctx, level.FileOn(from), level.FileOn(to), e.data,
                                                  TargetExpect::Absent, nullptr);
  if (done) {
    RecordOn(ctx, to, e.data);
    RecordOn(ctx, from, e.data);
  } else {
    RestoreOn(ctx, from, e);
  }
}

// A changed directory (or one made again since its side's deletion) on the
// side `from` replaces what the other side has unchanged under its name.
void ChangedDirFrom(SyncContext& ctx, LevelHold& hold, Side from, const EntryRecord& l, const EntryRecord& r) {
  const EntryRecord& source = from == Side::Left ? l : r;
  const EntryRecord& target = from == Side::Left ? r : l;
  bool ok = IsGone(target) || IsDir(target) || DeleteIfPresent(ctx, hold, ctx.level.FileOn(Other(from)), target.data);
  if (ok) ok = CopyTreeFrom(ctx, hold, from, false);
  if (ok) {
    RecordOnBoth(ctx, source.data);
  } else {
    RestoreBoth(ctx, l, r);
  }
}

// A changed file on the side `from` goes over the other side's unchanged
// one, or back where the other side deleted it.
void ChangedFileFrom(SyncContext& ctx, LevelHold& hold, Side from, const EntryRecord& l, const EntryRecord& r) {
  const EntryRecord& source = from == Side::Left ? l : r;
  const EntryRecord& target = from == Side::Left ? r : l;
  if (CopyFileOver(ctx, hold, ctx.level.FileOn(from), ctx.level.FileOn(Other(from)), source, target)) {
    RecordOnBoth(ctx, source.data);
  } else {
    RestoreBoth(ctx, l, r);
  }
}

// Deleted on the side `gone`, unchanged on the other (`kept`): the other
// file is deleted, the other directory removed as a tree.
void DeletedOn(SyncContext& ctx, LevelHold& hold, Side gone, const EntryRecord& kept) {
  const Side side = Other(gone);
  if (IsDir(kept)) {
    const TreeRemoval removal = RemoveDeletedTreeOn(ctx, hold, side);
    if (removal == TreeRemoval::Removed) {
      RecordOn(ctx, side, kept.data, 1);
    } else if (removal == TreeRemoval::KeptWork && platform::DirectoryExists(ctx.level.FileOn(side)) &&
               CopyTreeFrom(ctx, hold, side, false)) {
      // Work that was never synchronised stayed: the tree comes back.
      RecordOnBoth(ctx, kept.data);
    }
    // Failed, or only protected files stay: nothing is recorded, and the
    // next run tries the removal again.
    return;
  }
  if (DeleteIfPresent(ctx, hold, ctx.level.FileOn(side), kept.data)) RecordOn(ctx, side, kept.data, 1);
}

// A conflict renames and copies on both sides.
void Conflict(SyncContext& ctx, LevelHold& hold, const EntryRecord& l, const EntryRecord& r,
              int forced) {
  if (HeldForChange(ctx, hold)) ResolveConflictAs(ctx, l, r, forced);
}

// Both files unchanged by the change test, recorded on both sides, and at
// least one record suspect: a rewrite of the same size may hide in the
// recorded time's two-second unit. The bytes decide. Equal, the records
// stand, written afresh; different, which side was rewritten cannot be
// told, so both versions are kept, the left one under the name.
void SettleSuspect(SyncContext& ctx, LevelHold& hold, OldStamps& stamps, const EntryRecord& l, const EntryRecord& r) {
  const ContentComparison compared =
      l.data.Size() != r.data.Size() ? ContentComparison{ContentMatch::Different, {}, {}}
                                     : CompareFileContents(ctx, ctx.level.leftFile, ctx.level.rightFile);
  if (compared.match == ContentMatch::Same) {
    RecordLeft(ctx, l.data);
    RecordRight(ctx, r.data);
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
    return Conflict(ctx, hold, left, right, -1);
  }
  // Not compared: the next run must find the record suspect still. A file
  // that went meanwhile is no failure; that run sees it gone.
  stamps.putBack = true;
  if (compared.error.code != platform::ErrorCode::NotFound &&
      compared.error.code != platform::ErrorCode::NotADirectory)
    LogEvent(ctx, FormatMessage("Failure on reading from file %s.", compared.failedPath.c_str()), compared.error);
}

// The same name on both sides: the decision, then its action.
void SameName(SyncContext& ctx, LevelHold& hold, OldStamps& stamps, const EntryRecord& l, const EntryRecord& r) {
  using A = SameNameAction;
  switch (DecideSameName(l, r)) {
    case A::Nothing:
      return;
    case A::CopyDirectoryLeftToRight:
      return ChangedDirFrom(ctx, hold, Side::Left, l, r);
    case A::CopyDirectoryRightToLeft:
      return ChangedDirFrom(ctx, hold, Side::Right, l, r);
    case A::CopyFileLeftToRight:
      return ChangedFileFrom(ctx, hold, Side::Left, l, r);
    case A::CopyFileRightToLeft:
      return ChangedFileFrom(ctx, hold, Side::Right, l, r);
    case A::ResolveConflictLeftWins:
      return Conflict(ctx, hold, l, r, -1);
    case A::ResolveConflictRightWins:
      return Conflict(ctx, hold, l, r, 1);
    case A::CompareChangedFilesLeftWinsIfDifferent:
      // Equal bytes: the winner table's own tie, which moves nothing.
      return Conflict(ctx, hold, l, r, FilesHaveSameContent(ctx, ctx.level.leftFile, ctx.level.rightFile) ? 0 : -1);
    case A::CompareNewFilesLeftWinsIfDifferent:
      if (!FilesHaveSameContent(ctx, ctx.level.leftFile, ctx.level.rightFile)) Conflict(ctx, hold, l, r, -1);
      return;
    case A::CompareNewFilesRightWinsIfDifferent:
      if (!FilesHaveSameContent(ctx, ctx.level.leftFile, ctx.level.rightFile)) Conflict(ctx, hold, l, r, 1);
      return;
    case A::SettleSuspectByContent:
      return SettleSuspect(ctx, hold, stamps, l, r);
    case A::DeleteFileOnRight:
    case A::RemoveTreeOnRight:
      return DeletedOn(ctx, hold, Side::Left, r);
    case A::DeleteFileOnLeft:
    case A::RemoveTreeOnLeft:
      return DeletedOn(ctx, hold, Side::Right, l);
    case A::MergeChangedDirectories:
      return Descend(ctx, hold);
    case A::DescendIntoDirectories:
      ctx.progress.Cancelled();
      return Descend(ctx, hold);
  }
}

// A side of the pair's top emptied: every entry its state file records
// there (deletion marks aside) is gone, while the other side still holds
// some of them unchanged. Carried over, that would empty the other side
// too, more likely an unmounted disk or a slip than the user's wish: the
// run asks first, or (headless) leaves the pair alone.
struct EmptiedSide {
  uint32_t recorded = 0;   // recorded entries, without a deletion mark
  uint32_t gone = 0;       // those gone from the side
  uint32_t toDelete = 0;   // those whose deletion the walk would carry over
  bool Emptied() const { return recorded > 0 && gone == recorded && toDelete > 0; }
};

// One merge of the two top lists (both in CompareNames order). A name
// counts as to delete where the walk's own decision is to delete it.
void CountEmptiedSides(const EntryList& left, const EntryList& right, EmptiedSide& l, EmptiedSide& r) {
  auto count = [](EmptiedSide& side, const EntryRecord& e, bool deletedOnOther) {
    if (!e.hasRecord || ParseStateLine(e.recordedLine).deleted) return;
    ++side.recorded;
    if (!IsGone(e)) return;
    ++side.gone;
    if (deletedOnOther) ++side.toDelete;
  };
  using A = SameNameAction;
  size_t i = 0, j = 0;
  while (i < left.count() || j < right.count()) {
    const int order = i == left.count()    ? 1
                      : j == right.count() ? -1
                                           : CompareNames(left.items[i].data.cFileName, right.items[j].data.cFileName);
    if (order != 0) {
      if (order < 0) count(l, left.items[i++], false);
      if (order > 0) count(r, right.items[j++], false);
      continue;
    }
    const A action = DecideSameName(left.items[i], right.items[j]);
    count(l, left.items[i++], action == A::DeleteFileOnRight || action == A::RemoveTreeOnRight);
    count(r, right.items[j++], action == A::DeleteFileOnLeft || action == A::RemoveTreeOnLeft);
  }
}

// True when the top may be reconciled. For a side found emptied the guard
// decides: Force goes on, Ask puts the question (Yes goes on), Refuse and
// any other answer leave the pair, with a failure line that says how to go
// on.
bool EmptiedSidesAllowed(SyncContext& ctx, const EntryList& leftList, const EntryList& rightList) {
  EmptiedSide sides[2];
  CountEmptiedSides(leftList, rightList, sides[0], sides[1]);
  bool allowed = true;
  for (int k = 0; k < 2; ++k) {
    if (!sides[k].Emptied() || ctx.options.guard == DeletionGuard::Force) continue;
    const std::string& emptied = k == 0 ? ctx.level.leftPath : ctx.level.rightPath;
    const std::string& other = k == 0 ? ctx.level.rightPath : ctx.level.leftPath;
    const unsigned count = sides[k].toDelete;
    if (ctx.options.guard == DeletionGuard::Ask && allowed &&
        ctx.progress.Ask({FormatMessage("Every entry recorded in %s is gone.\nDelete the %u entries that %s still "
                                        "holds as well?\nNo leaves both directories as they are.",
                                        emptied.c_str(), count, other.c_str()),
                          "Mirrovel Emptied Directory", Question::Buttons::YesNo, Question::Icon::Exclamation,
                          true}) == Answer::Yes)
      continue;
    allowed = false;
    LogEvent(ctx, FormatMessage("Did not delete the %u entries of %s: every entry recorded in %s is gone. To delete "
                                "them too, run with --force or answer Yes on the screen.",
                                count, other.c_str(), emptied.c_str()));
  }
  return allowed;
}

// The directories the walk will enter below this level, in its order, both
// sides of each name, when there are two names or more: the door may read
// their listings while the level works. A name that is a directory on one side only is copied or removed
// as a tree, which lists it another way.
void ListSubdirectoriesAhead(const Level& level, const EntryList& left, const EntryList& right) {
  std::vector<std::string> dirs;
  size_t i = 0, j = 0;
  while (i < left.count() && j < right.count()) {
    const EntryRecord& l = left.items[i];
    const EntryRecord& r = right.items[j];
    const int order = CompareNames(l.data.cFileName, r.data.cFileName);
    if (order <= 0) ++i;
    if (order >= 0) ++j;
    if (order != 0 || IsGone(l) || IsGone(r) || !IsDir(l) || !IsDir(r)) continue;
    dirs.push_back(JoinPath(level.leftPath, l.data.cFileName));
    dirs.push_back(JoinPath(level.rightPath, r.data.cFileName));
  }
  // One name alone is entered at once: read ahead, its listing would only
  // be handed over from a reader the walk waits for (a chain of single
  // directories pays that at every level).
  if (dirs.size() > 2) platform::ListAhead(dirs, false);
}

}  // namespace

void ReconcileDirectories(SyncContext& ctx) {
  ctx.progress.Cancelled();
  if (ctx.progress.CancelRequested()) return;
  LevelHold hold;
  Level& level = ctx.level;

  // A pair recorded as deleted on both sides is descended into too; there is
  // nothing there, and nothing may be created.
  if (!platform::DirectoryExists(ctx.level.leftPath) || !platform::DirectoryExists(ctx.level.rightPath)) {
    CountProcessedDirectory(ctx);
    return;
  }

  ctx.progress.ShowDirectory(level.leftBox, level.leftPath);
  ctx.progress.ShowDirectory(level.rightBox, level.rightPath);
  ctx.progress.WorkingOn("Replicating directories");

  level.leftState = StateFilePath(level.leftPath);
  level.rightState = StateFilePath(level.rightPath);
  level.leftId = EnsureDirectoryId(level.leftPath, 0);
  level.rightId = EnsureDirectoryId(level.rightPath, 1);
  OldStamps stamps = ReadOldStamps(level);
  platform::WritePrivateProfileString(level.rightId, kLastReplication, FormatNow(), level.leftState,
                                      platform::KeyMatch::Exact);
  platform::WritePrivateProfileString(level.leftId, kLastReplication, FormatNow(), level.rightState,
                                      platform::KeyMatch::Exact);

  EntryList leftList, rightList;
  // An unreadable side is not an empty one: the level is left alone, and
  // what the other snapshot wrote is put back.
  const SnapshotResult leftRead = ReadSnapshot(ctx, level.leftPath, leftList, level.rightId,
                                               SuspectFromStamp(stamps.left, stamps.leftKnown));
  if (leftRead == SnapshotResult::Unreadable) {
    PutBackOldStamps(level, stamps);
    CountProcessedDirectory(ctx);
    CommitStateFiles(ctx, false);
    return;
  }
  const SnapshotResult rightRead = ReadSnapshot(ctx, level.rightPath, rightList, level.leftId,
                                                SuspectFromStamp(stamps.right, stamps.rightKnown));
  if (rightRead == SnapshotResult::Unreadable) {
    for (const EntryRecord& e : leftList.items) RestoreLeft(ctx, e);
    PutBackOldStamps(level, stamps);
    CountProcessedDirectory(ctx);
    CommitStateFiles(ctx, false);
    return;
  }

  if (level.pairTop && !ctx.progress.CancelRequested() && !EmptiedSidesAllowed(ctx, leftList, rightList)) {
    // Nothing is walked, and the state files stay as they are on disk, the
    // stamps included: the next run finds the same and asks again.
    platform::ReleaseProfile(level.leftState);
    platform::ReleaseProfile(level.rightState);
    CountProcessedDirectory(ctx);
    CommitStateFiles(ctx, false);
    return;
  }

  if (ctx.options.includeSubdirs && ctx.options.readAhead && !ctx.progress.CancelRequested())
    ListSubdirectoriesAhead(level, leftList, rightList);

  size_t leftIndex = 0, rightIndex = 0;
  if (!ctx.progress.CancelRequested()) {
    while (leftIndex < leftList.count()) {
      ctx.progress.Cancelled();
      const EntryRecord& l = leftList.items[leftIndex];
      const int order =
          rightIndex < rightList.count() ? CompareNames(l.data.cFileName, rightList.items[rightIndex].data.cFileName) : -1;
      if (order == 0) {
        const EntryRecord& r = rightList.items[rightIndex];
        JoinPathInto(ctx.level.leftFile, ctx.level.leftPath, l.data.cFileName);
        JoinPathInto(ctx.level.rightFile, ctx.level.rightPath, r.data.cFileName);
        SameName(ctx, hold, stamps, l, r);
        ++leftIndex;
        ++rightIndex;
      } else if (order < 0) {
        OneSideOnly(ctx, hold, Side::Left, l);
        ++leftIndex;
      } else {
        OneSideOnly(ctx, hold, Side::Right, rightList.items[rightIndex]);
        ++rightIndex;
      }
      if (ctx.progress.CancelRequested() || LevelLost(ctx, hold)) break;
    }
    while (!ctx.progress.CancelRequested() && !LevelLost(ctx, hold) && rightIndex < rightList.count()) {
      ctx.progress.Cancelled();
      OneSideOnly(ctx, hold, Side::Right, rightList.items[rightIndex]);
      ++rightIndex;
    }
  }

  if (hold.Lost()) {
    // The level's state files stay as they are on disk, and so do those
    // below a moved directory (which is no longer where they would go): the
    // next run takes the level up again.
    for (int side = 0; side < 2; ++side) {
      const std::string& dir = side == 0 ? ctx.level.leftPath : ctx.level.rightPath;
      platform::ReleaseProfile(StateFilePath(dir));
      if (hold.lost[side]) platform::ReleaseProfilesBelow(dir);
    }
    CountProcessedDirectory(ctx);
    CommitStateFiles(ctx, false);
    return;
  }

  // An abort leaves the names not yet settled as they were recorded before
  // this run: the snapshots rewrote the lines of new, changed and gone
  // entries, and kept, those lines would read as agreed at the next run,
  // which would then never carry the changes over. (A list that stopped at
  // an invalid line holds only the listing and has nothing to put back.)
  // The old stamps go back too, or the names put back would be judged by
  // this run's stamp, which did not record them.
  if (ctx.progress.CancelRequested()) {
    if (leftRead == SnapshotResult::Ok)
      for (size_t i = leftIndex; i < leftList.count(); ++i) RestoreLeft(ctx, leftList.items[i]);
    if (rightRead == SnapshotResult::Ok)
      for (size_t i = rightIndex; i < rightList.count(); ++i) RestoreRight(ctx, rightList.items[i]);
    stamps.putBack = true;
  }
  if (stamps.putBack) PutBackOldStamps(level, stamps);

  CountProcessedDirectory(ctx);
  CommitStateFiles(ctx, false);
}

}  // namespace mirrovel
