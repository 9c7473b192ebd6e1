// Run counters and their status-dialog displays.
#pragma once

#include <cstdint>

namespace mirrovel {

struct RunCounters {
  uint32_t filesCopied = 0;
  uint32_t filesDeleted = 0;
  uint32_t dirsProcessed = 0;
  uint32_t bytesCopied = 0;
  // What could not be synchronised (failed or refused operations, unread
  // directories, skipped pairs): a run with any ends with exit code 4.
  uint32_t failures = 0;
};
extern RunCounters runCounters;

void ResetRunCounters();  // zero all four and show "0" for files copied, files deleted and KBytes
void CountCopiedFile();
void CountDeletedFile();
void CountProcessedDirectory();
void AddCopiedBytes(uint32_t count);
// One more thing that could not be synchronised (see `failures`).
void CountFailure();
// Exact counts of files copied and deleted, at the end of a pair.
void ShowExactFileCounts();

}  // namespace mirrovel
