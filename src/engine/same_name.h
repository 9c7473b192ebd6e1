// What the merge walk does with a name present on both sides, decided from
// the two snapshot records alone: no file is read, no state is consulted.
// Where the answer depends on the files' bytes, the action says so and the
// walk compares them.
#pragma once

#include <cstdint>

#include "state/snapshot.h"

namespace mirrovel {

enum class SameNameAction : uint8_t {
  // Nothing moves and nothing is recorded.
  Nothing,
  // A changed directory, or one made again since its side's deletion was
  // recorded, replaces what the other side holds under the name (a file
  // there is deleted first) and is copied whole.
  CopyDirectoryLeftToRight,
  CopyDirectoryRightToLeft,
  // A changed file goes over the other side's unchanged file, or back where
  // the other side deleted it (a change beats a deletion).
  CopyFileLeftToRight,
  CopyFileRightToLeft,
  // Both versions survive: the winner keeps the name on both sides, the
  // losing file lives on under base~N.ext on both.
  ResolveConflictLeftWins,
  ResolveConflictRightWins,
  // Both files changed and the winner table ties (equal keys, equal sizes):
  // equal bytes are the same file and nothing moves; different bytes are
  // two versions, both kept, the left one under the name.
  CompareChangedFilesLeftWinsIfDifferent,
  // Neither side ever recorded the name and the two files have one size:
  // equal bytes are simply agreed; different bytes are a conflict that the
  // named side wins (the winner table, the left side on its tie).
  CompareNewFilesLeftWinsIfDifferent,
  CompareNewFilesRightWinsIfDifferent,
  // Files unchanged on both sides, recorded on both, at least one record
  // suspect: the bytes decide whether the records stand.
  SettleSuspectByContent,
  // Deleted on the left, unchanged on the right: the right file is deleted,
  // the right directory removed as a tree.
  DeleteFileOnRight,
  RemoveTreeOnRight,
  // Deleted on the right, unchanged on the left.
  DeleteFileOnLeft,
  RemoveTreeOnLeft,
  // Both sides turned the name into a directory: the two are merged inside.
  MergeChangedDirectories,
  // A directory unchanged on the left (present or recorded as deleted on
  // both sides) is walked into.
  DescendIntoDirectories,
};

SameNameAction DecideSameName(const EntryRecord& left, const EntryRecord& right);

}  // namespace mirrovel
