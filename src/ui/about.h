// The about box and the painted frame panels.
#pragma once

#include "platform/window.h"

namespace mirrovel {

win::LResult AboutDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam lp);
win::LResult FramePanelProc(win::Hwnd panel, unsigned msg, win::WParam wp, win::LParam lp);

// Fonts the about box holds (it makes one each time it opens).
extern win::Hfont aboutFont;

}  // namespace mirrovel
