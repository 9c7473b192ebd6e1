#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace mirrovel {

// The loser's new name for try N: report.txt -> report~1.txt, a.b.c ->
// a.b~1.c, README -> README~1.; the base is shortened at its end when the
// whole would not fit in a 255-byte Linux name.
std::string MakeConflictName(const std::string& name, int n);

// (month mod 8) << 21 | minute << 5 | second / 2 of a last-write time.
// `dosValid` is false for times without a DOS date (before 1980, after 2107).
uint32_t ConflictKey(platform::FileTime ft, bool& dosValid);

// Settles the current name of the walk, changed on both sides and not both
// directories (the walk's current entries are passed in).
struct EntryRecord;
void ResolveConflict(const EntryRecord& left, const EntryRecord& right,
                     const std::string& leftId, const std::string& rightId);

}  // namespace mirrovel
