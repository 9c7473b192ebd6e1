// The status dialog's and the about box's procedures, driven through the
// headless backend: the clock, Abort and its question, Quit Now and the
// finishing wait, Info, Help, the keyboard, the frame panels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/dialog_controls.h"
#include "platform/window.h"
#include "run/mirrovel_main.h"
#include "ui/about.h"
#include "ui/resources.h"
#include "ui/status_dialog.h"

using namespace mirrovel;

namespace {

// Each test gets a new dialog on a new headless backend and drives it with window messages, which
// are handled before the sending call returns. Results are read back as control text or through
// statusState, a reference to the dialog's own state. Tests also write through that reference to
// set up a moment of a run, such as a finished one, without running any job.
class StatusDialogTest : public ::testing::Test {
 protected:
  // The backend goes in first because the dialog is created on it. A failed ASSERT here makes the
  // framework skip the test body, so tests may take a live dialog for granted.
  void SetUp() override {
    win::SetBackend(win::headless::Make());
    win::headless::ActiveScript().statusLine = false;
    ResetProcessState();
    dialog = status.Create();
    ASSERT_TRUE(win::IsWindow(dialog));
  }
  // Shutdown runs on the backend the test used, before that is replaced. By then the test body has
  // returned, so script hooks that captured its locals by reference must not be called any more.
  void TearDown() override {
    status.Shutdown();
    win::SetBackend(win::headless::Make());
    ResetProcessState();
  }

  std::string Text(int id) const { return win::GetDlgItemText(dialog, id); }
  // One call stands for one second of the clock, so no test waits in real time. The 1 is the
  // clock's timer id.
  void Tick() { win::SendMessage(dialog, win::WM_TIMER, 1, 0); }
  void Command(int id) { win::SendMessage(dialog, win::WM_COMMAND, static_cast<win::WParam>(id), 0); }
  // Writes the state only. The time shown in the dialog stays as it was until the next tick draws
  // it.
  void SetClock(unsigned h, unsigned m, unsigned s) {
    statusState.elapsedHours = h;
    statusState.elapsedMinutes = m;
    statusState.elapsedSeconds = s;
  }
  // Feeds a key through the dialog's keyboard handling, then dispatches it
  // if that did not take it, as the pump does.
  void Key(unsigned vk) {
    // A key goes to the control that has the focus, or to the dialog itself if nothing has it.
    win::Msg msg{win::GetFocus() ? win::GetFocus() : dialog, win::WM_KEYDOWN, vk, 0};
    if (!win::Active().IsDialogMessage(dialog, msg)) win::Active().DispatchMessage(msg);
  }

  // Gives the whole clock as one number, so a stray tick at 0:00:59 shows as 60 and not as a
  // seconds field that went back to 0.
  unsigned ElapsedTotalSeconds() const { return status.ElapsedTotalSeconds(); }

