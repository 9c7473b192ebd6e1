// A directory's snapshot against one partner: the present listing merged
// with the state file's record, each entry unchanged, gone or changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace mirrovel {

enum : uint8_t { kStateUnchanged = 0, kStateGone = 1, kStateChanged = 2 };

struct EntryRecord {
  platform::FindData data;
  uint8_t StateFlags = 0;
  // The line the state file held for this name before the snapshot touched
  // it (empty with hasRecord false when there was none), so that an action
  // that fails can put the record back as it was.
  bool hasRecord = false;
  std::string recordedLine;
};

struct EntryList {
  std::vector<EntryRecord> items;
  size_t count() const { return items.size(); }
};

// Case-insensitive order by ASCII folding, and the case-sensitive order that
// agrees with it: folded comparison, ties broken by bytes.
int CompareNamesIgnoreCase(const std::string& a, const std::string& b);
int CompareNames(const std::string& a, const std::string& b);

// Sorts a list into the snapshot order (stable, so equal names keep their
// insertion order).
void SortEntries(std::vector<EntryRecord>& items);

// The change test on DOS date and time words; true when the file changed.
bool FileChanged(const platform::FindData& present, const platform::FindData& recorded);

enum class SnapshotResult { Ok, Unreadable, InvalidLine };

// Fills `list` with the snapshot of `directory` against `partnerId`, bringing
// its PartnerSection up to date. A directory that cannot be listed gives
// Unreadable: nothing is written, the list is empty, and the caller must
// leave the level alone. An invalid line sets abortRequested.
SnapshotResult ReadSnapshot(const std::string& directory, EntryList& list,
                            const std::string& partnerId);

// The name filter of the listings: no "." names, no state file or activity
// log (ASCII case folded), no directories without option S.
bool SkippedByListing(const platform::FindData& entry, bool includeSubdirs);

}  // namespace mirrovel
