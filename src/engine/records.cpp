#include "engine/records.h"

#include "engine/walk.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {

namespace {
void Restore(const std::string& section, const EntryRecord& e, const std::string& directory) {
  const std::string path = StateFilePath(directory);
  if (e.hasRecord) {
    platform::WritePrivateProfileString(section, e.data.cFileName, e.recordedLine, path, platform::KeyMatch::Exact);
  } else {
    platform::DeleteProfileKey(section, e.data.cFileName, path, platform::KeyMatch::Exact);
  }
}
}  // namespace

void RecordLeft(const LevelIds& ids, const platform::FindData& e, int deleted) {
  WriteStateEntry(ids.rightId, e, deleted, walk.leftPath);
}

void RecordRight(const LevelIds& ids, const platform::FindData& e, int deleted) {
  WriteStateEntry(ids.leftId, e, deleted, walk.rightPath);
}

void RestoreLeft(const LevelIds& ids, const EntryRecord& e) { Restore(ids.rightId, e, walk.leftPath); }

void RestoreRight(const LevelIds& ids, const EntryRecord& e) { Restore(ids.leftId, e, walk.rightPath); }

}  // namespace mirrovel
