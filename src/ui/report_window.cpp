/*
 * Shows a run's report in a window with a scrolling text pane above a Save and a Close button. One
 * ReportWindowState, passed as the creation parameter, is shared by the frame's and the pane's
 * procedures and must outlive both windows. Painting the pane measures the text and sets the
 * scroll limits, which the scroll functions then work within. Keys the pane does not scroll by go
 * up to the frame, which applies them to the default button. Destroying the window posts the quit
 * that ends the message loop in ShowReportWindow.
 */
#include "ui/report_window.h"

#include <algorithm>
#include <string>

#include "log/log.h"

namespace mirrovel {

namespace {

constexpr win::Color kGrey{128, 128, 128};
constexpr win::Color kWhite{255, 255, 255};

constexpr int kSave = 1;
constexpr int kClose = 2;
constexpr int kPaneId = 3;

// Both halves are taken unsigned, 0 to 65535: an lp of 0x01E00280 is 640 wide and 480 high.
int LowWord(win::LParam v) { return static_cast<int>(v & 0xFFFF); }
int HighWord(win::LParam v) { return static_cast<int>((v >> 16) & 0xFFFF); }

// Lines that one page of the pane holds.
int PageLines(const ReportWindowState& reportState) {
  const ReportPane& p = reportState.pane;
  // The line height is known once the pane has been painted; the test avoids a division by zero
  // before that. A line cut off at the bottom does not count: 409 / 16 gives 25.
  return p.lineHeight > 0 ? p.paneHeight / p.lineHeight : 0;
}

int PageColumns(const ReportWindowState& reportState) {
  const ReportPane& p = reportState.pane;
  return p.charWidth > 0 ? p.paneWidth / p.charWidth : 0;
}

win::Hwnd DefaultButton(const ReportWindowState& reportState) {
  return reportState.saveIsDefault ? reportState.saveButton : reportState.closeButton;
}

// The other button becomes the default one; both are redrawn.
void SwapDefaultButton(ReportWindowState& reportState) {
  // Taken before the flag flips, since DefaultButton goes by the flag.
  const win::Hwnd oldDefault = DefaultButton(reportState);
  reportState.saveIsDefault = !reportState.saveIsDefault;
  win::SendMessage(DefaultButton(reportState), win::BM_SETSTYLE, win::BS_DEFPUSHBUTTON, 1);
  win::SendMessage(oldDefault, win::BM_SETSTYLE, win::BS_PUSHBUTTON, 1);
}

// Save is done with: it is disabled and Close is the default button.
void RetireSave(ReportWindowState& reportState) {
  // Tab swaps the buttons only while Save is enabled, so after this Close stays the default one.
  win::EnableWindow(reportState.saveButton, false);
  win::SendMessage(reportState.closeButton, win::BM_SETSTYLE, win::BS_DEFPUSHBUTTON, 1);
  win::SendMessage(reportState.saveButton, win::BM_SETSTYLE, win::BS_PUSHBUTTON, 1);
  reportState.saveIsDefault = false;
}

void Save(ReportWindowState& reportState, win::Hwnd frame) {
  // A disabled Save cannot be clicked nor be the default button; a stray
  // command after the one Save appends nothing either.
  if (!win::IsWindowEnabled(reportState.saveButton)) return;
  if (!AppendReportTo(*reportState.report, reportState.report->logFile)) {
    win::MessageBox(frame, "Report file could not be saved.", "Mirrovel - Report Save",
                    win::MB_OK | win::MB_ICONERROR);
  }
  // Reached whether or not the append worked, so a window makes one attempt at saving.
  RetireSave(reportState);
}

void OnCreate(ReportWindowState& reportState, win::Hwnd frame) {
  win::Backend& b = win::Active();
  reportState.reportWindow = frame;
  // Matches the default style that Save is created with below; flag and button styles must change
  // together from here on.
  reportState.saveIsDefault = true;
  reportState.buttonFont = b.CreateFont({"MS Sans Serif", 14, false});

  // The children are created with no size, and OnSize places them. The pane gets the same state as
  // its creation parameter, so its own procedure can attach it.
  reportState.textWindow = b.CreateWindow(kTextWindowClass, "", win::WS_CHILD | win::WS_VSCROLL | win::WS_HSCROLL,
                                          0, 0, 0, 0, frame, kPaneId, reinterpret_cast<win::LParam>(&reportState));
  // Measured outside any paint, the extents are those of the system font:
  // the buttons' font is not in a fresh display context.
  reportState.saveButton =
      b.CreateWindow("BUTTON", "&Save", win::WS_CHILD | win::WS_BUTTON | win::WS_DEFBUTTON, 0, 0, 0, 0, frame, kSave,
                     0);
  b.SetWindowFont(reportState.saveButton, reportState.buttonFont, false);
  // The label's spaces are measured too, which widens the button. OnSize, PaintFrame and the
  // minimum window size all build on these extents.
  reportState.saveExtent = b.GetTextExtent(reportState.saveButton, " Save ");
  reportState.closeButton =
      b.CreateWindow("BUTTON", "&Close", win::WS_CHILD | win::WS_BUTTON, 0, 0, 0, 0, frame, kClose, 0);
  b.SetWindowFont(reportState.closeButton, reportState.buttonFont, false);
  reportState.closeExtent = b.GetTextExtent(reportState.closeButton, " Close ");

  // The report has been appended to the global log already, or it is a
  // dry run's plan, which is no run to keep there.
  if (reportState.report->alwaysWriteLog != 0 || reportState.report->plan) RetireSave(reportState);
}

// With a window of 640 by 480 and a " Save " of 40 by 16, the pane is 620 by 409 at (10, 10), Save
// spans x 15 to 65 and y 439 to 465, and Close starts at x 85. PaintFrame repeats these offsets,
// so a change here needs one there.
void OnSize(ReportWindowState& reportState, int width, int height) {
  reportState.width = width;
  reportState.height = height;
  const win::Size s = reportState.saveExtent;
  const win::Size c = reportState.closeExtent;
  win::Backend& b = win::Active();
  b.MoveWindow(reportState.textWindow, 10, 10, width - 20, height - s.cy - 55);
  b.MoveWindow(reportState.saveButton, 15, height - s.cy - 25, s.cx + 10, s.cy + 10);
  // Close's top, like Save's, follows the height of " Save ".
  b.MoveWindow(reportState.closeButton, s.cx + 45, height - s.cy - 25, c.cx + 10, c.cy + 10);
}

void PaintFrame(const ReportWindowState& reportState, win::Hwnd frame) {
  win::Backend& b = win::Active();
  b.BeginPaint(frame);
  const int w = reportState.width, h = reportState.height, sh = reportState.saveExtent.cy;
  // A box around the button row, white at the left and top, grey at the right and bottom. At 640
  // by 480 with a text height of 16 it runs from (9, 434) to (629, 469), around the buttons at y
  // 439 to 465.
  b.SelectPen(frame, kWhite);
  b.MoveTo(frame, 9, h - 11);
  b.LineTo(frame, 9, h - sh - 30);
  b.LineTo(frame, w - 11, h - sh - 30);
  b.SelectPen(frame, kGrey);
  b.LineTo(frame, w - 11, h - 11);
  b.LineTo(frame, 9, h - 11);
  b.SelectPen(frame, kWhite);
  // A border one pixel outside the pane: OnSize puts the pane at (10, 10) and its bottom at h - sh
  // - 45.
  b.FrameRect(frame, {9, 9, w - 9, h - sh - 44}, kGrey);
  b.EndPaint(frame);
}

void PaintPane(ReportWindowState& reportState, win::Hwnd pane) {
  win::Backend& b = win::Active();
  ReportPane& p = reportState.pane;
  const win::Rect area = b.BeginPaint(pane);
  // Made anew for every paint, by design: nothing is kept between paints.
  const win::Hfont font = b.CreateFont({"Courier New", 14, true});
  const win::Hfont old = b.SelectFont(pane, font);
  const win::TextMetrics tm = b.GetTextMetrics(pane);
  // At least 1, as is the character width, because both are divisors below.
  p.lineHeight = std::max(1, tm.height + tm.externalLeading);
  p.charWidth = std::max(1, tm.aveCharWidth);

  const std::vector<std::string>& lines = reportState.report->lines;
  // Measured over all lines and not just the visible ones, so that the horizontal range does not
  // change while scrolling vertically.
  p.widestLine = 0;
  for (const std::string& line : lines) p.widestLine = std::max(p.widestLine, b.GetTextExtent(pane, line).cx);

  const int count = static_cast<int>(lines.size());
  // The last top line that still fills the pane: 50 lines with 25 to a page give 25. A report
  // shorter than a page gives 0.
  p.maxTopLine = std::max(0, count - p.paneHeight / p.lineHeight);
  // A pane that has grown may have lowered the limit, so the old position is pulled back before it
  // is used.
  p.topLine = std::min(p.topLine, p.maxTopLine);
  b.SetScrollRange(pane, win::SB_VERT, 0, p.maxTopLine, false);
  b.SetScrollPos(pane, win::SB_VERT, p.topLine, true);

  // Truncated toward zero, as the division of signed numbers is.
  const int columns = (p.widestLine - p.paneWidth) / p.charWidth + 2;
  // Text 900 wide in a pane of 620 with 8-pixel characters gives 280 / 8 + 2 = 37. The result is 0
  // once the text is at least two characters narrower than the pane.
  p.maxLeftColumn = columns > 0 ? columns : 0;
  p.leftColumn = std::min(p.leftColumn, p.maxLeftColumn);
  b.SetScrollRange(pane, win::SB_HORZ, 0, p.maxLeftColumn, false);
  b.SetScrollPos(pane, win::SB_HORZ, p.leftColumn, true);

  // Only the lines that meet the area to repaint.
  const int first = std::max(0, p.topLine + area.top / p.lineHeight - 1);
  const int stop = std::min(count, p.topLine + area.bottom / p.lineHeight + 1);
  for (int i = first; i < stop; ++i) {
    b.TextOut(pane, -p.charWidth * p.leftColumn, (i - p.topLine) * p.lineHeight, lines[static_cast<size_t>(i)]);
  }
  // The font must be out of the display context before it is deleted.
  b.SelectFont(pane, old);
  b.DeleteFont(font);
  b.EndPaint(pane);
}

// Turns each request into a signed number of lines, limits it to the range PaintPane set, and
// moves the existing pixels, so that just the uncovered strip needs painting.
void ScrollVertically(ReportWindowState& reportState, win::Hwnd pane, unsigned request, int thumb) {
  ReportPane& p = reportState.pane;
  // At least one line, so that paging still moves in a pane lower than a line.
  const int page = std::max(1, PageLines(reportState));
  int change = 0;
  switch (request) {
    case win::SB_LINEUP: change = -1; break;
    case win::SB_LINEDOWN: change = 1; break;
    case win::SB_PAGEUP: change = -page; break;
    case win::SB_PAGEDOWN: change = page; break;
    case win::SB_TOP: change = -p.topLine; break;
    case win::SB_BOTTOM: change = p.maxTopLine - p.topLine; break;
    case win::SB_THUMBTRACK: change = thumb - p.topLine; break;
    default: return;  // the thumb's release, the end of a scroll
  }
  change = std::clamp(p.topLine + change, 0, std::max(0, p.maxTopLine)) - p.topLine;
  if (change == 0) return;
  win::Backend& b = win::Active();
  p.topLine += change;
  // Going down the text moves the pixels up, hence the minus: 5 lines of 16 pixels scroll by -80.
  b.ScrollWindow(pane, 0, -change * p.lineHeight);
  b.SetScrollPos(pane, win::SB_VERT, p.topLine, true);
  // Paints the uncovered lines at once, so the text keeps up while the thumb is dragged.
  b.UpdateWindow(pane);
}

void ScrollHorizontally(ReportWindowState& reportState, win::Hwnd pane, unsigned request, int thumb) {
  ReportPane& p = reportState.pane;
  int change = 0;
  switch (request) {
    case win::SB_LINELEFT: change = -1; break;
    case win::SB_LINERIGHT: change = 1; break;
    // A page keeps one column of the old view: 77 columns on a page move by 76.
    case win::SB_PAGELEFT: change = 1 - PageColumns(reportState); break;
    case win::SB_PAGERIGHT: change = PageColumns(reportState) - 1; break;
    // Horizontally the text moves when the thumb is let go, while vertically it follows the drag.
    case win::SB_THUMBPOSITION: change = thumb - p.leftColumn; break;
    default: return;  // dragging alone does nothing
  }
  change = std::clamp(p.leftColumn + change, 0, std::max(0, p.maxLeftColumn)) - p.leftColumn;
  if (change == 0) return;
  win::Backend& b = win::Active();
  p.leftColumn += change;
  b.ScrollWindow(pane, -change * p.charWidth, 0);
  b.SetScrollPos(pane, win::SB_HORZ, p.leftColumn, true);
}

void FrameKeyDown(ReportWindowState& reportState, win::Hwnd, unsigned key, win::LParam lp) {
  switch (key) {
    case win::VK_TAB:
      // With Save disabled there is nothing to swap to, and Tab does nothing.
      if (win::IsWindowEnabled(reportState.saveButton)) SwapDefaultButton(reportState);
      break;
    case win::VK_RETURN:
      // Return only shows the button pressed here; its command is sent when the key comes up, in
      // ReportWindowProc.
      win::SendMessage(DefaultButton(reportState), win::BM_SETSTATE, 1, 0);
      break;
    case win::VK_SPACE:
      win::SendMessage(DefaultButton(reportState), win::WM_KEYDOWN, win::VK_SPACE, lp);
      break;
    default:
      break;
  }
}

}  // namespace

win::LResult ReportWindowProc(win::Hwnd frame, unsigned msg, win::WParam wp, win::LParam lp) {
  // Here lp is the value given to CreateWindow itself, not a pointer to a creation structure.
  if (msg == win::WM_CREATE) win::SetWindowData(frame, reinterpret_cast<ReportWindowState*>(lp));
  auto* state = static_cast<ReportWindowState*>(win::GetWindowData(frame));
  // Covers messages that arrive before WM_CREATE and those after ShowReportWindow has detached the
  // state.
  if (state == nullptr) return 0;
  ReportWindowState& reportState = *state;
  switch (msg) {
    case win::WM_CREATE:
      OnCreate(reportState, frame);
      return 0;
    case win::WM_SIZE:
      OnSize(reportState, LowWord(lp), HighWord(lp));
      return 0;
    case win::WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<win::MinMaxInfo*>(lp);
      const win::Size s = reportState.saveExtent, c = reportState.closeExtent;
      // Extents of 40 by 16 and 45 by 16 give a minimum of 340 by 164, which keeps room for both
      // buttons and some text.
      info->minTrackSize = {2 * (s.cx + c.cx) + 170, 4 * s.cy + 100};
      return 0;
    }
    case win::WM_PAINT:
      PaintFrame(reportState, frame);
      return 0;
    case win::WM_SETFOCUS:
      win::SetFocus(reportState.textWindow);
      return 0;
    case win::WM_COMMAND:
      if (wp == kSave) {
        Save(reportState, frame);
      } else if (wp == kClose) {
        win::DestroyWindow(frame);
        // The pane goes with the frame, so the focus call below must not be reached.
        return 0;
      }
      // A click leaves the focus on the button; giving it back lets the keys scroll again.
      win::SetFocus(reportState.textWindow);
      return 0;
    case win::WM_CLOSE:
      win::DestroyWindow(frame);
      return 0;
    case win::WM_KEYDOWN:
      FrameKeyDown(reportState, frame, static_cast<unsigned>(wp), lp);
      return 0;
    case win::WM_KEYUP:
      if (wp == win::VK_RETURN) {
        // Released before the command is sent: Save changes which button is the default, and Close
        // destroys both.
        win::SendMessage(DefaultButton(reportState), win::BM_SETSTATE, 0, 0);
        win::SendMessage(frame, win::WM_COMMAND, reportState.saveIsDefault ? kSave : kClose, 0);
      }
      return 0;
    case win::WM_DESTROY:
      if (reportState.buttonFont) win::Active().DeleteFont(reportState.buttonFont);
      reportState.buttonFont = 0;
      reportState.reportWindow = 0;
      win::PostQuitMessage(0);
      return 0;
    default:
      return 0;
  }
}

