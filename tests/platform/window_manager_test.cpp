// The window manager both backends share, driven through the headless
// backend: the dialog keys, the default close, focus, the push buttons'
// own procedure, the order of the end, the queue and timers.
#include "platform/window_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace win;

constexpr int kInfo = 100, kHelp = 998, kAbort = 3, kText = 103, kQuiet = 200, kEscaped = 201;

struct Heard {
  Hwnd hwnd;
  unsigned msg;
  WParam wp;
};
// One log for all recording procedures, in order of arrival, so tests can compare the order of
// messages across windows. Tests clear it just before the action they look at.
std::vector<Heard> heard;
// The procedures are plain functions without state of their own, so their answers live here. SetUp
// puts the defaults back before each test.
LResult closeAnswer = 0;  // what the dialog answers WM_CLOSE
LResult initAnswer = 1;   // and WM_INITDIALOG

// Logs the message before answering. Returning 1 for WM_COMMAND marks it as handled; 0 for other
// messages leaves them to the manager's default, which the close test depends on.
LResult RecordingDialogProc(Hwnd dlg, unsigned msg, WParam wp, LParam) {
  heard.push_back({dlg, msg, wp});
  if (msg == WM_CLOSE) return closeAnswer;
  if (msg == WM_INITDIALOG) return initAnswer;
  return msg == WM_COMMAND ? 1 : 0;
}

// Put in place of a control's own procedure to make its messages visible. The control then no
// longer behaves as a button, so tests that need clicks must not use it.
LResult RecordingControlProc(Hwnd w, unsigned msg, WParam wp, LParam) {
  heard.push_back({w, msg, wp});
  return 0;
}

DialogTemplate ThreeButtons() {
  DialogTemplate t;
  t.caption = "Keys";
  t.cx = 200;
  t.cy = 100;
  // The last field makes a control a tab stop. Only Info, Help and Abort have it, so Tab cycles
  // through these three. The "Save && &Quit" button is outside the cycle but can still be reached
  // by its mnemonic.
  t.controls = {
      {kText, ControlKind::Static, "Text", 5, 5, 100, 10, false},
      {kInfo, ControlKind::PushButton, "&Info", 5, 80, 40, 14, true},
      {kHelp, ControlKind::PushButton, "&Help", 50, 80, 40, 14, true},
      {kAbort, ControlKind::DefPushButton, "A&bort", 95, 80, 40, 14, true},
      {kQuiet, ControlKind::PushButton, "Quiet", 140, 80, 40, 14, false},
      {kEscaped, ControlKind::PushButton, "Save && &Quit", 5, 60, 60, 14, false},
  };
  return t;
}

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new backend comes first, so that the script setting and the dialog below belong to it and
    // no windows, timers or queued messages carry over from another test.
    SetBackend(headless::Make());
    headless::ActiveScript().statusLine = false;
    heard.clear();
    closeAnswer = 0;
    initAnswer = 1;
    dialog = CreateDialogParam(ThreeButtons(), 0, RecordingDialogProc);
    ASSERT_TRUE(IsWindow(dialog));
    // Drops what the dialog heard while it was being made, WM_INITDIALOG among it, so that tests
    // see only their own messages.
    heard.clear();
  }
  void TearDown() override { SetBackend(headless::Make()); }

  // The cast is to a reference, so a backend that is not a WindowManager throws std::bad_cast
  // instead of yielding a null pointer.
  WindowManager& Manager() { return dynamic_cast<WindowManager&>(Active()); }
  Hwnd Item(int id) { return GetDlgItem(dialog, id); }
  // The ids of the WM_COMMAND messages this dialog heard, in order. What controls or other dialogs
  // heard is left out.
  std::vector<WParam> Commands() const {
    std::vector<WParam> ids;
    for (const Heard& h : heard) {
      if (h.hwnd == dialog && h.msg == WM_COMMAND) ids.push_back(h.wp);
    }
    return ids;
  }
  // A key through the dialog's keyboard handling; whether it took it.
  bool Key(unsigned message, unsigned vk, LParam flags = 0) {
    // The key is addressed to the focused window, or to the dialog if nothing has the focus. It
    // goes straight to IsDialogMessage without passing through the queue.
    Msg msg{GetFocus() ? GetFocus() : dialog, message, vk, flags};
    return Active().IsDialogMessage(dialog, msg);
  }

  Hwnd dialog = 0;
};