  // Must stay declared before statusState, which is bound to the state inside it while the fixture
  // is constructed.
  StatusDialog status;
  StatusDialogState& statusState = status.State();
  win::Hwnd dialog = 0;
};

TEST_F(StatusDialogTest, StartsWithAZeroClockAndItsIcon) {
  EXPECT_EQ(Text(110), "00:00:00");
  EXPECT_EQ(Text(108), "0");
  EXPECT_EQ(Text(109), "0");
  EXPECT_EQ(win::GetWindowText(dialog), "Mirrovel 1.1a");
  EXPECT_TRUE(statusState.clockRunning);
  EXPECT_NE(statusState.statusFont, 0u);
  EXPECT_EQ(win::headless::ClassIcon(dialog), kIconResource);
  // ASSERT, because the next line dereferences the icon.
  ASSERT_NE(win::FindIcon(kIconResource), nullptr);
  // 32 by 32 pixels with four bytes each, 4096 bytes in all.
  EXPECT_EQ(win::FindIcon(kIconResource)->rgba.size(), 32u * 32u * 4u);
  // The four panels are painted by FramePanelProc; every other message
  // reaches the static control's own procedure.
  ASSERT_NE(statusState.savedStaticProc, nullptr);
  // If the saved procedure were FramePanelProc itself, a message handed on would come straight
  // back to it without end.
  EXPECT_NE(statusState.savedStaticProc, FramePanelProc);
  for (int id = 401; id <= 404; ++id) {
    EXPECT_EQ(win::Active().GetWindowProc(win::GetDlgItem(dialog, id)), FramePanelProc) << id;
  }
  // An ordinary text control keeps its own procedure; only the panels are meant to be replaced.
  EXPECT_NE(win::Active().GetWindowProc(win::GetDlgItem(dialog, 103)), FramePanelProc);
}

// Where the system draws the 3-D frames itself, neither dialog touches its
// panels and no static procedure is kept for them.
TEST_F(StatusDialogTest, LeavesThePanelsToASystemThatDrawsItsOwnFrames) {
  EXPECT_FALSE(win::Active().DrawsOwn3DFrames()) << "the program paints the panels here";
  // The dialog from SetUp already has its panels replaced, so it has to go and be created again
  // under the other setting.
  win::DestroyWindow(dialog);
  // The font is deleted by hand because the next line overwrites the state that holds its handle.
  win::Active().DeleteFont(statusState.statusFont);
  // Without this reset the static procedure saved by the first Create would still be there, and
  // the null check below would fail for the wrong reason.
  statusState = StatusDialogState{};
  // Has to be set before Create, which is where the panels get their procedure.
  win::headless::ActiveScript().drawsOwn3DFrames = true;
  dialog = status.Create();
  ASSERT_TRUE(win::IsWindow(dialog));

  EXPECT_EQ(statusState.savedStaticProc, nullptr);
  // Nothing is saved in the state here, so the procedure of an ordinary static control serves as
  // the measure for the panels.
  const win::WndProc staticProc = win::Active().GetWindowProc(win::GetDlgItem(dialog, kStatusActivity));
  ASSERT_NE(staticProc, nullptr);
  for (int id = kStatusFirstFramePanel; id <= kStatusLastFramePanel; ++id) {
    const win::Hwnd panel = win::GetDlgItem(dialog, id);
    ASSERT_NE(panel, 0u) << id;
    EXPECT_EQ(win::Active().GetWindowProc(panel), staticProc) << id;
  }
  int opened = 0;
  // Runs while the about box is open, inside the Command call below. An ASSERT that fails in here
  // leaves only this lambda, not the test.
  win::headless::ActiveScript().whileModal = [&](win::Hwnd about) {
    ++opened;
    for (int id = kAboutFirstFramePanel; id <= kAboutLastFramePanel; ++id) {
      const win::Hwnd panel = win::GetDlgItem(about, id);
      ASSERT_NE(panel, 0u) << id;
      EXPECT_EQ(win::Active().GetWindowProc(panel), staticProc) << id;
    }
  };
  Command(kStatusInfoButton);
  // Shows that the hook ran at all; otherwise its checks could be skipped unnoticed.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(statusState.savedStaticProc, nullptr);
}

// Each dialog finds its own object through its window: two of them share
// no clock, no font and no abort.
TEST_F(StatusDialogTest, TwoDialogsKeepTheirOwnState) {
  StatusDialog other;
  const win::Hwnd second = other.Create();
  ASSERT_TRUE(win::IsWindow(second));
  EXPECT_EQ(other.Window(), second);
  EXPECT_EQ(win::GetWindowData(second), &other);
  EXPECT_EQ(win::GetWindowData(dialog), &status);
  EXPECT_NE(other.State().statusFont, statusState.statusFont);
  // The two clocks start apart, at 10 and 0, so a tick that reached the wrong dialog would show in
  // either total.
  SetClock(0, 0, 10);
  win::SendMessage(second, win::WM_TIMER, kStatusClockTimer, 0);
  EXPECT_EQ(other.ElapsedTotalSeconds(), 1u);
  EXPECT_EQ(ElapsedTotalSeconds(), 10u);
  EXPECT_EQ(win::GetDlgItemText(second, kStatusElapsedTime), "00:00:01");
  win::headless::ActiveScript().onBox = [](win::Hwnd, const std::string&, const std::string&, unsigned) {
    return win::IDYES;
  };
  win::SendMessage(second, win::WM_COMMAND, kStatusAbortButton, 0);
  EXPECT_TRUE(other.AbortRequested());
  EXPECT_FALSE(status.AbortRequested());
  EXPECT_TRUE(statusState.clockRunning);
  other.Shutdown();
  EXPECT_FALSE(win::IsWindow(second));
  EXPECT_EQ(other.Window(), 0u) << "the object knows its window is gone";
  // The first dialog must still work after the other is shut down: its clock goes from 10 to 11.
  Tick();
  EXPECT_EQ(Text(kStatusElapsedTime), "00:00:11");
}

// Each case is one tick from a set time. From 0:59:59 the seconds reach 60 and carry into the
// minutes, which reach 60 in turn and carry into the hours, giving 01:00:00. The hours do not
// wrap, and two digits are only their least width, so 99:59:59 becomes 100:00:00.
TEST_F(StatusDialogTest, ClockCarriesSecondsIntoMinutesAndHours) {
  struct Case {
    unsigned h, m, s;
    const char* after;
  };
  const Case cases[] = {
      {0, 0, 0, "00:00:01"},   {0, 0, 58, "00:00:59"}, {0, 0, 59, "00:01:00"},  {0, 1, 59, "00:02:00"},
      {0, 59, 59, "01:00:00"}, {1, 59, 59, "02:00:00"}, {9, 59, 58, "09:59:59"}, {99, 59, 59, "100:00:00"},
  };
  for (const Case& c : cases) {
    SetClock(c.h, c.m, c.s);
    Tick();
    EXPECT_EQ(Text(110), c.after) << c.h << ":" << c.m << ":" << c.s;
  }
  // Only timer 1 is the clock's.
  SetClock(0, 0, 5);
  win::SendMessage(dialog, win::WM_TIMER, 2, 0);
  EXPECT_EQ(statusState.elapsedSeconds, 5u);
}

// Ticks that arrive while the clock is stopped are lost, not caught up: two are ignored at 59, and
// the one after the restart gives exactly 00:01:00.
TEST_F(StatusDialogTest, StoppedClockIgnoresTicksUntilStartedAgain) {
  SetClock(0, 0, 59);
  win::SendMessage(dialog, win::UM_STOPCLOCK, 0, 0);
  Tick();
  Tick();
  EXPECT_EQ(ElapsedTotalSeconds(), 59u);
  win::SendMessage(dialog, win::UM_STARTCLOCK, 0, 0);
  Tick();
  EXPECT_EQ(Text(110), "00:01:00");
}

TEST_F(StatusDialogTest, AboutBoxStopsTheClockWhileItIsOpen) {
  SetClock(0, 0, 59);
  // The baseline already includes the status dialog's own font, so the about box should add
  // exactly one to it.
  const size_t fontsBefore = win::headless::LiveFontCount();
  int opened = 0;
  std::vector<win::Hfont> aboutFonts;
  win::headless::ActiveScript().whileModal = [&](win::Hwnd about) {
    ++opened;
    const auto* box = static_cast<const AboutBoxState*>(win::GetWindowData(about));
    ASSERT_NE(box, nullptr) << "the about box keeps its state on its window";
    // The handle is copied out because the box's state is not to be relied on once the box has
    // closed.
    aboutFonts.push_back(box->font);
    EXPECT_EQ(win::GetWindowText(about), "About Mirrovel");
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(win::GetDlgItemText(about, 100).rfind("Mirrovel 1.1a - Directory Tree Mirrovel", 0), 0u);
    EXPECT_FALSE(statusState.clockRunning);
    // These ticks go to the status dialog, not to the about box, and must be ignored while the box
    // is up.
    Tick();
    Tick();
    EXPECT_EQ(ElapsedTotalSeconds(), 59u);
    // The about box makes its own font and paints its three panels itself.
    EXPECT_EQ(win::headless::LiveFontCount(), fontsBefore + 1);
    for (int id : {401, 402, 403}) {
      EXPECT_EQ(win::Active().GetWindowProc(win::GetDlgItem(about, id)), FramePanelProc) << id;
    }
  };
  // All three openings see the clock at 59, since no tick is sent between them.
  for (int i = 0; i < 3; ++i) Command(100);
  EXPECT_EQ(opened, 3);
  // Nothing accumulates over several openings.
  EXPECT_EQ(win::headless::LiveFontCount(), fontsBefore);
  for (win::Hfont aboutFont : aboutFonts) {
    EXPECT_NE(aboutFont, 0u);
    // DeleteFont returning false means the handle was no longer live, so the box had already
    // released it.
    EXPECT_FALSE(win::Active().DeleteFont(aboutFont)) << "each about box deletes its font as it closes";
  }
  EXPECT_TRUE(statusState.clockRunning);
  Tick();
  EXPECT_EQ(Text(110), "00:01:00");
}

TEST_F(StatusDialogTest, AbortAnsweredNoRestoresTheStatusTextExactly) {
  // A long text and an empty one must come back as exactly as the usual messages, so the saved
  // copy may neither be cut short nor treat empty as nothing to restore.
  const std::string long99(99, 'x');
  for (const std::string& before :
       {std::string("Replicating directories"), std::string("Copying directory"), std::string(""), long99}) {
    win::SetDlgItemText(dialog, 103, before);
    SetClock(0, 0, 59);
    int asked = 0;
    win::headless::ActiveScript().onBox = [&](win::Hwnd owner, const std::string& text, const std::string& caption,
                                               unsigned flags) {
      ++asked;
      EXPECT_EQ(owner, dialog);
      EXPECT_EQ(text, "Are you sure you want to abort?");
      EXPECT_EQ(caption, "Mirrovel User Interruption");
      // The low four bits of the flags hold the button set and the next four the icon. Masking
      // them leaves other flags, such as a default button, out of the comparison.
      EXPECT_EQ(flags & 0xF, win::MB_YESNO);
      EXPECT_EQ(flags & 0xF0, win::MB_ICONSTOP);
      // The activity text has already changed when the question appears, so the old text must have
      // been saved before that.
      EXPECT_EQ(Text(103), "User abort");
      Tick();  // the clock stands still while the question is open
      EXPECT_EQ(ElapsedTotalSeconds(), 59u);
      return win::IDNO;
    };
    Command(3);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(Text(103), before);
    EXPECT_FALSE(statusState.abortRequested);
    EXPECT_EQ(win::Active().CurrentCursor(), win::Cursor::Arrow);
    Tick();
    EXPECT_EQ(Text(110), "00:01:00") << "the clock runs again";
  }
}

TEST_F(StatusDialogTest, AnyAnswerButNoAborts) {
  for (int answer : {win::IDYES, win::IDOK, win::IDCANCEL}) {
    // The turn before left the abort requested, the clock stopped and the wait cursor set. All of
    // it is put back so that each answer is tested from a running state.
    statusState.abortRequested = false;
    statusState.clockRunning = true;
    win::SetCursor(win::Cursor::Arrow);
    win::SetDlgItemText(dialog, 103, "Replicating directories");
    win::headless::ActiveScript().onBox = [&](win::Hwnd, const std::string&, const std::string&, unsigned) {
      return answer;
    };
    SetClock(0, 0, 10);
    Command(3);
    EXPECT_TRUE(statusState.abortRequested) << answer;
    EXPECT_EQ(Text(103), "Abortion in progress");
    EXPECT_EQ(win::Active().CurrentCursor(), win::Cursor::Wait);
    Tick();
    EXPECT_EQ(ElapsedTotalSeconds(), 10u) << "stopped until the job loop ends";
  }
}

TEST_F(StatusDialogTest, CloseBoxAsksDuringTheRunAndQuitsAfterIt) {
  int asked = 0;
  win::headless::ActiveScript().onBox = [&](win::Hwnd, const std::string& text, const std::string&, unsigned) {
    ++asked;
    EXPECT_EQ(text, "Are you sure you want to abort?");
    return win::IDNO;
  };
  win::SendMessage(dialog, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(statusState.abortRequested);
  EXPECT_TRUE(win::IsWindow(dialog));

  statusState.runFinished = true;
  statusState.finishWait = 30;
  // 3 seconds against a wait of 30, so the wait cannot have run out by itself when the close box
  // is used.
  SetClock(0, 0, 3);
  EXPECT_FALSE(FinishingWaitOver(status));
  win::SendMessage(dialog, win::WM_CLOSE, 0, 0);
  EXPECT_EQ(asked, 1) << "no question after the run";
  EXPECT_TRUE(FinishingWaitOver(status));
}

TEST_F(StatusDialogTest, QuitNowEndsTheFinishingWaitForEveryFinishWait) {
  statusState.runFinished = true;
  for (unsigned wait : {0u, 1u, 5u, 59u, 60u, 254u, 255u}) {
    statusState.finishWait = static_cast<uint8_t>(wait);
    SetClock(0, 0, 0);
    // With the clock at zero only a wait of 0 is already over.
    EXPECT_EQ(FinishingWaitOver(status), wait == 0) << wait;
    Command(3);
    EXPECT_TRUE(FinishingWaitOver(status)) << wait;
    // Quit Now ends the wait by moving the clock past it. For a wait of 255 the total must reach
    // at least 256, which no longer fits the byte that finishWait is kept in.
    EXPECT_GT(ElapsedTotalSeconds(), wait);
  }
  // After the run the button asks nothing, in any of the seven turns.
  EXPECT_TRUE(win::headless::ShownBoxes().empty());
  // The wait also ends when its dialog is gone.
  statusState.finishWait = 255;
  SetClock(0, 0, 0);
  EXPECT_FALSE(FinishingWaitOver(status));
  // The clock is at zero and the wait is 255, so only the missing window can end it.
  win::DestroyWindow(dialog);
  EXPECT_TRUE(FinishingWaitOver(status));
}

TEST_F(StatusDialogTest, EnterOnQuitNowEndsTheProgramAndEscapeDoesNothing) {
  // During the run Escape neither asks nor aborts.
  Key(win::VK_ESCAPE);
  EXPECT_TRUE(win::headless::ShownBoxes().empty());
  EXPECT_FALSE(statusState.abortRequested);

  statusState.runFinished = true;
  statusState.finishWait = 200;
  win::SetDlgItemText(dialog, 3, "&Quit Now");
  // Enter acts on the focused button, so Quit Now needs the focus first.
  win::SetFocus(win::GetDlgItem(dialog, 3));
  SetClock(0, 0, 1);
  Key(win::VK_ESCAPE);
  EXPECT_FALSE(FinishingWaitOver(status));
  Key(win::VK_RETURN);
  EXPECT_TRUE(FinishingWaitOver(status));
}

TEST_F(StatusDialogTest, TabWalksTheThreeButtonsInTemplateOrder) {
  const win::Hwnd info = win::GetDlgItem(dialog, 100), help = win::GetDlgItem(dialog, 998),
                  abort = win::GetDlgItem(dialog, 3);
  win::SetFocus(info);
  Key(win::VK_TAB);
  EXPECT_EQ(win::GetFocus(), help);
  Key(win::VK_TAB);
  EXPECT_EQ(win::GetFocus(), abort);
  // Tab from the last button goes round to the first.
  Key(win::VK_TAB);
  EXPECT_EQ(win::GetFocus(), info);
}

TEST_F(StatusDialogTest, HelpOpensTheHelpPageWithoutTouchingTheClock) {
  SetClock(0, 0, 7);
  Command(998);
  EXPECT_EQ(win::headless::LastHelpOpened(), HelpFilePath());
  // The path must also name a readable file, so this test depends on the help page being present
  // where the tests run.
  EXPECT_EQ(access(HelpFilePath().c_str(), R_OK), 0) << HelpFilePath();
  EXPECT_TRUE(statusState.clockRunning);
  EXPECT_EQ(ElapsedTotalSeconds(), 7u);
}

TEST_F(StatusDialogTest, UnknownCommandsAreLeftToTheSystem) {
  for (int id : {2, 101, 401, 999}) {
    win::LResult r = win::SendMessage(dialog, win::WM_COMMAND, static_cast<win::WParam>(id), 0);
    EXPECT_EQ(r, 0) << id;
  }
  // A command is its whole parameter: a notification code makes it another.
  EXPECT_EQ(win::SendMessage(dialog, win::WM_COMMAND, 3 | (1u << 16), 0), 0);
  // 3 with a notification code of 1 is 65539. Had the dialog looked at the low 16 bits only, it
  // would have taken this for Abort and put up its question.
  EXPECT_TRUE(win::headless::ShownBoxes().empty());
}

// What a panel's procedure hands on, and to whom.
struct Forwarded {
  win::Hwnd hwnd = 0;
  unsigned msg = 0;
  win::WParam wp = 0;
  win::LParam lp = 0;
  int calls = 0;
};
// A global, because a window procedure is a plain function and cannot capture a test's locals.
// Clear it before use, since the call count carries on from whatever is there.
Forwarded forwarded;
win::LResult RecordingStaticProc(win::Hwnd w, unsigned m, win::WParam wp, win::LParam lp) {
  forwarded = {w, m, wp, lp, forwarded.calls + 1};
  // An arbitrary value that the test can recognise when it comes back through the panel's
  // procedure.
  return 77;
}

TEST_F(StatusDialogTest, FramePanelPaintsAndHandsEverythingElseOn) {
  const win::Hwnd panel = win::GetDlgItem(dialog, 402);
  // Replacing the saved pointer is enough, although the panel was set up long before:
  // FramePanelProc looks it up when a message arrives.
  statusState.savedStaticProc = RecordingStaticProc;
  forwarded = {};
  // Painting is answered with 1 and never reaches the saved procedure.
  EXPECT_EQ(win::SendMessage(panel, win::WM_PAINT, 0, 0), 1);
  EXPECT_EQ(forwarded.calls, 0);
  // The negative parameter shows that the sign survives being handed on, and 77 that the result is
  // returned unchanged.
  EXPECT_EQ(win::SendMessage(panel, 0x0084 /* hit test */, 5, -9), 77);
  EXPECT_EQ(forwarded.calls, 1);
  EXPECT_EQ(forwarded.hwnd, panel);
  EXPECT_EQ(forwarded.msg, 0x0084u);
  EXPECT_EQ(forwarded.wp, 5u);
  EXPECT_EQ(forwarded.lp, -9);
}

}  // namespace

namespace {

// The dialog as the run's progress: the counts it shows, the boxes it puts
// directories in, and how the work's questions are put and answered.
TEST_F(StatusDialogTest, ProgressShowsCountsEveryTenthFileAndExactlyAtThePairsEnd) {
  // Leftover text shows that constructing a StatusProgress writes the zeros itself.
  win::SetDlgItemText(dialog, kStatusFilesCopied, "stale");
  StatusProgress progress(status);
  EXPECT_EQ(Text(kStatusFilesCopied), "0");
  EXPECT_EQ(Text(kStatusFilesDeleted), "0");
  EXPECT_EQ(Text(kStatusKBytesCopied), "0");
  for (uint32_t n = 1; n <= 23; ++n) {
    progress.FileCopied(n);
    progress.FileDeleted(n);
    // Integer division drops the last digit: 9 gives 0, 10 gives 10 and 23 gives 20. Between tens
    // the display keeps the last multiple.
    const std::string shown = std::to_string(n / 10 * 10);
    EXPECT_EQ(Text(kStatusFilesCopied), shown) << n;
    EXPECT_EQ(Text(kStatusFilesDeleted), shown) << n;
  }
  // 6143 bytes, one short of 6 KB, shows as 5 because the count is rounded down.
  progress.BytesCopied(5 * 1024 + 1023);
  EXPECT_EQ(Text(kStatusKBytesCopied), "5");
  progress.DirectoryDone(7);
  EXPECT_EQ(Text(kStatusDirsProcessed), "7");
  progress.ShowDirectory(DirectoryBox::Left, "/l");
  progress.ShowDirectory(DirectoryBox::Right, "/r");
  progress.WorkingOn("Copying directory");
  EXPECT_EQ(Text(kStatusLeftPath), "/l");
  EXPECT_EQ(Text(kStatusRightPath), "/r");
  EXPECT_EQ(Text(kStatusActivity), "Copying directory");
  // The end of a pair replaces the rounded 20 with exact figures. The 21 differs from the 23
  // deletions reported above, so the display must come from the arguments and not from a
  // remembered count.
  progress.PairEnded(23, 21);
  EXPECT_EQ(Text(kStatusFilesCopied), "23");
  EXPECT_EQ(Text(kStatusFilesDeleted), "21");
}

TEST_F(StatusDialogTest, ProgressPutsQuestionsAsMessageBoxes) {
  // Each row gives a question, the exact flags its box must have, the button pressed and the
  // resulting answer. Two rows reply with a button their box does not offer: No to Retry/Cancel
  // counts as Cancel, and Cancel to Yes/No counts as No, so an unexpected reply never means going
  // ahead.
  const struct {
    Question::Buttons buttons;
    Question::Icon icon;
    bool foreground;
    unsigned flags;
    int reply;
    Answer answer;
  } cases[] = {
      {Question::Buttons::Ok, Question::Icon::Error, false, win::MB_OK | win::MB_ICONERROR, win::IDOK, Answer::Ok},
      {Question::Buttons::RetryCancel, Question::Icon::Exclamation, true,
       win::MB_RETRYCANCEL | win::MB_ICONEXCLAMATION | win::MB_SETFOREGROUND, win::IDRETRY, Answer::Retry},
      {Question::Buttons::RetryCancel, Question::Icon::Exclamation, true,
       win::MB_RETRYCANCEL | win::MB_ICONEXCLAMATION | win::MB_SETFOREGROUND, win::IDCANCEL, Answer::Cancel},
      {Question::Buttons::RetryCancel, Question::Icon::Exclamation, false,
       win::MB_RETRYCANCEL | win::MB_ICONEXCLAMATION, win::IDNO, Answer::Cancel},
      // Yes/No has No as its default button; only Yes is yes.
      {Question::Buttons::YesNo, Question::Icon::Exclamation, true,
       win::MB_YESNO | win::MB_DEFBUTTON2 | win::MB_ICONEXCLAMATION | win::MB_SETFOREGROUND, win::IDYES, Answer::Yes},
      {Question::Buttons::YesNo, Question::Icon::Exclamation, false,
       win::MB_YESNO | win::MB_DEFBUTTON2 | win::MB_ICONEXCLAMATION, win::IDNO, Answer::No},
      {Question::Buttons::YesNo, Question::Icon::Error, false, win::MB_YESNO | win::MB_DEFBUTTON2 | win::MB_ICONERROR,
       win::IDCANCEL, Answer::No},
  };
  StatusProgress progress(status);
  for (const auto& c : cases) {
    int asked = 0;
    win::headless::ActiveScript().onBox = [&](win::Hwnd owner, const std::string& text, const std::string& caption,
                                              unsigned flags) {
      ++asked;
      EXPECT_EQ(owner, dialog);
      EXPECT_EQ(text, "the text");
      EXPECT_EQ(caption, "the caption");
      // Compared whole, without a mask, so the foreground flag must also be absent where the
      // question did not ask for it.
      EXPECT_EQ(flags, c.flags);
      return c.reply;
    };
    EXPECT_EQ(progress.Ask({"the text", "the caption", c.buttons, c.icon, c.foreground}), c.answer) << c.reply;
    EXPECT_EQ(asked, 1);
  }
  EXPECT_FALSE(progress.CancelRequested()) << "a question stops nothing by itself";
  progress.Cancel();
  EXPECT_TRUE(progress.CancelRequested());
  EXPECT_TRUE(progress.Cancelled());
  // A user abort sets the wait cursor, but stopping the work through Cancel leaves the arrow.
  EXPECT_EQ(win::Active().CurrentCursor(), win::Cursor::Arrow) << "Cancel is no user abort";
  StatusProgress next(status);
  EXPECT_FALSE(next.CancelRequested()) << "a new run's work starts unstopped";
}

}  // namespace
