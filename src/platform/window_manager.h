// The window manager both backends share: the handle table, the message
// queue, timers, focus and tab order, the dialog keys, the default close,
// the built-in procedures of the standard controls and of message boxes.
//
// A backend derives from it and supplies only what is really its own: the
// screen backend its widgets, drawing and native events; the headless one
// its scripted input and its lines on standard error. So the dialog manager
// the tests drive headless is the one users get on a screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/window.h"

namespace win {

enum class WindowKind { Dialog, Frame, Child, Static, Button, Panel, Icon };

// The backend's own part of a window (its widgets); dropped with the window.
struct NativeWindow {
  virtual ~NativeWindow() = default;
};

struct ManagedWindow {
  WindowKind kind = WindowKind::Static;
  Hwnd parent = 0;  // children: the parent; top-level windows: the owner
  Hwnd top = 0;     // the top-level window that holds it (itself for one)
  int id = 0;
  unsigned style = 0;
  std::string text;
  WndProc proc = nullptr;
  void* data = nullptr;       // the procedure's own, SetWindowData
  bool enabled = true;
  bool tabStop = false;
  bool defaultStyle = false;  // a default push button
  bool pressed = false;
  Align align = Align::Left;
  int icon = 0;
  Hfont font = 0;             // 0: the dialog's font, else the system font
  Color background{192, 192, 192};
  Rect rect;                  // in the parent's client coordinates
  std::vector<Hwnd> children;
  // Dialogs.
  bool isDialog = false;
  bool ended = false;
  intptr_t result = 0;
  std::vector<int> boxButtons;  // message boxes: the answers it has buttons for
  // Top-level windows: input is refused while a modal window they own is up.
  int modalDepth = 0;
  Hwnd lastFocus = 0;         // where the focus goes when it is active again
  // Class windows with scroll bars.
  int scrollMin[2] = {0, 0}, scrollMax[2] = {0, 0}, scrollPos[2] = {0, 0};
  std::unique_ptr<NativeWindow> native;
};

class WindowManager : public Backend {
 public:
  using Clock = std::chrono::steady_clock;

  struct Timer {
    Hwnd hwnd = 0;
    unsigned id = 0;
    unsigned period = 1000;
    Clock::time_point due;
    uintptr_t key = 0;
  };

