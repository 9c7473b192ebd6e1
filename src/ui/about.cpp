/*
 * Runs the about box on state that lives on the stack of ShowAboutBox. The dialog procedure
 * attaches that state at WM_INITDIALOG, makes the font and, where the backend draws no 3D frames
 * itself, hands the frame panels to a painting procedure. Closing deletes the font; the destructor
 * does so when the close path never ran.
 */
#include "ui/about.h"

#include "base/dialog_controls.h"
#include "ui/resources.h"

namespace mirrovel {

AboutBoxState::~AboutBoxState() {
  if (font) win::Active().DeleteFont(font);
}

void ShowAboutBox(win::Hwnd owner) {
  AboutBoxState about;
  win::DialogBoxParam(AboutDialogTemplate(), owner, AboutDialogProc, reinterpret_cast<win::LParam>(&about));
}

win::LResult AboutDialogProc(win::Hwnd dlg, unsigned msg, win::WParam wp, win::LParam lp) {
  if (msg == win::WM_INITDIALOG) win::SetWindowData(dlg, reinterpret_cast<AboutBoxState*>(lp));
  auto* about = static_cast<AboutBoxState*>(win::GetWindowData(dlg));
  if (about == nullptr) return 0;
  win::Hfont& aboutFont = about->font;
  switch (msg) {
    case win::WM_INITDIALOG:
      aboutFont = win::Active().CreateFont({"MS Sans Serif", 14, false});
      for (int id : {kAboutText, kAboutOkButton, kAboutPlatform, kAboutBuild}) {
        if (win::Hwnd h = win::GetDlgItem(dlg, id)) win::Active().SetWindowFont(h, aboutFont, true);
      }
      if (!win::Active().DrawsOwn3DFrames()) {
        PaintFramePanels(dlg, kAboutFirstFramePanel, kAboutLastFramePanel, about->savedStaticProc);
      }
      return 1;
    case win::WM_COMMAND:
      if (wp != kAboutOkButton) return 0;
      [[fallthrough]];
    case win::WM_CLOSE:
      win::EndDialog(dlg, 1);
      if (aboutFont) win::Active().DeleteFont(aboutFont);
      // Zeroed so that neither a second close nor the destructor deletes the font again.
      aboutFont = 0;
      return 1;
    case win::WM_SYSCOLORCHANGE:
      return 1;
    default:
      return 0;
  }
}

void PaintFramePanels(win::Hwnd dlg, int first, int last, win::WndProc& saved) {
  // Read before the loop replaces it: afterwards it would be FramePanelProc itself, and messages
  // handed on would call it without end.
  saved = win::Active().GetWindowProc(win::GetDlgItem(dlg, first));
  for (int id = first; id <= last; ++id) {
    if (win::Hwnd h = win::GetDlgItem(dlg, id)) {
      win::Active().SetWindowProc(h, FramePanelProc);
      win::SetWindowData(h, &saved);
    }
  }
}

win::LResult FramePanelProc(win::Hwnd panel, unsigned msg, win::WParam wp, win::LParam lp) {
  if (msg != win::WM_PAINT) {
    const auto* saved = static_cast<const win::WndProc*>(win::GetWindowData(panel));
    return win::CallWindowProc(saved ? *saved : nullptr, panel, msg, wp, lp);
  }
  win::Backend& b = win::Active();
  b.BeginPaint(panel);
  const win::Rect r = b.GetClientRect(panel);
  // White up the left side and along the top, then grey down the right and back along the bottom.
  // Each line starts where the last one ended, so the order matters.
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
