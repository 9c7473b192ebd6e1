// Writing and restoring the lines of the current level's two state files.
#pragma once

#include <string>

#include "state/snapshot.h"

namespace mirrovel {

struct LevelIds {
  std::string leftId;
  std::string rightId;
};

// E's line in the left state file (section rightId), or the right one.
void RecordLeft(const LevelIds& ids, const platform::FindData& e, int deleted = 0);
void RecordRight(const LevelIds& ids, const platform::FindData& e, int deleted = 0);

// Puts back the line the snapshot found for the entry (or removes the key
// when there was none), so that an action that failed is tried again at the
// next run instead of being taken as agreed.
void RestoreLeft(const LevelIds& ids, const EntryRecord& e);
void RestoreRight(const LevelIds& ids, const EntryRecord& e);

}  // namespace mirrovel
