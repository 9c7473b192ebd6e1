// The status dialog: current activity, directories, counters, the clock,
// and Info, Help and Abort (Quit Now after the run).
#pragma once

#include <cstdint>
#include <string>

#include "base/progress.h"
#include "platform/window.h"

namespace mirrovel {

struct StatusDialogState {
  unsigned elapsedHours = 0;
  unsigned elapsedMinutes = 0;
  unsigned elapsedSeconds = 0;
  bool clockRunning = false;
  win::Hfont statusFont = 0;
  std::string savedStatus;
  win::WndProc savedStaticProc = nullptr;
  bool abortRequested = false;  // Abort answered Yes, or a signal
  bool runFinished = false;     // Abort has become Quit Now
  uint8_t finishWait = 5;       // FinishWait: seconds the finished run stays
};
extern StatusDialogState statusState;
void ResetStatusDialogState();

win::LResult StatusDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam lp);

// Sets abortRequested as a Yes to the abort question on `dlg` does: the wait
// cursor, "Abortion in progress", the clock stopped.
void ConfirmAbortOn(win::Hwnd dlg);

// Dispatches at most one pending message, never waits, whatever
// abortRequested says: the finishing wait's step.
void PumpMessagesAlways(win::Hwnd dialog);

// The status dialog as the run's progress: it pumps its messages, shows the
// directories, the activity and the counts, and puts the work's questions.
class StatusProgress : public Progress {
 public:
  // The work begins: no abort is asked yet, and the copied, deleted and
  // KBytes counts show 0.
  explicit StatusProgress(win::Hwnd dialog);
  // Dispatches at most one pending message, never waits; nothing once
  // abortRequested is set. A SIGINT or SIGTERM received since the last pump
  // is taken as a confirmed Abort here.
  bool Cancelled() override;
  bool CancelRequested() const override;
  void Cancel() override;
  void WorkingOn(const std::string& activity) override;
  void ShowDirectory(DirectoryBox box, const std::string& path) override;
  // The copied and deleted displays change only every tenth file, so a run
  // over many small files does not spend its time redrawing.
  void FileCopied(uint32_t filesCopied) override;
  void BytesCopied(uint32_t bytesCopied) override;
  void FileDeleted(uint32_t filesDeleted) override;
  void DirectoryDone(uint32_t directoriesDone) override;
  Answer Ask(const Question& question) override;
  // The arrow cursor back after an abort, and the exact counts.
  void PairEnded(uint32_t filesCopied, uint32_t filesDeleted) override;

 private:
  void Show(int control, const std::string& text);
  win::Hwnd dialog_;
};

// (hours * 60 + minutes) * 60 + seconds.
unsigned ElapsedTotalSeconds();

// The path of the help page the Help button opens.
std::string HelpFilePath();

}  // namespace mirrovel
