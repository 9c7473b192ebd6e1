// Writing and restoring the lines of the current level's two state files.
#pragma once

#include <string>

#include "log/context.h"
#include "state/snapshot.h"

namespace mirrovel {

// E's line in the state file of the level's left directory (in the section
// of its partner, rightId), or of its right one.
void RecordLeft(SyncContext& ctx, const platform::FindData& e, int deleted = 0);
void RecordRight(SyncContext& ctx, const platform::FindData& e, int deleted = 0);

// Puts back the line the snapshot found for the entry (or removes the key
// when there was none), so that an action that failed is tried again at the
// next run instead of being taken as agreed.
void RestoreLeft(SyncContext& ctx, const EntryRecord& e);
void RestoreRight(SyncContext& ctx, const EntryRecord& e);

// The same for the side `side`.
void RecordOn(SyncContext& ctx, Side side, const platform::FindData& e, int deleted = 0);
void RestoreOn(SyncContext& ctx, Side side, const EntryRecord& e);

// ReadSnapshot for one of the level's directories, with what it finds
// carried out: a copy's leftovers removed, expired marks forgotten, lines
// brought up to date. An unreadable directory is logged; an invalid line is
// logged, shown, and stops the run.
SnapshotResult ReadSnapshot(SyncContext& ctx, const std::string& directory, EntryList& list,
                            const std::string& partnerId, int64_t suspectFrom = kNothingSuspect);

}  // namespace mirrovel