  WindowManager() = default;
  ~WindowManager() override = default;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // ----- Backend operations the manager answers ------------------------------
  Hwnd CreateDialogParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) override;
  intptr_t DialogBoxParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) override;
  bool EndDialog(Hwnd dlg, intptr_t result) override;
  Hwnd GetDlgItem(Hwnd dlg, int id) override;

  bool RegisterClass(const WindowClass& c) override;
  Hwnd CreateWindow(const std::string& className, const std::string& title, unsigned style, int x, int y, int w,
                    int h, Hwnd parent, int id, LParam param) override;
  bool DestroyWindow(Hwnd h) override;
  bool IsWindow(Hwnd h) override { return h != 0 && windows_.count(h) != 0; }
  bool ShowWindow(Hwnd h) override;
  bool MoveWindow(Hwnd h, int x, int y, int width, int height) override;
  Rect GetClientRect(Hwnd h) override;
  bool SetWindowText(Hwnd h, const std::string& text) override;
  std::string GetWindowText(Hwnd h) override;
  bool EnableWindow(Hwnd h, bool enable) override;
  bool IsWindowEnabled(Hwnd h) override;
  Hwnd SetFocus(Hwnd h) override;
  Hwnd GetFocus() override { return focus_; }
  WndProc SetWindowProc(Hwnd h, WndProc proc) override;
  WndProc GetWindowProc(Hwnd h) override;
  void* SetWindowData(Hwnd h, void* data) override;
  void* GetWindowData(Hwnd h) override;
  int GetDlgCtrlID(Hwnd h) override;
  Hwnd GetParent(Hwnd h) override;

  LResult SendMessage(Hwnd h, unsigned msg, WParam wp, LParam lp) override;
  bool PostMessage(Hwnd h, unsigned msg, WParam wp, LParam lp) override;
  void PostQuitMessage(int code) override;
  bool IsDialogMessage(Hwnd dlg, Msg& msg) override;
  LResult DispatchMessage(const Msg& msg) override;
  bool SetTimer(Hwnd h, unsigned id, unsigned ms) override;
  bool KillTimer(Hwnd h, unsigned id) override;

  void SetWindowFont(Hwnd h, Hfont f, bool redraw) override;
  bool InvalidateRect(Hwnd h, const Rect* r) override;
  // Contents move by redrawing them where they now belong.
  bool ScrollWindow(Hwnd h, int, int) override { return InvalidateRect(h, nullptr); }
  bool SetScrollRange(Hwnd h, ScrollBar bar, int min, int max, bool redraw) override;
  int SetScrollPos(Hwnd h, ScrollBar bar, int pos, bool redraw) override;
  int GetScrollPos(Hwnd h, ScrollBar bar) override;
  void GetScrollRange(Hwnd h, ScrollBar bar, int& min, int& max) override;
  bool IsDefaultButton(Hwnd h) override;

  // ----- For the backends ----------------------------------------------------
  ManagedWindow* Find(Hwnd h) {
    auto it = windows_.find(h);
    return it == windows_.end() ? nullptr : &it->second;
  }
  const std::map<Hwnd, ManagedWindow>& Windows() const { return windows_; }
  const std::vector<Timer>& Timers() const { return timers_; }
  Hwnd TopOf(Hwnd h) {
    ManagedWindow* w = Find(h);
    return w ? w->top : 0;
  }
  // Whether the window takes clicks and keys: enabled, and its top-level
  // window enabled and not behind a modal one.
  bool AcceptsInput(Hwnd h);
  // A top-level window that becomes active gives the focus back to the
  // control that last had it (a frame hears WM_SETFOCUS and hands it on).
  void Activate(Hwnd top);
  // A dialog shows the focused push button as its default one; elsewhere
  // the default style decides.
  bool ShowsDefault(Hwnd h);
  void SetPressed(Hwnd h, bool pressed);
  void SetDefaultStyle(Hwnd h, bool isDefault, bool redraw);
  void GetScrollState(Hwnd owner, ScrollBar bar, int& min, int& max, int& pos);
  // A click on a window's close box.
  void CloseBox(Hwnd h);
  // The message a click on a scroll bar asks for.
  void PostScroll(Hwnd owner, ScrollBar bar, unsigned code, int pos);
  // A click in a class window brings its top-level window forward.
  void ChildClicked(Hwnd h);
  // A key from the display, for the top-level window it was typed into.
  void KeyFromDisplay(Hwnd top, bool down, unsigned vk, bool alt, bool shift);
  // A timer's time has come: its message is queued unless one still waits
  // (ticks that fall due while nobody looks merge into one). Returns the
  // timer, now due again later, or nullptr when it is gone.
  const Timer* Tick(uintptr_t key);
  // Takes the next message: the queue first, then a pending quit.
  bool Pop(Msg& msg);
  bool HasPending() const { return !queue_.empty() || quitPending_; }

  // The first character after a single '&' in a label, upper-cased; 0 when
  // there is none.
  static char Mnemonic(const std::string& text);
  // The manager whose SendMessage is running, for the built-in procedures.
  static WindowManager* Calling() { return calling_; }

 protected:
  // ----- What a backend supplies ---------------------------------------------
  // Native parts of new windows, made once the record holds the window's
  // place (a dialog's in dialog units, which its native part may convert).
  virtual void NativeDialog(Hwnd /*dlg*/, const DialogTemplate& /*t*/) {}
  virtual Rect DialogUnitsToPixels(Hwnd /*dlg*/, const Rect& du) { return du; }
  virtual void NativeControl(Hwnd /*h*/) {}
  virtual void NativeChild(Hwnd /*h*/) {}
  virtual void NativeFrame(Hwnd /*h*/) {}
  // After WM_GETMINMAXINFO: the frame's size limits; returns its client size.
  virtual Size NativeFrameLimits(Hwnd h, const MinMaxInfo& limits);
  // A frame's size and place when its creator lets the platform choose.
  virtual void DefaultFrameSize(int& width, int& height);
  virtual void DefaultFramePlace(int& x, int& y);
  // A new top-level window is ready to be seen.
  virtual void NativeShowNew(Hwnd /*h*/) {}
  virtual void NativeShow(Hwnd /*h*/) {}
  // A top-level window asked to move; the backend tells WM_SIZE when its
  // size changed.
  virtual void NativeMoveTop(Hwnd h, int x, int y, int width, int height);
  // A control or class window has its new rect; the backend places it.
  virtual void NativeMoved(Hwnd /*h*/) {}
  virtual void NativeTitle(Hwnd /*h*/) {}
  // The window and its children have left the table; `native` is its part.
  virtual void NativeDestroyed(Hwnd /*h*/, bool /*isTop*/, std::unique_ptr<NativeWindow> /*native*/) {}
  // A window is about to leave the table (each of a destroyed tree).
  virtual void Forget(Hwnd /*h*/) {}
  virtual Size ClientSize(Hwnd h);
  virtual void Invalidate(Hwnd /*h*/) {}
  virtual void ScrollRangeSet(Hwnd /*h*/, ScrollBar /*bar*/, bool /*redraw*/) {}
  virtual void ScrollPosSet(Hwnd /*h*/, ScrollBar /*bar*/, bool /*redraw*/) {}
  virtual void TimerStarted(const Timer& /*t*/) {}
  virtual void TimerStopped(const Timer& /*t*/) {}
  // Something that shows has changed.
  virtual void Changed() {}
  // Runs a modal dialog until it ends; the default is the message loop a
  // user answers.
  virtual intptr_t RunModal(Hwnd dlg);
  // Waits a while for the display when nothing is queued (modal loops).
  virtual void Idle() {}

 public:
  // The standard looks, painted by the built-in procedures.
  virtual void PaintStandard(Hwnd /*h*/) {}

 protected:
  // ----- Building blocks -----------------------------------------------------
  Hwnd NewWindow(WindowKind kind);
  // A control of a dialog or a frame.
  Hwnd AddControl(Hwnd parent, WindowKind kind, int id, const std::string& text, const Rect& r);
  Hwnd MakeDialog(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init);
  // A message box's dialog, for a backend to lay out: its buttons (the
  // answers of `flags`, the first the default one unless MB_DEFBUTTON2
  // makes it the second) come first, then the text, then the icon when the
  // flags ask for one.
  struct BoxButton {
    int id;
    const char* label;
  };
  static std::vector<BoxButton> BoxButtons(unsigned flags);
  // The index among BoxButtons(flags) of the default button.
  static size_t BoxDefaultButton(unsigned flags);
  Hwnd NewBox(Hwnd ownerTop, const std::string& caption);
  // Shows a modal window that `make` builds, owned by `owner`'s top-level
  // window; the focus comes back where it was.
  template <class Make>
  intptr_t Modal(Hwnd owner, Make make) {
    const Hwnd oldFocus = focus_;
    const Hwnd ownerTop = TopOf(owner);
    BeginModal(ownerTop);
    const Hwnd dlg = make(ownerTop);
    const intptr_t result = RunModal(dlg);
    EndModal(ownerTop);
    if (IsWindow(dlg)) DestroyWindow(dlg);
    if (IsWindow(oldFocus)) SetFocus(oldFocus);
    return result;
  }
  void BeginModal(Hwnd ownerTop);
  void EndModal(Hwnd ownerTop);

 private:
  Hwnd MakeButton(const std::string& text, unsigned style, int x, int y, int width, int height, Hwnd parent, int id);
  Hwnd MakeChild(const WindowClass& cls, unsigned style, int x, int y, int width, int height, Hwnd parent, int id,
                 LParam param);
  Hwnd MakeFrame(const WindowClass& cls, const std::string& title, unsigned style, int x, int y, int width,
                 int height, Hwnd owner, LParam param);
  // Removes a window and its children from the table, telling each;
  // returns the window's own native part.
  std::unique_ptr<NativeWindow> Erase(Hwnd h);
  void MoveTabFocus(Hwnd dlg, bool backwards);
  Hwnd EnterTarget(Hwnd dlg);
  void RedrawButtonsOf(Hwnd h);
  void FocusFirstTabStop(Hwnd dlg);

  static inline WindowManager* calling_ = nullptr;

  std::map<Hwnd, ManagedWindow> windows_;
  std::map<std::string, WindowClass> classes_;
  std::deque<Msg> queue_;
  bool quitPending_ = false;
  int quitCode_ = 0;
  std::vector<Timer> timers_;
  uintptr_t timerKeys_ = 0;
  Hwnd next_ = 1;
  Hwnd focus_ = 0;
  // The bytes counter asks for its item after every block copied: the last
  // answer, still that dialog's item of that id, spares the search.
  Hwnd lastDlg_ = 0, lastItem_ = 0;
  int lastId_ = 0;
};

// The built-in procedures of the standard controls and of message boxes.
LResult StaticProc(Hwnd w, unsigned msg, WParam wp, LParam lp);
LResult ButtonProc(Hwnd w, unsigned msg, WParam wp, LParam lp);
LResult BoxProc(Hwnd w, unsigned msg, WParam wp, LParam lp);

}  // namespace win
