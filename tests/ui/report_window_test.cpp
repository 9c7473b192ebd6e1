// The report window's procedures through the headless backend, whose text
// metrics are fixed (height 14, external leading 2, average width 8; a
// text's extent is 8 pixels a character by 14), so the pane's arithmetic
// can be checked to the pixel. Its default window has a 640 x 480 client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "platform/window.h"
#include "platform/window_manager.h"
#include "run/mirrovel_main.h"
#include "support/fixture.h"
#include "ui/report_window.h"

using namespace mirrovel;

namespace {

// A row is text height plus external leading, so the later numbers follow from the backend's fixed
// metrics. 411 / 16 gives 25 whole lines and leaves 11 pixels, where a cut line can show but which
// does not count toward the page.
constexpr int kLine = 16;     // 14 + 2
constexpr int kColumn = 8;
constexpr int kPaneW = 620;   // 640 - 20
constexpr int kPaneH = 411;   // 480 - 14 - 55
constexpr int kPage = kPaneH / kLine;  // 25

// Tests fill the report with Lines, then call Open, drive the pane by messages and read the
// results from reportState, the bars or the log. Messages are sent, not posted, so their effect
// can be checked on the next line.
class ReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new backend for each test keeps windows, focus and script settings of one test out of the
    // next. It is installed before the script is touched, so that the setting lands in the new
    // one.
    win::SetBackend(win::headless::Make());
    win::headless::ActiveScript().statusLine = false;
    ResetProcessState();
    report.report = 1;
    // The path is only named here and no file is made, so a test can take the file's existence as
    // proof that something was saved.
    report.logFile = dir / "MIRROVEL.LOG";
  }
  void TearDown() override {
    // Several tests close the window themselves and leave an old handle in frame, hence the check.
    // The window goes before its backend is replaced, and while report and reportState still
    // exist.
    if (win::IsWindow(frame)) win::DestroyWindow(frame);
    win::SetBackend(win::headless::Make());
    ResetProcessState();
  }

  void Lines(int count, int width = 40) {
    report.lines.clear();
    for (int i = 0; i < count; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(static_cast<size_t>(width), '.');
      report.lines.push_back(line);
    }
  }
  // Paints at once, so that tests can read line metrics and scroll ranges straight away. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void Open() {
    frame = CreateReportWindow(reportState, 0, report);
    ASSERT_TRUE(win::IsWindow(frame));
    Paint();
  }
  void Paint() { win::Active().UpdateWindow(reportState.textWindow); }
  // Keys reach the pane, which holds the focus.
  void Key(unsigned vk) {
    // Both halves of the keystroke are sent because Enter acts on the release. That release may
    // destroy the window, so it has to be the last message.
    win::SendMessage(reportState.textWindow, win::WM_KEYDOWN, vk, 0);
    win::SendMessage(reportState.textWindow, win::WM_KEYUP, vk, 0);
  }
  void VScroll(unsigned request, int pos = 0) {
    // Packed as the real message is: request in the low 16 bits, thumb position in the high 16. A
    // position must therefore fit 0 to 65535.
    win::SendMessage(reportState.textWindow, win::WM_VSCROLL, request | (static_cast<unsigned>(pos) << 16), 0);
  }
  void HScroll(unsigned request, int pos = 0) {
    win::SendMessage(reportState.textWindow, win::WM_HSCROLL, request | (static_cast<unsigned>(pos) << 16), 0);
  }
  int Pos(win::ScrollBar bar) { return win::Active().GetScrollPos(reportState.textWindow, bar); }
  int RangeMax(win::ScrollBar bar) {
    // Starting from -1, a call that fills in nothing fails the check on min instead of passing as
    // an empty range.
    int min = -1, max = -1;
    win::Active().GetScrollRange(reportState.textWindow, bar, min, max);
    EXPECT_EQ(min, 0);
    return max;
  }
  std::vector<std::string> Log() { return testsupport::ReadLines(report.logFile); }

  testsupport::TempDir dir;
  RunReport report;
  ReportWindowState reportState;  // declared after the report it shows
  win::Hwnd frame = 0;
};

