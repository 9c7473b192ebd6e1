/*
 * Runs the status dialog and connects it to the work being done. The work reports through
 * StatusProgress and polls Cancelled, which passes a waiting message on to StatusDialogProc; a
 * confirmed abort there sets abortRequested, which the work sees on its next look. Clock and
 * buttons therefore respond only as often as messages are pumped. Window and work share one
 * StatusDialogState, and Create has to come before a StatusProgress that is to show anything.
 */
#include "ui/status_dialog.h"

#include <cstdio>

#include "base/dialog_controls.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "ui/about.h"
#include "ui/resources.h"

namespace mirrovel {

namespace {

// Hours are not limited to two digits; the buffer has room for three full 32-bit numbers.
void ShowClock(const StatusDialogState& statusState, win::Hwnd dlg) {
  char text[48];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", statusState.elapsedHours,
                statusState.elapsedMinutes, statusState.elapsedSeconds);
  win::SetDlgItemText(dlg, kStatusElapsedTime, text);
}

// Time is counted in timer messages, one second each, so paused stretches are left out. From
// 00:59:59 the seconds reach 60 and carry into the minutes, these reach 60 and carry too, giving
// 01:00:00.
void Tick(StatusDialogState& statusState, win::Hwnd dlg) {
  if (!statusState.clockRunning) return;
  if (++statusState.elapsedSeconds >= 60) {
    statusState.elapsedSeconds = 0;
    if (++statusState.elapsedMinutes >= 60) {
      statusState.elapsedMinutes = 0;
      ++statusState.elapsedHours;
    }
  }
  ShowClock(statusState, dlg);
}

void AbortOrQuit(StatusDialog& status, win::Hwnd dlg) {
  StatusDialogState& statusState = status.State();
  // With the default wait of 5 the seconds become 6. From here on the elapsed time no longer tells
  // how long the run took.
  if (statusState.runFinished) {
    // Past FinishWait, so the finishing wait ends at once.
    statusState.elapsedSeconds = static_cast<unsigned>(statusState.finishWait) + 1;
    return;
  }
  // Timer messages can still arrive while the question is open; with the flag off, Tick ignores
  // them.
  statusState.clockRunning = false;
  // At most 99 characters are kept, so a longer activity text comes back shortened after No.
  statusState.savedStatus = win::GetDlgItemText(dlg, kStatusActivity).substr(0, 99);
  win::SetDlgItemText(dlg, kStatusActivity, "User abort");
  const int answer = win::MessageBox(dlg, "Are you sure you want to abort?", "Mirrovel User Interruption",
                                     win::MB_YESNO | win::MB_ICONSTOP);
  // No restores the clock and the text; any other result goes on to ConfirmAbort.
  if (answer == win::IDNO) {
    statusState.clockRunning = true;
    win::SetDlgItemText(dlg, kStatusActivity, statusState.savedStatus);
    return;
  }
  status.ConfirmAbort();
}

}  // namespace

// The window goes before the font its controls use. Destroying it calls StatusDialogProc, which
// still writes to this object, so this has to happen while the members exist.
StatusDialog::~StatusDialog() {
  // The window's procedure would find this object gone.
  if (dialog_ != 0 && win::IsWindow(dialog_) && win::GetWindowData(dialog_) == this) win::DestroyWindow(dialog_);
  if (state_.statusFont) win::Active().DeleteFont(state_.statusFont);
}

// `this` travels as WM_INITDIALOG's parameter; the procedure stores it and sets dialog_ before
// this call returns.
win::Hwnd StatusDialog::Create() {
  return win::CreateDialogParam(StatusDialogTemplate(), 0, StatusDialogProc, reinterpret_cast<win::LParam>(this));
}

void StatusDialog::ConfirmAbort() {
  state_.abortRequested = true;
  state_.clockRunning = false;
  // PairEnded puts the arrow back.
  win::SetCursor(win::Cursor::Wait);
  if (dialog_ != 0) win::SetDlgItemText(dialog_, kStatusActivity, "Abortion in progress");
}

