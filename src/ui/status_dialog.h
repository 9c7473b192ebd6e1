// The status dialog: current activity, directories, counters, the clock,
// and Info, Help and Abort (Quit Now after the run).
#pragma once

#include <cstdint>
#include <string>

#include "base/progress.h"
#include "platform/window.h"

namespace mirrovel {

// What the status dialog keeps while it is up.
struct StatusDialogState {
  unsigned elapsedHours = 0;
  unsigned elapsedMinutes = 0;
  unsigned elapsedSeconds = 0;
  bool clockRunning = false;
  win::Hfont statusFont = 0;
  std::string savedStatus;
  win::WndProc savedStaticProc = nullptr;  // what the frame panels hand on to
  bool abortRequested = false;  // Abort answered Yes, or a signal
  bool runFinished = false;     // Abort has become Quit Now
  uint8_t finishWait = 5;       // FinishWait: seconds the finished run stays
};

// The status dialog of one run: its window and its state. The object is
// hung on the window (its window data), where StatusDialogProc finds it; it
// must outlive the window, so it takes the window with it when it goes.
// Without Create it has no window: the state alone, for work run without
// a screen of its own.
class StatusDialog {
 public:
  StatusDialog() = default;
  ~StatusDialog();
  StatusDialog(const StatusDialog&) = delete;
  StatusDialog& operator=(const StatusDialog&) = delete;

  // Makes the modeless dialog from its template, this object hung on it;
  // returns it.
  win::Hwnd Create();
  win::Hwnd Window() const { return dialog_; }
  StatusDialogState& State() { return state_; }
  const StatusDialogState& State() const { return state_; }

  bool AbortRequested() const { return state_.abortRequested; }
  // Sets abortRequested alone: the dialog shows nothing of it.
  void RequestAbort() { state_.abortRequested = true; }
  // Sets abortRequested as a Yes to the abort question does: the wait
  // cursor, "Abortion in progress", the clock stopped.
  void ConfirmAbort();
  // The run is over: Abort has become Quit Now, and the finishing wait
  // lasts `finishWait` seconds.
  void SetFinishWait(uint8_t finishWait) { state_.finishWait = finishWait; }
  uint8_t FinishWait() const { return state_.finishWait; }
  void RunFinished() { state_.runFinished = true; }
  // (hours * 60 + minutes) * 60 + seconds.
  unsigned ElapsedTotalSeconds() const;
  // Dispatches at most one pending message, never waits, whatever
  // abortRequested says: the finishing wait's step.
  void PumpMessagesAlways();
  // The clock's timer stopped, the window destroyed, its font deleted.
  void Shutdown();

 private:
  friend win::LResult StatusDialogProc(win::Hwnd, unsigned, win::WParam, win::LParam);
  win::Hwnd dialog_ = 0;
  StatusDialogState state_;
};

// The dialog's procedure; WM_INITDIALOG's parameter is its StatusDialog.
win::LResult StatusDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam lp);

// The status dialog as the run's progress: it pumps its messages, shows the
// directories, the activity and the counts, and puts the work's questions.
class StatusProgress : public Progress {
 public:
  // The work begins: no abort is asked yet, and the copied, deleted and
  // KBytes counts show 0.
  explicit StatusProgress(StatusDialog& status);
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
  StatusDialog& status_;
  win::Hwnd dialog_;
};

// The path of the help page the Help button opens.
std::string HelpFilePath();

}  // namespace mirrovel