TEST_F(ReportWindowTest, LayoutFollowsTheButtonTextExtents) {
  Lines(3);
  Open();
  EXPECT_EQ(win::GetWindowText(frame), "Mirrovel 1.1a - Replication Report");
  EXPECT_EQ(reportState.saveExtent.cx, 6 * 8);   // " Save "
  EXPECT_EQ(reportState.saveExtent.cy, 14);
  EXPECT_EQ(reportState.closeExtent.cx, 7 * 8);  // " Close "
  EXPECT_EQ(reportState.width, 640);
  EXPECT_EQ(reportState.height, 480);
  EXPECT_EQ(reportState.pane.paneWidth, kPaneW);
  EXPECT_EQ(reportState.pane.paneHeight, kPaneH);
  const win::Rect save = win::Active().GetClientRect(reportState.saveButton);
  const win::Rect close = win::Active().GetClientRect(reportState.closeButton);
  // A button is its text's extent plus 10 pixels each way, here 58 x 24. The measured text is
  // padded with spaces and has no ampersand, unlike the window text checked below.
  EXPECT_EQ(save.right, 48 + 10);
  EXPECT_EQ(save.bottom, 14 + 10);
  EXPECT_EQ(close.right, 56 + 10);
  EXPECT_EQ(win::GetWindowText(reportState.saveButton), "&Save");
  EXPECT_EQ(win::GetWindowText(reportState.closeButton), "&Close");
  EXPECT_EQ(win::Active().GetDlgCtrlID(reportState.textWindow), 3);
  EXPECT_EQ(win::Active().GetDlgCtrlID(reportState.saveButton), 1);
  EXPECT_EQ(win::Active().GetDlgCtrlID(reportState.closeButton), 2);

  win::MinMaxInfo limits;
  win::SendMessage(frame, win::WM_GETMINMAXINFO, 0, reinterpret_cast<win::LParam>(&limits));
  // With both buttons' widths this comes to 2 * 104 + 170 = 378, and the height to 4 * 14 + 100 =
  // 156.
  EXPECT_EQ(limits.minTrackSize.x, 2 * (48 + 56) + 170);
  EXPECT_EQ(limits.minTrackSize.y, 4 * 14 + 100);

  // A new size lays the pane out again.
  win::Active().MoveWindow(frame, 0, 0, 500, 300);
  // The same margins apply: 500 - 20 = 480 and 300 - 69 = 231. No Paint comes between, so the
  // layout must follow from the size change itself.
  EXPECT_EQ(reportState.pane.paneWidth, 480);
  EXPECT_EQ(reportState.pane.paneHeight, 300 - 14 - 55);
}

TEST_F(ReportWindowTest, VerticalRangeIsTheLinesBeyondOnePage) {
  struct Case {
    int lines, maxTopLine;
  };
  // The cases sit on both sides of the page's edge: 25 lines need no scrolling, 26 need one step,
  // 100 need 75. Fewer lines than a page must give 0, not a negative range.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{kPage, 0}, Case{kPage + 1, 1}, Case{100, 100 - kPage}}) {
    Lines(c.lines);
    Open();
    EXPECT_EQ(reportState.pane.lineHeight, kLine);
    EXPECT_EQ(reportState.pane.charWidth, kColumn);
    EXPECT_EQ(reportState.pane.maxTopLine, c.maxTopLine) << c.lines;
    EXPECT_EQ(RangeMax(win::SB_VERT), c.maxTopLine) << c.lines;  // 0..0 hides the bar
    // The next pass opens a new window into the same state and overwrites frame, so the old one
    // must go now; TearDown would see only the last.
    win::DestroyWindow(frame);
  }
}