TEST_F(WindowManagerTest, InitDialogAskingForItFocusesTheFirstTabStop) {
  // The text control comes first in the template but is no tab stop, so the focus goes to Info.
  EXPECT_EQ(GetFocus(), Item(kInfo));
  // With an answer of 0 the manager leaves the focus alone. The new dialog's procedure sets none,
  // so the focus stays in the first dialog.
  initAnswer = 0;
  const Hwnd second = CreateDialogParam(ThreeButtons(), 0, RecordingDialogProc);
  EXPECT_EQ(GetFocus(), Item(kInfo)) << "a dialog that sets its own focus keeps it";
  DestroyWindow(second);
}

// One key press and its outcome. The field taken is what IsDialogMessage returns: false means the
// dialog keyboard handling leaves the key for the focused control.
struct DialogKeyCase {
  const char* name;
  int focus;           // control id; 0: the dialog itself
  int disable;         // a control disabled first, or 0
  unsigned message;
  unsigned key;
  LParam flags;
  bool taken;
  int focusAfter;      // control id; 0: the dialog itself
  int command;         // the command the dialog hears, or 0
};

TEST_F(WindowManagerTest, DialogKeys) {
  // A key can be taken and still do nothing: Enter with a disabled default button sends no
  // command, and Alt with an unknown letter is swallowed while the plain letter is passed on. A
  // mnemonic both moves the focus and sends the command. Space is left to the button for press and
  // release alike, because the button clicks on the release.
  const DialogKeyCase cases[] = {
      {"Tab", kInfo, 0, WM_KEYDOWN, VK_TAB, 0, true, kHelp, 0},
      {"Tab wraps", kAbort, 0, WM_KEYDOWN, VK_TAB, 0, true, kInfo, 0},
      {"Shift+Tab", kHelp, 0, WM_KEYDOWN, VK_TAB, KF_SHIFTDOWN, true, kInfo, 0},
      {"Shift+Tab wraps", kInfo, 0, WM_KEYDOWN, VK_TAB, KF_SHIFTDOWN, true, kAbort, 0},
      {"Tab from outside the stops", 0, 0, WM_KEYDOWN, VK_TAB, 0, true, kInfo, 0},
      {"Shift+Tab from outside the stops", 0, 0, WM_KEYDOWN, VK_TAB, KF_SHIFTDOWN, true, kAbort, 0},
      {"Tab skips a disabled stop", kInfo, kHelp, WM_KEYDOWN, VK_TAB, 0, true, kAbort, 0},
      {"Enter on a button", kHelp, 0, WM_KEYDOWN, VK_RETURN, 0, true, kHelp, kHelp},
      {"Enter elsewhere: the default button", 0, 0, WM_KEYDOWN, VK_RETURN, 0, true, 0, kAbort},
      {"Enter on a disabled default", 0, kAbort, WM_KEYDOWN, VK_RETURN, 0, true, 0, 0},
      {"Escape", kHelp, 0, WM_KEYDOWN, VK_ESCAPE, 0, true, kHelp, IDCANCEL},
      {"a mnemonic", kInfo, 0, WM_KEYDOWN, 'H', 0, true, kHelp, kHelp},
      {"a mnemonic inside the label", kInfo, 0, WM_KEYDOWN, 'B', 0, true, kAbort, kAbort},
      {"Alt and a mnemonic", kAbort, 0, WM_SYSKEYDOWN, 'I', KF_ALTDOWN, true, kInfo, kInfo},
      {"a mnemonic after a doubled ampersand", kInfo, 0, WM_KEYDOWN, 'Q', 0, true, kEscaped, kEscaped},
      {"a letter no label has", kInfo, 0, WM_KEYDOWN, 'Z', 0, false, kInfo, 0},
      {"Alt and a letter no label has", kInfo, 0, WM_SYSKEYDOWN, 'Z', KF_ALTDOWN, true, kInfo, 0},
      {"a disabled button's mnemonic", kInfo, kHelp, WM_KEYDOWN, 'H', 0, false, kInfo, 0},
      {"an arrow", kInfo, 0, WM_KEYDOWN, VK_DOWN, 0, true, kInfo, 0},
      {"Space is the button's", kInfo, 0, WM_KEYDOWN, VK_SPACE, 0, false, kInfo, 0},
      {"a key's release", kInfo, 0, WM_KEYUP, 'H', 0, true, kInfo, 0},
      {"Space's release is the button's", kInfo, 0, WM_KEYUP, VK_SPACE, 0, false, kInfo, 0},
  };
  for (const DialogKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one dialog, so a control disabled by an earlier case has to be enabled
    // again. Only these three ids are ever disabled.
    for (int id : {kInfo, kHelp, kAbort}) EnableWindow(Item(id), true);
    if (c.disable) EnableWindow(Item(c.disable), false);
    SetFocus(c.focus ? Item(c.focus) : dialog);
    // Cleared after enabling and focusing, so the log holds only what the key itself caused.
    heard.clear();
    EXPECT_EQ(Key(c.message, c.key, c.flags), c.taken);
    EXPECT_EQ(GetFocus(), c.focusAfter ? Item(c.focusAfter) : dialog);
    const std::vector<WParam> expected =
        c.command ? std::vector<WParam>{static_cast<WParam>(c.command)} : std::vector<WParam>{};
    // Comparing the whole list also catches a command that is sent twice, not just one that is
    // missing.
    EXPECT_EQ(Commands(), expected);
  }
}

