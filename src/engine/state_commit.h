// When the state files reach the disk.
#pragma once

namespace mirrovel {

// The state files in memory are written out when a level ends and their
// unwritten bytes exceed a budget, and always at the end of a pair. The
// copies and deletions they record are flushed to disk first, so a power cut
// can never leave a state file that records a copy the disk does not hold.
void CommitStateFiles(bool force);

}  // namespace mirrovel