TEST_F(ReportWindowTest, HorizontalBarAppearsWithinTwoColumnsOfThePaneWidth) {
  // 620 pixels are 77.5 columns of 8; (widest - 620) / 8 + 2, cut toward 0.
  struct Case {
    int chars, maxLeftColumn;
  };
  // 75 characters are 600 pixels: -20 / 8 is cut to -2, and + 2 gives 0. 76 give -12 / 8 = -1, so
  // 1; 77 and 78 both divide to 0, so 2; 79 give 3. At 10 characters the formula yields -65, which
  // must be held at 0.
  for (const Case c : {Case{10, 0}, Case{75, 0}, Case{76, 1}, Case{77, 2}, Case{78, 2}, Case{79, 3},
                       Case{200, (1600 - kPaneW) / 8 + 2}}) {
    Lines(5, c.chars);
    report.lines[2].resize(static_cast<size_t>(c.chars) / 2);  // the widest line decides
    Open();
    EXPECT_EQ(reportState.pane.widestLine, c.chars * kColumn);
    EXPECT_EQ(reportState.pane.maxLeftColumn, c.maxLeftColumn) << c.chars;
    EXPECT_EQ(RangeMax(win::SB_HORZ), c.maxLeftColumn) << c.chars;
    win::DestroyWindow(frame);
  }
  // With no lines the widest is 0 and the formula gives -75, so this too depends on the lower
  // limit of 0.
  report.lines.clear();
  Open();
  EXPECT_EQ(reportState.pane.widestLine, 0);
  EXPECT_EQ(reportState.pane.maxLeftColumn, 0);
}

TEST_F(ReportWindowTest, KeysAndBarsScrollByLinesPagesAndEnds) {
  Lines(100);
  Open();
  const int last = 100 - kPage;
  struct Step {
    const char* what;
    unsigned key;  // 0: a scroll request instead
    unsigned request;
    int pos;
    int topLine;
  };
  // The steps form one sequence: each starts from the top line the one before left, so their order
  // matters. With 100 lines the last top line is 75. Vertically the thumb scrolls while dragged,
  // and its release at 10 changes nothing, so the line stays 40.
  const Step steps[] = {
      {"Page Down", win::VK_NEXT, 0, 0, kPage},
      {"Page Down", win::VK_NEXT, 0, 0, 2 * kPage},
      {"Page Up", win::VK_PRIOR, 0, 0, kPage},
      {"Down", win::VK_DOWN, 0, 0, kPage + 1},
      {"Up", win::VK_UP, 0, 0, kPage},
      {"End", win::VK_END, 0, 0, last},
      {"Down at the end", win::VK_DOWN, 0, 0, last},
      {"Page Down at the end", win::VK_NEXT, 0, 0, last},
      {"Home", win::VK_HOME, 0, 0, 0},
      {"Up at the top", win::VK_UP, 0, 0, 0},
      {"Page Up at the top", win::VK_PRIOR, 0, 0, 0},
      {"thumb dragged", 0, win::SB_THUMBTRACK, 40, 40},
      {"thumb released", 0, win::SB_THUMBPOSITION, 10, 40},
      {"thumb dragged past the end", 0, win::SB_THUMBTRACK, 99, last},
      {"bar's top", 0, win::SB_TOP, 0, 0},
      {"bar's bottom", 0, win::SB_BOTTOM, 0, last},
      {"end of scrolling", 0, win::SB_ENDSCROLL, 0, last},
  };
  for (const Step& s : steps) {
    if (s.key) {
      Key(s.key);
    } else {
      VScroll(s.request, s.pos);
    }
    EXPECT_EQ(reportState.pane.topLine, s.topLine) << s.what;
    // The bar is checked beside the state because the two are kept separately and could drift
    // apart.
    EXPECT_EQ(Pos(win::SB_VERT), s.topLine) << s.what;
  }
  // End shows the last page: its last line is the report's last.
  Key(win::VK_END);
  EXPECT_EQ(reportState.pane.topLine + kPage, 100);
}