win::LResult TextWindowProc(win::Hwnd pane, unsigned msg, win::WParam wp, win::LParam lp) {
  if (msg == win::WM_CREATE) win::SetWindowData(pane, reinterpret_cast<ReportWindowState*>(lp));
  auto* state = static_cast<ReportWindowState*>(win::GetWindowData(pane));
  if (state == nullptr) return 0;
  ReportWindowState& reportState = *state;
  ReportPane& p = reportState.pane;
  switch (msg) {
    case win::WM_SIZE:
      // Only noted here; the next paint works out the scroll limits from it.
      p.paneWidth = LowWord(lp);
      p.paneHeight = HighWord(lp);
      return 0;
    case win::WM_PAINT:
      PaintPane(reportState, pane);
      return 0;
    case win::WM_VSCROLL:
      // The request is in the low word of wp and the thumb's position in the high word.
      ScrollVertically(reportState, pane, static_cast<unsigned>(wp & 0xFFFF), static_cast<int>((wp >> 16) & 0xFFFF));
      return 0;
    case win::WM_HSCROLL:
      ScrollHorizontally(reportState, pane, static_cast<unsigned>(wp & 0xFFFF), static_cast<int>((wp >> 16) & 0xFFFF));
      return 0;
    case win::WM_KEYDOWN: {
      // Keys take the same way as the scroll bar and so meet the same limits. The thumb position
      // is 0, which these requests do not use.
      const auto scroll = [&](unsigned m, unsigned request) { win::SendMessage(pane, m, request, 0); };
      switch (wp) {
        case win::VK_UP: scroll(win::WM_VSCROLL, win::SB_LINEUP); break;
        case win::VK_DOWN: scroll(win::WM_VSCROLL, win::SB_LINEDOWN); break;
        case win::VK_PRIOR: scroll(win::WM_VSCROLL, win::SB_PAGEUP); break;
        case win::VK_NEXT: scroll(win::WM_VSCROLL, win::SB_PAGEDOWN); break;
        case win::VK_HOME: scroll(win::WM_VSCROLL, win::SB_TOP); break;
        case win::VK_END: scroll(win::WM_VSCROLL, win::SB_BOTTOM); break;
        // Left and Right move by a page, not by a single column.
        case win::VK_LEFT: scroll(win::WM_HSCROLL, win::SB_PAGELEFT); break;
        case win::VK_RIGHT: scroll(win::WM_HSCROLL, win::SB_PAGERIGHT); break;
        // Tab, Return and Space get to FrameKeyDown this way, since the pane holds the focus.
        default: win::SendMessage(win::GetParent(pane), msg, wp, lp); break;
      }
      return 0;
    }
    case win::WM_KEYUP:
      // The frame needs the release of Return to carry out the default button's command.
      win::SendMessage(win::GetParent(pane), msg, wp, lp);
      return 0;
    case win::WM_DESTROY:
      reportState.textWindow = 0;
      win::PostQuitMessage(0);
      return 0;
    default:
      return 0;
  }
}

