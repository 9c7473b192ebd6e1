#pragma once

#include <cstdint>
#include <string>

#include "engine/records.h"
#include "platform/fs.h"
#include "state/snapshot.h"

namespace mirrovel {

// The loser's new name for try N: report.txt -> report~1.txt, a.b.c ->
// a.b~1.c, README -> README~1.; the base is shortened at its end when the
// whole would not fit in a 255-byte Linux name.
std::string MakeConflictName(const std::string& name, int n);

// (month mod 8) << 21 | minute << 5 | second / 2 of a last-write time.
// `dosValid` is false for times without a DOS date (before 1980, after 2107).
uint32_t ConflictKey(platform::FileTime ft, bool& dosValid);

// The winner table: -1 left, 1 right, 0 none (equal keys and sizes). A
// directory beats a file.
int PickConflictWinner(const platform::FindData& left, const platform::FindData& right);

// Settles the level's current name (leftFile, rightFile) whose two
// entries both changed and are not both directories: the winner keeps the
// name on both sides, the losing file survives on both under base~N.ext.
// `forced` picks the winner instead of the winner table: -1 left, 1 right.
void ResolveConflictAs(SyncContext& ctx, const EntryRecord& left, const EntryRecord& right,
                       int forced);
inline void ResolveConflict(SyncContext& ctx, const EntryRecord& left, const EntryRecord& right) {
  ResolveConflictAs(ctx, left, right, 0);
}

}  // namespace mirrovel
