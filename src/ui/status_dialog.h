// The status dialog: current activity, directories, counters, the clock,
// and Info, Help and Abort (Quit Now after the run).
#pragma once

#include <string>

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
};
extern StatusDialogState statusState;
void ResetStatusDialogState();

win::LResult StatusDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam lp);

// Sets abortRequested as a Yes to the abort question does: the wait cursor,
// "Abortion in progress", the clock stopped.
void ConfirmAbort();
// The same for a given dialog (the one whose Abort was answered Yes).
void ConfirmAbortOn(win::Hwnd dlg);

// (hours * 60 + minutes) * 60 + seconds.
unsigned ElapsedTotalSeconds();

// The path of the help page the Help button opens.
std::string HelpFilePath();

}  // namespace mirrovel
