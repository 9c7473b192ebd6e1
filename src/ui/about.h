// The about box and the painted frame panels.
#pragma once

#include "platform/window.h"

namespace mirrovel {

// What one about box holds while it is open (it makes its font each time it
// opens); hung on its dialog.
struct AboutBoxState {
  win::Hfont font = 0;
  win::WndProc savedStaticProc = nullptr;  // what its frame panels hand on to
  AboutBoxState() = default;
  AboutBoxState(const AboutBoxState&) = delete;
  AboutBoxState& operator=(const AboutBoxState&) = delete;
  ~AboutBoxState();
};

// Shows the about box over `owner` and returns when it is closed.
void ShowAboutBox(win::Hwnd owner);

// The about box's procedure; WM_INITDIALOG's parameter is its AboutBoxState.
win::LResult AboutDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam lp);

// Has FramePanelProc paint the panels `first` to `last` of `dlg`; every other
// message goes on to the procedure the first of them had, kept in `saved`,
// which must live as long as the panels.
void PaintFramePanels(win::Hwnd dlg, int first, int last, win::WndProc& saved);
win::LResult FramePanelProc(win::Hwnd panel, unsigned msg, win::WParam wp, win::LParam lp);

}  // namespace mirrovel