unsigned StatusDialog::ElapsedTotalSeconds() const {
  // 01:02:03 gives (1 * 60 + 2) * 60 + 3 = 3723.
  return (state_.elapsedHours * 60 + state_.elapsedMinutes) * 60 + state_.elapsedSeconds;
}

// After an abort Cancelled returns before it pumps, so a wait built on it would leave Quit Now
// unanswered.
void StatusDialog::PumpMessagesAlways() {
  win::Msg msg;
  if (!win::Active().PeekMessage(msg)) return;
  // A true result means the message, such as a Tab or Enter key, has been processed and must not
  // be dispatched again.
  if (dialog_ != 0 && win::Active().IsDialogMessage(dialog_, msg)) return;
  win::Active().DispatchMessage(msg);
}

void StatusDialog::Shutdown() {
  win::KillTimer(dialog_, kStatusClockTimer);
  win::DestroyWindow(dialog_);
  if (state_.statusFont) win::Active().DeleteFont(state_.statusFont);
  // Cleared so that the destructor does not delete the font a second time.
  state_.statusFont = 0;
}

// The window handle is copied once: without a window at this point nothing is ever shown, and the
// object must not be used after the window is destroyed.
StatusProgress::StatusProgress(StatusDialog& status) : status_(status), dialog_(status.Window()) {
  status_.State().abortRequested = false;
  Show(kStatusFilesCopied, "0");
  Show(kStatusFilesDeleted, "0");
  Show(kStatusKBytesCopied, "0");
}

bool StatusProgress::Cancelled() {
  if (status_.AbortRequested()) return true;
  if (SignalAbortPending()) {
    // A signal is a confirmed Abort: the walk unwinds and records what it did.
    status_.ConfirmAbort();
    return true;
  }
  win::Msg msg;
  if (!win::Active().PeekMessage(msg)) return false;
  // The flag is read again because the message just handled may have been the Abort click.
  if (dialog_ != 0 && win::Active().IsDialogMessage(dialog_, msg)) return status_.AbortRequested();
  win::Active().DispatchMessage(msg);
  return status_.AbortRequested();
}

bool StatusProgress::CancelRequested() const { return status_.AbortRequested(); }

void StatusProgress::Cancel() { status_.RequestAbort(); }

// Without a window the displays do nothing, so work can run with no screen.
void StatusProgress::Show(int control, const std::string& text) {
  if (dialog_ != 0) win::SetDlgItemText(dialog_, control, text);
}

void StatusProgress::WorkingOn(const std::string& activity) { Show(kStatusActivity, activity); }

void StatusProgress::ShowDirectory(DirectoryBox box, const std::string& path) {
  Show(box == DirectoryBox::Left ? kStatusLeftPath : kStatusRightPath, path);
}

void StatusProgress::FileCopied(uint32_t filesCopied) {
  // With 27 files copied the display stays at 20 until PairEnded writes 27.
  if (filesCopied % 10 == 0) Show(kStatusFilesCopied, std::to_string(filesCopied));
}

void StatusProgress::BytesCopied(uint32_t bytesCopied) {
  // Whole kilobytes, rounded down: 2047 bytes show as 1.
  Show(kStatusKBytesCopied, std::to_string(bytesCopied / 1024));
}

void StatusProgress::FileDeleted(uint32_t filesDeleted) {
  if (filesDeleted % 10 == 0) Show(kStatusFilesDeleted, std::to_string(filesDeleted));
}

void StatusProgress::DirectoryDone(uint32_t directoriesDone) {
  Show(kStatusDirsProcessed, std::to_string(directoriesDone));
}