win::Hwnd CreateReportWindow(ReportWindowState& state, win::Hwnd statusDialog, const RunReport& report) {
  win::Backend& b = win::Active();
  b.RegisterClass({kReportClass, ReportWindowProc, {192, 192, 192}});
  b.RegisterClass({kTextWindowClass, TextWindowProc, {255, 255, 255}});
  // Reset and given its report before the window exists, because OnCreate runs inside
  // CreateWindow, reads the report and fills in the handles. The report is kept by address and
  // must outlive the window.
  state = ReportWindowState{};
  state.report = &report;
  const win::Hwnd frame =
      b.CreateWindow(kReportClass, kReportClass, win::WS_CAPTION | win::WS_SYSMENU | win::WS_SIZEBOX | win::WS_MAXIMIZEBOX,
                     win::CW_USEDEFAULT, win::CW_USEDEFAULT, win::CW_USEDEFAULT, win::CW_USEDEFAULT, statusDialog, 0,
                     reinterpret_cast<win::LParam>(&state));
  if (frame == 0) return 0;
  b.ShowWindow(frame);
  b.UpdateWindow(frame);
  return frame;
}

void ShowReportWindow(win::Hwnd statusDialog, const RunReport& report) {
  // Headless, nobody could ever close the window.
  if (win::IsHeadless()) return;
  ReportWindowState state;
  const win::Hwnd frame = CreateReportWindow(state, statusDialog, report);
  // Without a window, nothing would post the quit that ends the loop below.
  if (frame == 0) return;
  win::Backend& b = win::Active();
  win::Msg msg;
  while (b.GetMessage(msg)) b.DispatchMessage(msg);
  // The loop ends with the window; should a quit come from elsewhere, the
  // window must not find its state gone.
  if (win::IsWindow(frame)) {
    // With no state attached, both procedures return 0 to whatever still arrives instead of
    // reaching into this function's finished stack frame.
    win::SetWindowData(state.textWindow, nullptr);
    win::SetWindowData(frame, nullptr);
  }
}

}  // namespace mirrovel
