#include "ui/status_dialog.h"

#include <cstdio>

#include "base/dialog_controls.h"
#include "platform/system.h"
#include "run/pump.h"
#include "run/run_state.h"
#include "ui/about.h"
#include "ui/resources.h"

namespace mirrovel {

StatusDialogState statusState;

void ResetStatusDialogState() { statusState = StatusDialogState{}; }

namespace {

void ShowClock(win::Hwnd dlg) {
  char text[48];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", statusState.elapsedHours,
                statusState.elapsedMinutes, statusState.elapsedSeconds);
  win::SetDlgItemText(dlg, kStatusElapsedTime, text);
}

void Tick(win::Hwnd dlg) {
  if (!statusState.clockRunning) return;
  if (++statusState.elapsedSeconds >= 60) {
    statusState.elapsedSeconds = 0;
    if (++statusState.elapsedMinutes >= 60) {
      statusState.elapsedMinutes = 0;
      ++statusState.elapsedHours;
    }
  }
  ShowClock(dlg);
}

void AbortOrQuit(win::Hwnd dlg) {
  if (runState.runFinished) {
    // Past FinishWait, so the finishing wait ends at once.
    statusState.elapsedSeconds = static_cast<unsigned>(runState.settings.finishWait) + 1;
    return;
  }
  statusState.clockRunning = false;
  statusState.savedStatus = win::GetDlgItemText(dlg, kStatusActivity).substr(0, 99);
  win::SetDlgItemText(dlg, kStatusActivity, "User abort");
  const int answer = win::MessageBox(dlg, "Are you sure you want to abort?", "Mirrovel User Interruption",
                                     win::MB_YESNO | win::MB_ICONSTOP);
  if (answer == win::IDNO) {
    statusState.clockRunning = true;
    win::SetDlgItemText(dlg, kStatusActivity, statusState.savedStatus);
    return;
  }
  ConfirmAbortOn(dlg);
}

}  // namespace

void ConfirmAbortOn(win::Hwnd dlg) {
  pumpState.abortRequested = true;
  statusState.clockRunning = false;
  win::SetCursor(win::Cursor::Wait);
  if (dlg != 0) win::SetDlgItemText(dlg, kStatusActivity, "Abortion in progress");
}

void ConfirmAbort() { ConfirmAbortOn(pumpState.statusDialog); }

unsigned ElapsedTotalSeconds() {
  return (statusState.elapsedHours * 60 + statusState.elapsedMinutes) * 60 + statusState.elapsedSeconds;
}

std::string HelpFilePath() { return platform::ProgramDataFile("mirrovel-help.html"); }

win::LResult StatusDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam) {
  switch (msg) {
    case win::WM_INITDIALOG: {
      statusState.statusFont = win::Active().CreateFont({"MS Sans Serif", 14, false});
      for (const win::ControlTemplate& c : StatusDialogTemplate().controls) {
        if (c.kind == win::ControlKind::FramePanel) continue;
        if (win::Hwnd h = win::GetDlgItem(dlg, c.id)) win::Active().SetWindowFont(h, statusState.statusFont, true);
      }
      if (!win::Active().DrawsOwn3DFrames()) {
        statusState.savedStaticProc = win::Active().GetWindowProc(win::GetDlgItem(dlg, kStatusFirstFramePanel));
        for (int id = kStatusFirstFramePanel; id <= kStatusLastFramePanel; ++id) {
          if (win::Hwnd h = win::GetDlgItem(dlg, id)) win::Active().SetWindowProc(h, FramePanelProc);
        }
      }
      statusState.clockRunning = true;
      win::Active().SetClassIcon(dlg, kIconResource);
      statusState.elapsedHours = statusState.elapsedMinutes = statusState.elapsedSeconds = 0;
      win::SetDlgItemText(dlg, kStatusElapsedTime, "00:00:00");
      win::SetDlgItemText(dlg, kStatusFilesCopied, "0");
      win::SetDlgItemText(dlg, kStatusDirsProcessed, "0");
      return 1;
    }
    case win::WM_TIMER:
      if (wp == kStatusClockTimer) Tick(dlg);
      return 1;
    case win::WM_COMMAND:
      switch (wp) {
        case kStatusInfoButton:
          statusState.clockRunning = false;
          win::DialogBoxParam(AboutDialogTemplate(), dlg, AboutDialogProc);
          statusState.clockRunning = true;
          return 1;
        case kStatusHelpButton:
          win::Active().OpenHelp(dlg, HelpFilePath());
          return 1;
        case kStatusAbortButton:
          AbortOrQuit(dlg);
          return 1;
        default:
          return 0;
      }
    case win::WM_CLOSE:
      AbortOrQuit(dlg);
      return 1;
    case win::UM_STOPCLOCK:
      statusState.clockRunning = false;
      return 1;
    case win::UM_STARTCLOCK:
      statusState.clockRunning = true;
      return 1;
    case win::WM_SYSCOLORCHANGE:
      return 1;
    default:
      return 0;
  }
}

}  // namespace mirrovel
