#include "engine/state_commit.h"

#include <algorithm>
#include <string>
#include <vector>

#include "log/context.h"
#include "platform/fs.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {

namespace {
// Changed state files are kept, and written, until they hold about this
// much memory. Every commit first waits for the disk to make the copies
// durable, tens of milliseconds each, so the budget holds the state files
// of a tree of some 150,000 entries (about 45 bytes a line, and a finished
// directory's file is held as its text) in one commit.
constexpr size_t kDirtyBudget = 16u << 20;

// The state files of the directories above the level that just ended. The
// walk goes back to them and writes them again, so they neither count
// against the budget nor are written before the pair ends: a big state
// file at the top would otherwise be written, and read back, once per
// subdirectory.
std::vector<std::string> StateFilesAbove(const Level& current) {
  std::vector<std::string> files;
  for (const std::string* level : {&current.leftPath, &current.rightPath}) {
    std::string dir = *level;
    for (std::string up = CutLastComponent(dir); up != dir; up = CutLastComponent(dir)) {
      dir = up;
      std::string file = StateFilePath(dir);
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
    }
  }
  return files;
}
}  // namespace

void CommitStateFiles(SyncContext& ctx, bool force) {
  const std::vector<std::string> above = force ? std::vector<std::string>() : StateFilesAbove(ctx.level);
  // The walk is done with every changed state file but those above: they
  // wait as the bytes they will write, not as parsed files.
  if (!force) platform::SealDirtyProfiles(above);
  size_t pinned = 0;
  for (const std::string& file : above) pinned += platform::ProfileDirtyBytes(file);
  if (!force && platform::DirtyProfileBytes() - pinned < kDirtyBudget) {
    platform::ReleaseCleanProfiles();
    return;
  }
  platform::DataBarrier();
  // A record that cannot be written stays in the cache and is tried again
  // at the next commit; the sides then keep their older records, which
  // the next run reconciles (copies already made compare equal).
  // The failures come in path order.
  std::vector<std::string> failed;
  std::vector<platform::Error> errors;
  if (!platform::FlushAllProfiles(false, &failed, above, &errors)) {
    for (size_t i = 0; i < failed.size(); ++i)
      LogEvent(ctx, FormatMessage("State file %s could not be written.", failed[i].c_str()), errors[i]);
  }
  platform::ReleaseCleanProfiles();
}

}  // namespace mirrovel
