// When the state files reach the disk.
#pragma once

#include "log/context.h"

namespace mirrovel {

// The state files in memory are written out when a level (ctx.level) ends and their
// unwritten bytes exceed a budget, and always at the end of a pair. The
// copies and deletions they record are flushed to disk first, so a power cut
// can never leave a state file that records a copy the disk does not hold.
void CommitStateFiles(SyncContext& ctx, bool force);

}  // namespace mirrovel