TEST_F(WindowManagerTest, KeysOfAnotherWindowAreNotTheDialogs) {
  const Hwnd other = CreateDialogParam(ThreeButtons(), 0, RecordingDialogProc);
  heard.clear();
  // The message is addressed to a button of the other dialog. Enter would click it there, but the
  // first dialog must refuse the message and send nothing.
  Msg msg{GetDlgItem(other, kHelp), WM_KEYDOWN, VK_RETURN, 0};
  EXPECT_FALSE(Active().IsDialogMessage(dialog, msg));
  EXPECT_TRUE(heard.empty());
  // Nor is a window that is no dialog one.
  Msg toFrame{dialog, WM_KEYDOWN, VK_ESCAPE, 0};
  EXPECT_FALSE(Active().IsDialogMessage(Item(kHelp), toFrame));
  DestroyWindow(other);
}

TEST_F(WindowManagerTest, ACloseNobodyTookIsCancel) {
  // The recording procedure answers 0, so the manager turns the close into a WM_COMMAND with
  // IDCANCEL. A nonzero answer suppresses that.
  SendMessage(dialog, WM_CLOSE, 0, 0);
  EXPECT_EQ(Commands(), std::vector<WParam>{IDCANCEL});
  heard.clear();
  closeAnswer = 1;
  SendMessage(dialog, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Commands().empty()) << "the dialog handled its close itself";
}

TEST_F(WindowManagerTest, SpacePressesAButtonAndItsReleaseClicks) {
  const Hwnd help = Item(kHelp);
  // Sent directly to the button, so its own procedure is tested and not the dialog's key handling.
  // Key down only sets the pressed state; the command follows on key up.
  SendMessage(help, WM_KEYDOWN, VK_SPACE, 0);
  EXPECT_TRUE(headless::IsPressed(help));
  EXPECT_TRUE(Commands().empty());
  SendMessage(help, WM_KEYUP, VK_SPACE, 0);
  EXPECT_FALSE(headless::IsPressed(help));
  EXPECT_EQ(Commands(), std::vector<WParam>{kHelp});

  heard.clear();
  EnableWindow(help, false);
  SendMessage(help, WM_KEYDOWN, VK_SPACE, 0);
  SendMessage(help, WM_KEYUP, VK_SPACE, 0);
  EXPECT_FALSE(headless::IsPressed(help));
  EXPECT_TRUE(Commands().empty()) << "a disabled button does not click";
}