TEST_F(ReportWindowTest, HorizontalScrollingMovesByPagesOfColumns) {
  Lines(3, 200);
  Open();
  // Here max is 980 / 8 + 2 = 124 and a page is 76 columns, so the position runs 0, 76, 124 (152
  // cut to the end), 48, 47, 48, 3, 0.
  const int max = reportState.pane.maxLeftColumn;
  const int page = kPaneW / kColumn - 1;  // 76
  // Unless the range exceeds one page, the second Right would not show the cut at the end.
  ASSERT_GT(max, page);
  Key(win::VK_RIGHT);
  EXPECT_EQ(reportState.pane.leftColumn, page);
  Key(win::VK_RIGHT);
  EXPECT_EQ(reportState.pane.leftColumn, max);
  Key(win::VK_LEFT);
  EXPECT_EQ(reportState.pane.leftColumn, max - page);
  HScroll(win::SB_LINELEFT);
  EXPECT_EQ(reportState.pane.leftColumn, max - page - 1);
  HScroll(win::SB_LINERIGHT);
  EXPECT_EQ(reportState.pane.leftColumn, max - page);
  // The reverse of the vertical bar: sideways the release moves the text and the drag does not.
  HScroll(win::SB_THUMBTRACK, 3);  // dragging alone does nothing
  EXPECT_EQ(reportState.pane.leftColumn, max - page);
  HScroll(win::SB_THUMBPOSITION, 3);
  EXPECT_EQ(reportState.pane.leftColumn, 3);
  EXPECT_EQ(Pos(win::SB_HORZ), 3);
  Key(win::VK_LEFT);
  EXPECT_EQ(reportState.pane.leftColumn, 0);
}

TEST_F(ReportWindowTest, APaneLowerThanOneLinePagesByOneLine) {
  Lines(10);
  Open();
  // MoveWindow accepts this height although it lies below the 156 pixels the frame reports as its
  // minimum for tracking.
  win::Active().MoveWindow(frame, 0, 0, 400, 80);  // pane 11 pixels high
  Paint();
  ASSERT_LT(reportState.pane.paneHeight, kLine);
  // No whole line fits, 11 / 16 being 0, so the range is all 10 lines. A page key must still move
  // by one, or it would do nothing in so low a pane.
  EXPECT_EQ(reportState.pane.maxTopLine, 10);
  Key(win::VK_NEXT);
  EXPECT_EQ(reportState.pane.topLine, 1);
  Key(win::VK_PRIOR);
  EXPECT_EQ(reportState.pane.topLine, 0);
}

TEST_F(ReportWindowTest, ARepaintKeepsTheTopLineWithinTheNewRange) {
  Lines(100);
  Open();
  Key(win::VK_END);
  // The top line was 75. The taller pane cuts the range to 100 - 50 = 50, so the old position lies
  // outside it and has to be pulled back.
  win::Active().MoveWindow(frame, 0, 0, 640, 880);  // a pane of 811 pixels: 50 lines
  Paint();
  EXPECT_EQ(reportState.pane.maxTopLine, 50);
  EXPECT_EQ(reportState.pane.topLine, 50);
  EXPECT_EQ(Pos(win::SB_VERT), 50);
}

TEST_F(ReportWindowTest, SaveAppendsTheReportOnceByMouseOrKeyboard) {
  Lines(7);
  // Earlier content shows that saving appends: a save that truncated the file would lose this
  // line.
  testsupport::WriteFile(report.logFile, "older run\n");
  Open();
  EXPECT_TRUE(reportState.saveIsDefault);
  EXPECT_TRUE(win::Active().IsDefaultButton(reportState.saveButton));
  EXPECT_FALSE(win::Active().IsDefaultButton(reportState.closeButton));
  EXPECT_TRUE(win::IsWindowEnabled(reportState.saveButton));

  Key(win::VK_RETURN);  // Enter: the default button, Save
  std::vector<std::string> expected = {"older run"};
  expected.insert(expected.end(), report.lines.begin(), report.lines.end());
  EXPECT_EQ(Log(), expected);
  EXPECT_FALSE(win::IsWindowEnabled(reportState.saveButton));
  EXPECT_FALSE(reportState.saveIsDefault);
  EXPECT_TRUE(win::Active().IsDefaultButton(reportState.closeButton));
  EXPECT_FALSE(win::Active().IsDefaultButton(reportState.saveButton));
  EXPECT_EQ(win::GetFocus(), reportState.textWindow) << "the pane keeps the focus after a command";

  // Tab cannot bring Save back; Enter now closes.
  Key(win::VK_TAB);
  EXPECT_FALSE(reportState.saveIsDefault);
  Key(win::VK_RETURN);
  EXPECT_FALSE(win::IsWindow(frame));
  EXPECT_EQ(Log(), expected);
}