Answer StatusProgress::Ask(const Question& question) {
  const bool yesNo = question.buttons == Question::Buttons::YesNo;
  // No is the default button of a Yes/No question, so a stray Enter does not agree to anything.
  unsigned style = question.buttons == Question::Buttons::RetryCancel ? win::MB_RETRYCANCEL
                   : yesNo                                            ? win::MB_YESNO | win::MB_DEFBUTTON2
                                                                      : win::MB_OK;
  style |= question.icon == Question::Icon::Error ? win::MB_ICONERROR : win::MB_ICONEXCLAMATION;
  if (question.foreground) style |= win::MB_SETFOREGROUND;
  const int answer = win::MessageBox(dialog_, question.text, question.caption, style);
  // Only Yes itself says yes: a closed box is No.
  if (yesNo) return answer == win::IDYES ? Answer::Yes : Answer::No;
  if (answer == win::IDRETRY) return Answer::Retry;
  if (answer == win::IDOK) return Answer::Ok;
  // Whatever is neither Retry nor OK counts as Cancel.
  return Answer::Cancel;
}

void StatusProgress::PairEnded(uint32_t filesCopied, uint32_t filesDeleted) {
  if (status_.AbortRequested()) win::SetCursor(win::Cursor::Arrow);
  Show(kStatusFilesCopied, std::to_string(filesCopied));
  Show(kStatusFilesDeleted, std::to_string(filesDeleted));
}

std::string HelpFilePath() { return platform::ProgramDataFile("mirrovel-help.html"); }

win::LResult StatusDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam lp) {
  if (msg == win::WM_INITDIALOG) {
    win::SetWindowData(dlg, reinterpret_cast<StatusDialog*>(lp));
    if (lp != 0) reinterpret_cast<StatusDialog*>(lp)->dialog_ = dlg;
  }
  auto* status = static_cast<StatusDialog*>(win::GetWindowData(dlg));
  // Messages that arrive before WM_INITDIALOG find no object yet and are left to the default
  // handling.
  if (status == nullptr) return 0;
  StatusDialogState& statusState = status->state_;
  switch (msg) {
    case win::WM_INITDIALOG: {
      // The state owns this font; Shutdown or the destructor deletes it.
      statusState.statusFont = win::Active().CreateFont({"MS Sans Serif", 14, false});
      for (const win::ControlTemplate& c : StatusDialogTemplate().controls) {
        if (c.kind == win::ControlKind::FramePanel) continue;
        if (win::Hwnd h = win::GetDlgItem(dlg, c.id)) win::Active().SetWindowFont(h, statusState.statusFont, true);
      }
      if (!win::Active().DrawsOwn3DFrames()) {
        PaintFramePanels(dlg, kStatusFirstFramePanel, kStatusLastFramePanel, statusState.savedStaticProc);
      }
      // This only lets Tick count; the timer itself is not started in this procedure.
      statusState.clockRunning = true;
      win::Active().SetClassIcon(dlg, kIconResource);
      statusState.elapsedHours = statusState.elapsedMinutes = statusState.elapsedSeconds = 0;
      win::SetDlgItemText(dlg, kStatusElapsedTime, "00:00:00");
      win::SetDlgItemText(dlg, kStatusFilesCopied, "0");
      win::SetDlgItemText(dlg, kStatusDirsProcessed, "0");
      return 1;
    }
    case win::WM_TIMER:
      if (wp == kStatusClockTimer) Tick(statusState, dlg);
      return 1;
    case win::WM_COMMAND:
      switch (wp) {
        case kStatusInfoButton:
          statusState.clockRunning = false;
          ShowAboutBox(dlg);
          statusState.clockRunning = true;
          return 1;
        case kStatusHelpButton:
          win::Active().OpenHelp(dlg, HelpFilePath());
          return 1;
        case kStatusAbortButton:
          AbortOrQuit(*status, dlg);
          return 1;
        default:
          return 0;
      }
    // Closing the window asks the same question as Abort and does not destroy the window here.
    case win::WM_CLOSE:
      AbortOrQuit(*status, dlg);
      return 1;
    case win::UM_STOPCLOCK:
      statusState.clockRunning = false;
      return 1;
    case win::UM_STARTCLOCK:
      statusState.clockRunning = true;
      return 1;
    case win::WM_SYSCOLORCHANGE:
      return 1;
    case win::WM_DESTROY:
      // Tells the destructor and ConfirmAbort that there is no window left to touch.
      status->dialog_ = 0;
      return 0;
    default:
      return 0;
  }
}

}  // namespace mirrovel