TEST_F(WindowManagerTest, TheDefaultButtonIsTheFocusedOneInADialog) {
  EXPECT_TRUE(Active().IsDefaultButton(Item(kInfo))) << "the focused push button";
  EXPECT_FALSE(Active().IsDefaultButton(Item(kAbort)));
  // With the dialog itself focused, no push button claims the default, so the button style
  // decides. The style changes below therefore move the default from Abort to Help without any
  // change of focus.
  SetFocus(dialog);
  EXPECT_TRUE(Active().IsDefaultButton(Item(kAbort))) << "no button focused: the template's default";
  SendMessage(Item(kAbort), BM_SETSTYLE, BS_PUSHBUTTON, 1);
  SendMessage(Item(kHelp), BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
  EXPECT_FALSE(Active().IsDefaultButton(Item(kAbort)));
  EXPECT_TRUE(Active().IsDefaultButton(Item(kHelp)));
}

TEST_F(WindowManagerTest, FocusTellsBothWindowsAndRefusesWhatIsGone) {
  const Hwnd info = Item(kInfo), help = Item(kHelp);
  // Both buttons record from here on, replacing their own procedures, because the dialog's log
  // alone would not show focus messages sent to its controls.
  Active().SetWindowProc(info, RecordingControlProc);
  Active().SetWindowProc(help, RecordingControlProc);
  heard.clear();
  // SetFocus returns the window that had the focus before. The loser hears WM_KILLFOCUS first,
  // with the gaining window in wParam; then the gainer hears WM_SETFOCUS with the losing one.
  EXPECT_EQ(SetFocus(help), info);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].hwnd, info);
  EXPECT_EQ(heard[0].msg, unsigned{WM_KILLFOCUS});
  EXPECT_EQ(heard[0].wp, help);
  EXPECT_EQ(heard[1].hwnd, help);
  EXPECT_EQ(heard[1].msg, unsigned{WM_SETFOCUS});
  EXPECT_EQ(heard[1].wp, info);
  heard.clear();
  SetFocus(help);
  EXPECT_TRUE(heard.empty()) << "the focus it has already";
  // A handle that names no window must leave the focus where it was, not clear it.
  SetFocus(9999);
  EXPECT_EQ(GetFocus(), help) << "no such window";
}

TEST_F(WindowManagerTest, AWindowHearsOfItsEndBeforeItsChildren) {
  const Hwnd help = Item(kHelp);
  // Only Help gets a recording procedure. The other controls log nothing, so the list below has
  // two entries although the dialog has six controls.
  Active().SetWindowProc(help, RecordingControlProc);
  heard.clear();
  ASSERT_TRUE(DestroyWindow(dialog));
  std::vector<Hwnd> destroyed;
  for (const Heard& h : heard) {
    if (h.msg == WM_DESTROY) destroyed.push_back(h.hwnd);
  }
  // The dialog comes first, so its procedure can still reach its children while it handles
  // WM_DESTROY.
  EXPECT_EQ(destroyed, (std::vector<Hwnd>{dialog, help}));
  EXPECT_FALSE(IsWindow(help));
  // The focus was on Info, which went with the dialog, so no window holds it now.
  EXPECT_EQ(GetFocus(), 0u);
}

TEST_F(WindowManagerTest, AModalDialogHoldsItsOwnerAndGivesTheFocusBack) {
  SetFocus(Item(kHelp));
  bool ownerTookInput = true;
  Hwnd focusWhileModal = 0;
  // The hook runs while DialogBoxParam has not yet returned, the only time the owner is held. What
  // it sees is kept in locals, since that state is undone by the time of the checks below.
  headless::ActiveScript().whileModal = [&](Hwnd modal) {
    // The question is about a button inside the owner, so the hold has to cover the owner's
    // children as well as the owner.
    ownerTookInput = Manager().AcceptsInput(Item(kHelp));
    focusWhileModal = GetFocus();
    EXPECT_EQ(GetParent(focusWhileModal), modal);
  };
  DialogBoxParam(ThreeButtons(), dialog, RecordingDialogProc);
  EXPECT_FALSE(ownerTookInput);
  EXPECT_NE(focusWhileModal, Item(kHelp));
  // The focus returns to the exact control that had it, not merely to the owner dialog or its
  // first tab stop.
  EXPECT_EQ(GetFocus(), Item(kHelp));
  EXPECT_TRUE(Manager().AcceptsInput(Item(kHelp)));
}

TEST_F(WindowManagerTest, QuitComesAfterEverythingPosted) {
  PostMessage(dialog, WM_COMMAND, 1, 0);
  // Posted between two commands but delivered after both, so work already queued or still being
  // posted is not lost. The exit code 7 arrives in wParam.
  PostQuitMessage(7);
  PostMessage(dialog, WM_COMMAND, 2, 0);
  std::vector<std::pair<unsigned, WParam>> got;
  Msg msg;
  while (Active().PeekMessage(msg)) got.emplace_back(msg.message, msg.wParam);
  const std::vector<std::pair<unsigned, WParam>> expected = {
      {WM_COMMAND, 1}, {WM_COMMAND, 2}, {WM_QUIT, 7}};
  EXPECT_EQ(got, expected);
}