TEST_F(ReportWindowTest, TabMovesTheDefaultButtonWhileSaveIsEnabled) {
  Lines(2);
  Open();
  Key(win::VK_TAB);
  EXPECT_FALSE(reportState.saveIsDefault);
  EXPECT_TRUE(win::Active().IsDefaultButton(reportState.closeButton));
  EXPECT_FALSE(win::Active().IsDefaultButton(reportState.saveButton));
  Key(win::VK_TAB);
  EXPECT_TRUE(reportState.saveIsDefault);
  EXPECT_TRUE(win::Active().IsDefaultButton(reportState.saveButton));
  EXPECT_FALSE(win::Active().IsDefaultButton(reportState.closeButton));
  // This third Tab makes Close the default again, so the Enter below closes without saving.
  Key(win::VK_TAB);
  // Enter's key-down shows the default button pressed; its release acts.
  win::SendMessage(reportState.textWindow, win::WM_KEYDOWN, win::VK_RETURN, 0);
  EXPECT_TRUE(win::headless::IsPressed(reportState.closeButton));
  EXPECT_TRUE(win::IsWindow(frame));
  win::SendMessage(reportState.textWindow, win::WM_KEYUP, win::VK_RETURN, 0);
  EXPECT_FALSE(win::IsWindow(frame));
  EXPECT_FALSE(testsupport::Exists(report.logFile)) << "Close saves nothing";
}

// The parameter picks the reason for the disabled Save: true for alwaysWriteLog, false for a plan.
// Both must behave alike.
class ReportWindowRetiredSave : public ReportWindowTest, public ::testing::WithParamInterface<bool> {};

// The report is in the global log already (AlwaysWriteLog), or it is a dry
// run's plan, which is no run to keep there: Save is disabled from the
// start, and no command saves.
TEST_P(ReportWindowRetiredSave, SaveIsDisabledFromTheStart) {
  if (GetParam()) {
    report.alwaysWriteLog = 1;
  } else {
    report.plan = true;
  }
  Lines(4);
  Open();
  EXPECT_FALSE(win::IsWindowEnabled(reportState.saveButton));
  EXPECT_FALSE(reportState.saveIsDefault);
  EXPECT_TRUE(win::Active().IsDefaultButton(reportState.closeButton));
  Key(win::VK_TAB);
  EXPECT_FALSE(reportState.saveIsDefault) << "Tab does nothing";
  // Sent straight to the frame, the command bypasses the disabled button, so the handler itself
  // has to refuse it.
  win::SendMessage(frame, win::WM_COMMAND, 1, 0);  // a stray Save command
  EXPECT_FALSE(testsupport::Exists(report.logFile));
  Key(win::VK_RETURN);
  EXPECT_FALSE(win::IsWindow(frame));
  EXPECT_FALSE(testsupport::Exists(report.logFile));
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportWindowRetiredSave, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AlwaysWriteLog" : "DryRunPlan";
                         });

