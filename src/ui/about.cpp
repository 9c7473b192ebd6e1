#include "ui/about.h"

#include "base/dialog_controls.h"
#include "ui/status_dialog.h"

namespace mirrovel {

win::Hfont aboutFont = 0;

win::LResult AboutDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam) {
  switch (msg) {
    case win::WM_INITDIALOG:
      aboutFont = win::Active().CreateFont({"MS Sans Serif", 14, false});
      for (int id : {kAboutText, kAboutOkButton, kAboutPlatform, kAboutBuild}) {
        if (win::Hwnd h = win::GetDlgItem(dlg, id)) win::Active().SetWindowFont(h, aboutFont, true);
      }
      if (!win::Active().DrawsOwn3DFrames()) {
        for (int id = kAboutFirstFramePanel; id <= kAboutLastFramePanel; ++id) {
          if (win::Hwnd h = win::GetDlgItem(dlg, id)) win::Active().SetWindowProc(h, FramePanelProc);
        }
      }
      return 1;
    case win::WM_COMMAND:
      if (wp != kAboutOkButton) return 0;
      [[fallthrough]];
    case win::WM_CLOSE:
      win::EndDialog(dlg, 1);
      if (aboutFont) win::Active().DeleteFont(aboutFont);
      aboutFont = 0;
      return 1;
    case win::WM_SYSCOLORCHANGE:
      return 1;
    default:
      return 0;
  }
}

win::LResult FramePanelProc(win::Hwnd panel, unsigned msg, win::WParam wp, win::LParam lp) {
  if (msg != win::WM_PAINT) return win::CallWindowProc(statusState.savedStaticProc, panel, msg, wp, lp);
  win::Backend& b = win::Active();
  b.BeginPaint(panel);
  const win::Rect r = b.GetClientRect(panel);
  b.SelectPen(panel, {255, 255, 255});
  b.MoveTo(panel, r.left, r.bottom);
  b.LineTo(panel, r.left, r.top);
  b.LineTo(panel, r.right, r.top);
  b.SelectPen(panel, {128, 128, 128});
  b.LineTo(panel, r.right, r.bottom);
  b.LineTo(panel, r.left, r.bottom);
  b.SelectPen(panel, {255, 255, 255});
  b.EndPaint(panel);
  return 1;
}

}  // namespace mirrovel
