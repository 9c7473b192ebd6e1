#include "engine/state_commit.h"

#include <algorithm>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/profile.h"

namespace mirrovel {

namespace {
constexpr size_t kDirtyBudget = 8u << 20;
}

void CommitStateFiles(bool force) {
  if (!force && platform::DirtyProfileBytes() < kDirtyBudget) {
    platform::ReleaseCleanProfiles();
    return;
  }
  platform::DataBarrier();
  // A record that cannot be written stays in the cache and is tried again
  // at the next commit; the sides then keep their older records, which
  // the next run reconciles (copies already made compare equal).
  std::vector<std::string> failed;
  if (!platform::FlushAllProfiles(false, &failed)) {
    std::sort(failed.begin(), failed.end());
    for (const std::string& path : failed)
      LogEvent(FormatMessage("State file %s could not be written.", path.c_str()));
  }
  platform::ReleaseCleanProfiles();
}

}  // namespace mirrovel