TEST_F(WindowManagerTest, TicksThatWaitMergeAndTimersEndWithTheirWindow) {
  EXPECT_FALSE(SetTimer(dialog, 1, 0)) << "no period";
  EXPECT_FALSE(SetTimer(9999, 1, 1000)) << "no window";
  // The period is a minute so that the timer does not come due by itself during the test. The
  // ticks are made by calling Tick.
  ASSERT_TRUE(SetTimer(dialog, 1, 60000));
  ASSERT_EQ(Manager().Timers().size(), 1u);
  // The manager's own key for the timer, not the id 1 given to SetTimer. It is kept in a local
  // because the list is empty once the window is gone.
  const uintptr_t key = Manager().Timers()[0].key;
  ASSERT_NE(Manager().Tick(key), nullptr);
  // The second tick comes while the first still waits in the queue, so it adds no second WM_TIMER.
  // A slow reader gets one message and not a backlog.
  ASSERT_NE(Manager().Tick(key), nullptr);
  int ticks = 0;
  Msg msg;
  while (Manager().Pop(msg)) ticks += msg.message == WM_TIMER && msg.wParam == 1;
  EXPECT_EQ(ticks, 1);
  DestroyWindow(dialog);
  EXPECT_TRUE(Manager().Timers().empty());
  // A tick that comes late, after the window's end, finds no timer and gets null.
  EXPECT_EQ(Manager().Tick(key), nullptr);
}

// A window's data is its own: each keeps what was set on it, and it goes
// with the window.
TEST_F(WindowManagerTest, WindowDataIsKeptPerWindowAndGoesWithIt) {
  int first = 1, second = 2, third = 3;
  const Hwnd other = CreateDialogParam(ThreeButtons(), 0, RecordingDialogProc);
  const Hwnd text = Item(kText);
  EXPECT_EQ(GetWindowData(dialog), nullptr) << "nothing until it is set";
  // SetWindowData returns the value it replaces, so the first call on a window gives null.
  EXPECT_EQ(SetWindowData(dialog, &first), nullptr);
  EXPECT_EQ(SetWindowData(other, &second), nullptr);
  EXPECT_EQ(SetWindowData(text, &third), nullptr);
  EXPECT_EQ(GetWindowData(dialog), &first);
  EXPECT_EQ(GetWindowData(other), &second);
  EXPECT_EQ(GetWindowData(text), &third) << "a control has its own";
  // Both dialogs have a control with this id, so the data must belong to the window handle and not
  // to the control id.
  EXPECT_EQ(GetWindowData(GetDlgItem(other, kText)), nullptr) << "the same control of another dialog";
  EXPECT_EQ(SetWindowData(dialog, &third), &first) << "the old value comes back";
  EXPECT_EQ(GetWindowData(dialog), &third);

  ASSERT_TRUE(DestroyWindow(dialog));
  EXPECT_EQ(GetWindowData(dialog), nullptr);
  EXPECT_EQ(GetWindowData(text), nullptr) << "the children's go with them";
  EXPECT_EQ(SetWindowData(dialog, &first), nullptr);
  EXPECT_EQ(GetWindowData(dialog), nullptr) << "a window that is gone keeps nothing";
  EXPECT_EQ(GetWindowData(other), &second) << "another window keeps its own";
  DestroyWindow(other);
}

// What each message found on its window, for a procedure that hangs its
// creator's parameter on the window as it is made.
struct Found {
  unsigned msg;
  void* data;
};
std::vector<Found> found;
LResult HangingProc(Hwnd w, unsigned msg, WParam, LParam lp) {
  // The parameter is stored before the entry is recorded, so the first entry in found already
  // shows the pointer.
  if (msg == WM_INITDIALOG || msg == WM_CREATE) SetWindowData(w, reinterpret_cast<void*>(lp));
  found.push_back({msg, GetWindowData(w)});
  // Only the modal call passes an owner, so GetParent tells it from the modeless ones, which must
  // stay open. The 5 given here is what DialogBoxParam returns.
  if (msg == WM_INITDIALOG && GetParent(w) != 0) EndDialog(w, 5);
  return msg == WM_INITDIALOG ? 1 : 0;
}

