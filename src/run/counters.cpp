#include "run/counters.h"

#include <string>

#include "run/pump.h"

namespace mirrovel {

RunCounters runCounters;

namespace {
void Show(int control, uint32_t value) {
  if (pumpState.statusDialog != 0) win::SetDlgItemText(pumpState.statusDialog, control, std::to_string(value));
}
}  // namespace

void ResetRunCounters() {
  runCounters = RunCounters{};
  if (pumpState.statusDialog != 0) {
    win::SetDlgItemText(pumpState.statusDialog, 108, "0");
    win::SetDlgItemText(pumpState.statusDialog, 111, "0");
    win::SetDlgItemText(pumpState.statusDialog, 113, "0");
  }
}

// The copied and deleted displays change only every tenth file, so a run
// over many small files does not spend its time redrawing.
void CountCopiedFile() {
  ++runCounters.filesCopied;
  if (runCounters.filesCopied % 10 == 0) Show(108, runCounters.filesCopied);
}

void CountDeletedFile() {
  ++runCounters.filesDeleted;
  if (runCounters.filesDeleted % 10 == 0) Show(111, runCounters.filesDeleted);
}

void CountProcessedDirectory() {
  ++runCounters.dirsProcessed;
  Show(109, runCounters.dirsProcessed);
}

void AddCopiedBytes(uint32_t count) {
  runCounters.bytesCopied += count;
  Show(113, runCounters.bytesCopied / 1024);
}

void CountFailure() { ++runCounters.failures; }

void ShowExactFileCounts() {
  Show(108, runCounters.filesCopied);
  Show(111, runCounters.filesDeleted);
}

}  // namespace mirrovel
