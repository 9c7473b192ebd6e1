/*
 * Keeps one shared set of run totals and mirrors them in the status dialog that pumpState names. A
 * total is raised before its display is touched, so counting works the same with no dialog.
 * Displays may lag behind the totals until the exact counts are shown.
 */
#include "run/counters.h"

#include <string>

#include "base/dialog_controls.h"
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
    win::SetDlgItemText(pumpState.statusDialog, kStatusFilesCopied, "0");
    win::SetDlgItemText(pumpState.statusDialog, kStatusFilesDeleted, "0");
    win::SetDlgItemText(pumpState.statusDialog, kStatusKBytesCopied, "0");
  }
}

// The copied and deleted displays change only every tenth file, so a run
// over many small files does not spend its time redrawing.
void CountCopiedFile() {
  ++runCounters.filesCopied;
  if (runCounters.filesCopied % 10 == 0) Show(kStatusFilesCopied, runCounters.filesCopied);
}

void CountDeletedFile() {
  ++runCounters.filesDeleted;
  if (runCounters.filesDeleted % 10 == 0) Show(kStatusFilesDeleted, runCounters.filesDeleted);
}

void CountProcessedDirectory() {
  ++runCounters.dirsProcessed;
  Show(kStatusDirsProcessed, runCounters.dirsProcessed);
}

// Whole bytes are summed and divided only for display, so small pieces are not lost: two calls of
// 600 show 0, then 1.
void AddCopiedBytes(uint32_t count) {
  runCounters.bytesCopied += count;
  Show(kStatusKBytesCopied, runCounters.bytesCopied / 1024);
}

void CountFailure() { ++runCounters.failures; }

// Catches up with the tenth-file steps: after 27 copies the display still reads 20 until this
// writes 27.
void ShowExactFileCounts() {
  Show(kStatusFilesCopied, runCounters.filesCopied);
  Show(kStatusFilesDeleted, runCounters.filesDeleted);
}

}  // namespace mirrovel