TEST_F(ReportWindowTest, AFailedSaveTellsWhyAndIsDoneAllTheSame) {
  Lines(3);
  // The parent directories do not exist, so the log cannot be opened for appending.
  report.logFile = dir / "missing/dir/MIRROVEL.LOG";
  Open();
  int boxes = 0;
  // Stands in for the user: it is called when the message box would show, and its return value is
  // the button pressed. The box runs inside SendMessage, so the count is final when that returns.
  win::headless::ActiveScript().onBox = [&](win::Hwnd owner, const std::string& text, const std::string& caption,
                                             unsigned flags) {
    ++boxes;
    EXPECT_EQ(owner, frame);
    EXPECT_EQ(text, "Report file could not be saved.");
    EXPECT_EQ(caption, "Mirrovel - Report Save");
    // The masks part the icon bits from the button bits, so other flags on the box do not disturb
    // either check.
    EXPECT_EQ(flags & 0xF0, win::MB_ICONERROR);
    EXPECT_EQ(flags & 0xF, win::MB_OK);
    return win::IDOK;
  };
  win::SendMessage(frame, win::WM_COMMAND, 1, 0);
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(win::IsWindow(frame)) << "the report stays on screen";
  EXPECT_FALSE(win::IsWindowEnabled(reportState.saveButton));
  EXPECT_TRUE(win::Active().IsDefaultButton(reportState.closeButton));
}

TEST_F(ReportWindowTest, SpaceShowsTheDefaultButtonPressedAndOtherKeysDoNothing) {
  Lines(2);
  Open();
  // Only the key-down is sent, so this checks the pressed look and that nothing is saved by it.
  win::SendMessage(reportState.textWindow, win::WM_KEYDOWN, win::VK_SPACE, 0);
  EXPECT_TRUE(win::headless::IsPressed(reportState.saveButton));
  EXPECT_FALSE(testsupport::Exists(report.logFile));
  // S and C are the letters marked in the button texts, yet pressed in the pane they must not act
  // as mnemonics.
  for (unsigned key : {unsigned{'S'}, unsigned{'C'}, unsigned{win::VK_ESCAPE}}) Key(key);
  EXPECT_TRUE(win::IsWindow(frame));
  EXPECT_TRUE(reportState.saveIsDefault);
  EXPECT_FALSE(testsupport::Exists(report.logFile));
}

TEST_F(ReportWindowTest, FocusAndFontsAndTheEnd) {
  // Taken before the window opens, so the later checks compare differences and do not rely on the
  // backend starting with no fonts.
  const size_t fonts = win::headless::LiveFontCount();
  Lines(30);
  Open();
  EXPECT_EQ(win::headless::LiveFontCount(), fonts + 1) << "only the buttons' font lives on";
  for (int i = 0; i < 3; ++i) Paint();
  EXPECT_EQ(win::headless::LiveFontCount(), fonts + 1) << "the pane's font is made and deleted per paint";
  // The pane has held the focus since opening; dropping it first keeps the next check from passing
  // without any handing over.
  win::SetFocus(0);
  win::SetFocus(frame);
  EXPECT_EQ(win::GetFocus(), reportState.textWindow) << "the frame hands its focus to the pane";
  win::SendMessage(frame, win::WM_CLOSE, 0, 0);  // the close box
  EXPECT_FALSE(win::IsWindow(frame));
  EXPECT_EQ(win::headless::LiveFontCount(), fonts);
  // The window's end ends its loop.
  win::Msg msg;
  // The queue is drained to its end and the quit message remembered, since other messages may
  // stand before or after it.
  bool quit = false;
  while (win::Active().PeekMessage(msg)) quit = quit || msg.message == win::WM_QUIT;
  EXPECT_TRUE(quit);
}

TEST_F(ReportWindowTest, HeadlessShowReportWindowReturnsAtOnce) {
  Lines(3);
  ShowReportWindow(0, report);
  // The cast is to a reference, so a backend of another type throws and fails the test instead of
  // passing unchecked.
  EXPECT_TRUE(dynamic_cast<win::WindowManager&>(win::Active()).Windows().empty()) << "no window was made";
  EXPECT_FALSE(testsupport::Exists(report.logFile));
}

}  // namespace