TEST_F(WindowManagerTest, TheCreatorsParameterReachesTheProcedureAndStaysWithTheWindow) {
  int modeless = 0, modal = 0, frame = 0, child = 0;
  found.clear();
  const Hwnd made = CreateDialogParam(ThreeButtons(), 0, HangingProc, reinterpret_cast<LParam>(&modeless));
  ASSERT_TRUE(IsWindow(made));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].msg, static_cast<unsigned>(WM_INITDIALOG));
  EXPECT_EQ(found[0].data, &modeless);
  EXPECT_EQ(GetWindowData(made), &modeless);
  found.clear();
  SendMessage(made, WM_COMMAND, kInfo, 0);
  DestroyWindow(made);
  // Exactly two messages reach the procedure after the clear: the command sent above and
  // WM_DESTROY. The data must therefore outlive the start of the window's destruction.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].data, &modeless) << "later messages find it";
  EXPECT_EQ(found[1].msg, static_cast<unsigned>(WM_DESTROY));
  EXPECT_EQ(found[1].data, &modeless) << "the window's end still finds it";

  found.clear();
  EXPECT_EQ(DialogBoxParam(ThreeButtons(), dialog, HangingProc, reinterpret_cast<LParam>(&modal)), 5);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].msg, static_cast<unsigned>(WM_INITDIALOG));
  EXPECT_EQ(found[0].data, &modal);

  // Without one the parameter is 0.
  found.clear();
  const Hwnd plain = CreateDialogParam(ThreeButtons(), 0, HangingProc);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].data, nullptr);
  DestroyWindow(plain);

  // Class windows have theirs with WM_CREATE.
  found.clear();
  ASSERT_TRUE(Active().RegisterClass({"Hanging", HangingProc, {}}));
  const Hwnd top = Active().CreateWindow("Hanging", "Hanging", WS_CAPTION, 0, 0, 100, 100, 0, 0,
                                         reinterpret_cast<LParam>(&frame));
  ASSERT_TRUE(IsWindow(top));
  const Hwnd pane = Active().CreateWindow("Hanging", "", WS_CHILD, 0, 0, 10, 10, top, 7,
                                          reinterpret_cast<LParam>(&child));
  ASSERT_TRUE(IsWindow(pane));
  EXPECT_EQ(GetWindowData(top), &frame);
  EXPECT_EQ(GetWindowData(pane), &child);
  ASSERT_FALSE(found.empty());
  // The frame is made before its child, so its WM_CREATE is the first entry, with the frame's own
  // parameter.
  EXPECT_EQ(found[0].msg, static_cast<unsigned>(WM_CREATE));
  EXPECT_EQ(found[0].data, &frame);
  DestroyWindow(top);
}

// What a backend reads to lay a message box out.
struct BoxLayout : WindowManager {
  using WindowManager::BoxButton;
  using WindowManager::BoxButtons;
  using WindowManager::BoxDefaultButton;
};

// A box's default button is its first unless MB_DEFBUTTON2 names the
// second (and there is one).
TEST(WindowManagerBox, DefaultButtonIsTheFirstOrTheSecondAsAsked) {
  const struct {
    unsigned flags;
    std::vector<int> ids;
    size_t defaultButton;
  } cases[] = {
      {MB_YESNO, {IDYES, IDNO}, 0},
      {MB_YESNO | MB_DEFBUTTON2 | MB_ICONEXCLAMATION, {IDYES, IDNO}, 1},
      {MB_RETRYCANCEL | MB_DEFBUTTON2, {IDRETRY, IDCANCEL}, 1},
      {MB_OK | MB_DEFBUTTON2, {IDOK}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<int> ids;
    for (const BoxLayout::BoxButton& b : BoxLayout::BoxButtons(c.flags)) ids.push_back(b.id);
    // The ids are compared in order, because the default button is given as an index into this
    // list.
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(BoxLayout::BoxDefaultButton(c.flags), c.defaultButton);
  }
}

TEST(WindowManagerMnemonic, IsTheLetterAfterASingleAmpersand) {
  // A doubled ampersand stands for a literal one and is skipped as a pair, so "Save && &Quit"
  // gives 'Q' and "&&" gives 0. The letter comes back in upper case, as in "A&bort". An ampersand
  // at the end has no letter after it and gives 0.
  const std::pair<const char*, char> cases[] = {
      {"&Save", 'S'}, {"A&bort", 'B'}, {"Save && &Quit", 'Q'}, {"&&", 0}, {"None", 0}, {"End&", 0}, {"&1st", '1'},
  };
  for (const auto& [label, letter] : cases) EXPECT_EQ(WindowManager::Mnemonic(label), letter) << label;
}

}  // namespace
