// The state file !MIRROVE.INI: a directory's identity and, per partner, one
// line per entry as it stood when the two sides last agreed.
#pragma once

#include <cstdint>
#include <string>

#include "log/context.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace mirrovel {

constexpr const char* kStateFileName = "!MIRROVE.INI";

// Equality with ASCII letters folded to one case (names are bytes).
bool EqualsIgnoreCaseAscii(const std::string& a, const char* b);
// The state file and the activity log, in any letter case: never copied,
// listed or recorded.
bool IsBookkeepingName(const std::string& name);

// 33 digits: 372*year + 744*month + day, ms since local midnight, tick count
// plus the addend (its low 8 bits), each as 11 digits. The tick count grows
// by 256 for every identity the process made before, so that no two made by
// one process are equal, however fast they come.
std::string MakeDirectoryId(unsigned addend);
// The same identity from a given local time and tick count (all arithmetic
// in unsigned 32 bits, wrapping).
std::string FormatDirectoryId(const platform::LocalTime& time, uint32_t tick, unsigned addend);
// The directory's ID from its state file, or a new one written there with
// "Created".
std::string EnsureDirectoryId(const std::string& directory, unsigned addend);

// The entry line: "%lu %lu,%02d-%02d-%04d,%02d:%02d:%02d,%s%s", the date
// and time the UTC fields of the last write; `deleted` appends ",D" and
// nowSeconds.
std::string FormatStateLine(const platform::FindData& entry, bool deleted, int64_t nowSeconds);

struct ParsedStateLine {
  int converted = 0;  // fields converted (8 numbers, then letters, then mark)
  uint32_t sizeHigh = 0, sizeLow = 0;
  unsigned day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  bool haveAttributes = false;
  uint32_t attributes = 0;  // from the letters, only the five recorded bits
  bool deleted = false;
  int32_t markSeconds = 0;
  bool timeValid = false;   // the date and time convert to a file time
  platform::FileTime lastWrite = 0;
  bool Valid() const { return converted >= 8; }
  // Valid, and its date and time name a real instant (a damaged line may
  // hold month 13 or hour 25); the snapshot takes nothing less.
  bool Usable() const { return Valid() && timeValid; }
};
// Reads a line by the rules of "%lu %lu , %hu-%hu-%hu , %hu:%hu:%hu, %5[^, ] , %12s",
// with numbers wrapping (32 bits for %lu, 16 for %hu) rather than
// overflowing, and the mark's seconds read as atol reads, wrapped to 32 bits.
ParsedStateLine ParseStateLine(const std::string& value);

// Writes the entry's line as key `entry.cFileName` in `section` of the state
// file of `directory`. deleted 1 adds a deletion mark of now. Skipped for a
// read-only entry with a mark, and for a system entry without option A.
bool WriteStateEntry(SyncContext& ctx, const std::string& section, const platform::FindData& entry, int deleted,
                     const std::string& directory);

// Path of the state file of `directory`.
std::string StateFilePath(const std::string& directory);

}  // namespace mirrovel
