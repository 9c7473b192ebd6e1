#include "engine/state_commit.h"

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
  platform::FlushAllProfiles(false);
  platform::ReleaseCleanProfiles();
}

}  // namespace mirrovel
