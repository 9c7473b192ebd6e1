#include "engine/same_name.h"

#include "engine/conflict.h"
#include "state/state_file.h"

namespace mirrovel {

namespace {

bool IsGone(const EntryRecord& e) { return e.StateFlags == kStateGone; }
bool IsChanged(const EntryRecord& e) { return e.StateFlags == kStateChanged; }
bool IsDir(const EntryRecord& e) { return e.data.IsDirectory(); }
// Neither state file records the name: it is new on both sides.
bool NewOnBothSides(const EntryRecord& l, const EntryRecord& r) {
  return l.StateFlags == kStateUnchanged && r.StateFlags == kStateUnchanged && !l.hasRecord && !r.hasRecord;
}

// A directory whose line carried a deletion mark and that is present again
// was made (or moved) there anew since that side's deletion: it is work to
// bring over, never a tree to remove, whatever its own state file says.
bool PresentAgainUnderMark(const EntryRecord& e) {
  return IsDir(e) && !IsGone(e) && e.hasRecord && ParseStateLine(e.recordedLine).deleted;
}

bool SuspectPair(const EntryRecord& l, const EntryRecord& r) {
  if (!l.suspect && !r.suspect) return false;
  return !IsGone(l) && !IsGone(r) && !IsDir(l) && !IsDir(r) && l.hasRecord && r.hasRecord;
}

}  // namespace

SameNameAction DecideSameName(const EntryRecord& l, const EntryRecord& r) {
  using A = SameNameAction;
  const bool lc = IsChanged(l), rc = IsChanged(r);
  if (lc && !rc) {
    if (IsDir(l)) return A::CopyDirectoryLeftToRight;
    if (!IsDir(r)) return A::CopyFileLeftToRight;
    // A changed file meets an unchanged directory: the directory keeps the
    // name, the file survives under a new one on both sides.
    if (IsGone(r)) return A::CopyFileLeftToRight;
    return A::ResolveConflictRightWins;
  }
  if (!lc && rc) {
    if (IsDir(r)) return A::CopyDirectoryRightToLeft;
    if (!IsDir(l)) return A::CopyFileRightToLeft;
    if (IsGone(l)) return A::CopyFileRightToLeft;
    return A::ResolveConflictLeftWins;
  }
  if (lc && rc) {
    if (IsDir(l) && IsDir(r)) return A::MergeChangedDirectories;
    // A directory beats a file. A tie in the winner table (equal keys,
    // equal sizes; only two files tie) means the same file only when the
    // bytes agree too; left alone, two different versions would each stand
    // recorded as agreed, and the next edit on either side would overwrite
    // the other.
    const int winner = PickConflictWinner(l.data, r.data);
    if (winner == 0) return A::CompareChangedFilesLeftWinsIfDifferent;
    return winner < 0 ? A::ResolveConflictLeftWins : A::ResolveConflictRightWins;
  }
  if (IsGone(l) && !IsGone(r)) {
    if (PresentAgainUnderMark(r)) return A::CopyDirectoryRightToLeft;
    return IsDir(r) ? A::RemoveTreeOnRight : A::DeleteFileOnRight;
  }
  if (!IsGone(l) && IsGone(r)) {
    if (PresentAgainUnderMark(l)) return A::CopyDirectoryLeftToRight;
    return IsDir(l) ? A::RemoveTreeOnLeft : A::DeleteFileOnLeft;
  }
  if (SuspectPair(l, r)) return A::SettleSuspectByContent;
  // Names that hold user data on both sides under different contents, and
  // that neither side has ever agreed on, are a conflict; equal contents are
  // simply agreed. Two new directories are walked into like any others.
  if (NewOnBothSides(l, r) && !(IsDir(l) && IsDir(r))) {
    if (IsDir(l) != IsDir(r)) return IsDir(l) ? A::ResolveConflictLeftWins : A::ResolveConflictRightWins;
    // Where the winner table sees a tie the left version keeps the name;
    // both versions survive either way.
    const bool leftWins = PickConflictWinner(l.data, r.data) <= 0;
    if (l.data.Size() == r.data.Size())
      return leftWins ? A::CompareNewFilesLeftWinsIfDifferent : A::CompareNewFilesRightWinsIfDifferent;
    return leftWins ? A::ResolveConflictLeftWins : A::ResolveConflictRightWins;
  }
  return IsDir(l) ? A::DescendIntoDirectories : A::Nothing;
}

}  // namespace mirrovel
