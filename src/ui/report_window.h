// The report window shown at the end of a run with Report on: the run
// report in a scrollable pane, and Save (append it to the global log, once)
// and Close.
#pragma once

#include "log/log.h"
#include "platform/window.h"

namespace mirrovel {

// The text pane, in whole lines, columns or pixels.
struct ReportPane {
  int paneWidth = 0;    // client size, from each size change
  int paneHeight = 0;
  int lineHeight = 0;   // the pane font's height plus its external leading
  int charWidth = 0;    // its average character width
  int widestLine = 0;   // widest report line in the pane font
  int topLine = 0;      // first line shown
  int maxTopLine = 0;
  int leftColumn = 0;   // columns scrolled to the right
  int maxLeftColumn = 0;
};

// What the report window keeps while it is up; hung on the frame and on its
// pane, and living as long as they do.
struct ReportWindowState {
  win::Hwnd reportWindow = 0;  // the frame
  win::Hwnd textWindow = 0;    // the pane, control 3
  win::Hwnd saveButton = 0;    // control 1
  win::Hwnd closeButton = 0;   // control 2
  win::Hfont buttonFont = 0;
  bool saveIsDefault = true;
  int width = 0;               // the frame's client size
  int height = 0;
  win::Size saveExtent;        // " Save " and " Close " in the system font
  win::Size closeExtent;
  ReportPane pane;
  const RunReport* report = nullptr;  // the report shown
};

constexpr const char* kReportClass = "Mirrovel 1.1a - Replication Report";
constexpr const char* kTextWindowClass = "TextWindow";

// Shows `report` and returns when the user has closed the window.
// Without a screen there is nobody to close it: it returns at once.
void ShowReportWindow(win::Hwnd statusDialog, const RunReport& report);

// Registers the classes and creates, shows and paints the frame (with its
// pane and buttons), its state kept in `state`; returns it.
// ShowReportWindow's loop follows.
win::Hwnd CreateReportWindow(ReportWindowState& state, win::Hwnd statusDialog, const RunReport& report);

// The frame's and the pane's procedures; WM_CREATE's parameter is their
// ReportWindowState.
win::LResult ReportWindowProc(win::Hwnd w, unsigned msg, win::WParam wp, win::LParam lp);
win::LResult TextWindowProc(win::Hwnd w, unsigned msg, win::WParam wp, win::LParam lp);

}  // namespace mirrovel
