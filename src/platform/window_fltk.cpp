// The screen backend: real windows on an X display through FLTK.
//
// The procedures above this layer were written for a message model in which
// nothing happens between two pumps, so FLTK is used only as a drawing and
// input library: its event handlers never call a procedure directly. A
// click, a key, a close box or a timer tick becomes a message in our own
// queue, and only PeekMessage, GetMessage and the nested loops of modal
// dialogs and message boxes take messages out of it. Painting is the one
// synchronous path: FLTK's draw() of a widget sends WM_PAINT to the
// window's procedure, which paints through MoveTo, LineTo, TextOut and the
// rest while that draw is in progress.
//
// Test hook (MIRROVEL_TEST_HOOKS builds only): MIRROVEL_SCREEN_DUMP=path
// makes the backend rewrite that file (atomically) whenever what it shows
// changes: every window, control, text, state, scroll bar and the texts last
// painted into class windows.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/window.h"

// Handed to posix_spawnp in OpenHelp, so the viewer starts with this process's own environment.
extern char** environ;

namespace win {

namespace {

using Clock = std::chrono::steady_clock;

class ScreenBackend;
// Set first thing in the constructor and cleared last in the destructor. FLTK calls widgets and
// timeouts on its own schedule, so their entry points test this pointer before they use the
// backend.
ScreenBackend* theScreen = nullptr;  // the one instance, for widgets and built-in procedures

constexpr Color kFace{192, 192, 192};
constexpr Color kShadow{128, 128, 128};
constexpr Color kWhite{255, 255, 255};
constexpr Color kBlack{0, 0, 0};
constexpr int kBarSize = 16;  // scroll bar thickness and arrow length
// Message box icons share Window::icon with resource numbers. Keeping them negative lets PaintIcon
// tell the two apart by sign: above zero is looked up with FindIcon, below zero is drawn by hand,
// and zero draws nothing.
constexpr int kBoxIconStop = -MB_ICONSTOP, kBoxIconQuestion = -MB_ICONQUESTION,
              kBoxIconExclamation = -MB_ICONEXCLAMATION, kBoxIconInformation = -MB_ICONINFORMATION;

Fl_Color ToFl(Color c) { return fl_rgb_color(c.r, c.g, c.b); }

// The kind settles which widget stands behind a handle: Dialog and Frame have a TopWindow, Child
// has a ChildGroup, and the other four share ControlWidget and the built-in procedures.
enum class Kind { Dialog, Frame, Child, Static, Button, Panel, Icon };

struct Font {
  Fl_Font face = FL_HELVETICA;
  int size = 10;
};

// One TextOut call, kept in client coordinates. BeginPaint empties the list and TextOut refills
// it, so the list matches the latest paint; Dump writes it out.
struct Painted {
  int x = 0, y = 0;
  std::string text;
};

// The whole state of one window, kept in windows_ under its handle. Widgets hold just the handle
// and look the record up each time. Sending a message can run a procedure that destroys the
// window, so a pointer to this record must be looked up again after a SendMessage before it is
// used.
struct Window {
  Kind kind = Kind::Static;
  Hwnd parent = 0;  // children: the parent; top-level windows: the owner
  // A window is top-level exactly when its top equals its own handle; the code tests w.top == h
  // for that throughout.
  Hwnd top = 0;     // the top-level window that holds it (itself for one)
  int id = 0;
  unsigned style = 0;
  std::string text;
  WndProc proc = nullptr;
  bool enabled = true;
  bool tabStop = false;
  bool defaultStyle = false;  // a default push button
  bool pressed = false;
  Align align = Align::Left;
  int icon = 0;
  Hfont font = 0;           // 0: the dialog's font, else the system font
  Color background = kFace;
  Rect rect;                // in the parent's client coordinates
  std::vector<Hwnd> children;
  // Dialogs.
  bool isDialog = false;
  // EndDialog only sets this flag and the result. The window lives on until RunModal sees the flag
  // and DialogBoxParam or MessageBox destroys it, so the procedure that called EndDialog can still
  // use its dialog.
  bool ended = false;
  intptr_t result = 0;
  Font dialogFont;
  unsigned boxFlags = 0;    // message boxes: the MB_ flags
  std::vector<int> boxButtons;
  // Top-level windows: input is refused while a modal window they own is up.
  int modalDepth = 0;
  Hwnd lastFocus = 0;       // where the focus goes when it is active again
  uint64_t draws = 0;
  // Class windows with scroll bars.
  int scrollMin[2] = {0, 0}, scrollMax[2] = {0, 0}, scrollPos[2] = {0, 0};
  std::vector<Painted> painted;
  // Widgets (owned by FLTK's tree; the top-level window owns the rest).
  Fl_Double_Window* window = nullptr;
  // For a top-level window this is the same object as window. For children window stays null, and
  // MakeButton and MakeChild test that to refuse anything but a top-level window as a parent.
  Fl_Widget* widget = nullptr;
  // Indexed by the ScrollBar value. An entry stays null unless the window was created with the
  // matching scroll style, so users must test it first.
  class BarWidget* bars[2] = {nullptr, nullptr};
  // Fl_RGB_Image does not copy the pixels it is given, so the IconImage it was built from has to
  // outlive it.
  std::unique_ptr<Fl_RGB_Image> iconImage;
};

LResult StaticProc(Hwnd w, unsigned msg, WParam wp, LParam lp);
LResult ButtonProc(Hwnd w, unsigned msg, WParam wp, LParam lp);
LResult BoxProc(Hwnd w, unsigned msg, WParam wp, LParam lp);

// ---------------------------------------------------------------------------
// Widgets. Each knows its handle only; everything else is in the ScreenBackend's
// table, so a widget whose window has been destroyed does nothing.

class TopWindow final : public Fl_Double_Window {
 public:
  TopWindow(Hwnd hwnd, int w, int h) : Fl_Double_Window(w, h), hwnd_(hwnd) {
    // An FLTK group makes itself the current group when constructed, and widgets made after that
    // join it by themselves. Ending it at once leaves the backend to insert children where it
    // wants them.
    end();
    box(FL_FLAT_BOX);
  }
  Hwnd hwnd() const { return hwnd_; }
  void draw() override;
  void resize(int x, int y, int w, int h) override;
  int handle(int event) override;
  // draw_children() is protected in Fl_Group; this opens it to DrawTop, which has to paint the
  // background and the window's own contents before the children.
  void DrawChildren() { draw_children(); }

 private:
  Hwnd hwnd_;
};

class ControlWidget final : public Fl_Widget {
 public:
  ControlWidget(Hwnd hwnd, int x, int y, int w, int h) : Fl_Widget(x, y, w, h), hwnd_(hwnd) {
    // Keeps FLTK from giving the widget its own keyboard focus. Which control has the focus is
    // decided by focus_ in the backend alone.
    clear_visible_focus();
  }
  void draw() override;
  int handle(int event) override;

 private:
  Hwnd hwnd_;
  // True from a left press on this button until its release. ButtonMouse takes it by reference, so
  // a drag or release that did not begin with an accepted press changes nothing.
  bool tracking_ = false;
};

class ChildGroup final : public Fl_Group {
 public:
  ChildGroup(Hwnd hwnd, int x, int y, int w, int h) : Fl_Group(x, y, w, h), hwnd_(hwnd) {
    end();
    clear_visible_focus();
    // With no resizable child, FLTK moves the group's children along with it but does not stretch
    // them. Relayout works out the scroll bars' sizes itself, and FLTK's scaling would fight it.
    resizable(nullptr);
  }
  void draw() override;
  int handle(int event) override;
  void DrawChildren() { draw_children(); }

 private:
  Hwnd hwnd_;
};

// A scroll bar of the old kind: two arrows, a trough and a square thumb. It
// never moves itself; it asks its window with WM_VSCROLL or WM_HSCROLL and
// shows the position the window's procedure then sets.
class BarWidget final : public Fl_Widget {
 public:
  BarWidget(Hwnd owner, ScrollBar bar, int x, int y, int w, int h)
      : Fl_Widget(x, y, w, h), owner_(owner), bar_(bar) {
    clear_visible_focus();
  }
  // A repeat may still be pending when the window goes while an arrow is held; it would run with a
  // pointer to a deleted bar.
  ~BarWidget() override { Fl::remove_timeout(Repeat, this); }
  void draw() override;
  int handle(int event) override;

 private:
  enum Part { NoPart, ArrowBack, ArrowForward, PageBack, PageForward, Thumb };
  int Length() const { return bar_ == SB_VERT ? h() : w(); }
  int Start() const { return bar_ == SB_VERT ? y() : x(); }
  // The mouse's distance from the bar's first pixel along its long axis. Part and position
  // arithmetic uses this offset, so it is the same for both directions.
  int MouseAlong() const { return (bar_ == SB_VERT ? Fl::event_y() : Fl::event_x()) - Start(); }
  int ThumbOffset(int pos) const;
  int PositionAt(int offset) const;
  Part PartAt(int offset) const;
  void Request(unsigned code, int pos = 0);
  static void Repeat(void* self);

  Hwnd owner_;
  ScrollBar bar_;
  Part pressed_ = NoPart;
  bool dragging_ = false;
  // The position under the dragged thumb. While dragging, draw() shows this one rather than the
  // window's, since the window's procedure need not set its position before the drag ends.
  int dragPos_ = 0;
  // How far into the thumb the mouse took hold. Subtracting it on each drag keeps the thumb from
  // jumping so that its edge meets the mouse.
  int grab_ = 0;
};

// ---------------------------------------------------------------------------

struct PaintContext {
  // Zero when no paint is in progress. The drawing calls compare their handle with it and do
  // nothing for another window or outside a paint.
  Hwnd hwnd = 0;
  int ox = 0, oy = 0;  // the client area's origin in window coordinates
  // The whole client area at each paint; smaller damaged areas are not tracked.
  Rect update;
  Color pen = kBlack;
  Point pos;
  Hfont font = 0;
};

// A timer as the procedures know it, by window and id, tied to one FLTK timeout by its key.
struct Timer {
  Hwnd hwnd = 0;
  unsigned id = 0;
  unsigned period = 1000;
  // When the next tick is due on the timer's own schedule. Tick moves it on by whole periods, so a
  // late tick does not shift the ones after it.
  Clock::time_point due;
  // What FLTK hands back to TimerFired. It is a number and not a Timer's address because timers_
  // is a vector, whose elements move when it grows or loses one.
  uintptr_t key = 0;
};

// Holds the state behind the handles: window records, message queue, timers, fonts and the single
// paint in progress. FLTK events enter through Dispatch, the close callback and the widgets'
// handle() and end up as queued messages; the pumping calls take them out, and SendMessage runs
// the procedures. Changes to what is shown go through Invalidate, which marks a widget for FLTK
// or, during a paint, puts the request off until ApplyPending. The display has to be open before
// construction, because the constructor measures fonts.
class ScreenBackend final : public Backend {
 public:
  ScreenBackend() {
    theScreen = this;
    Fl::background(kFace.r, kFace.g, kFace.b);
    Fl::visible_focus(0);
    // Lets Dispatch see each event before FLTK hands it to a window, which is how keys and modal
    // blocking are dealt with.
    Fl::event_dispatch(Dispatch);
    // Every window's WM_CLASS: a taskbar groups them under the desktop
    // entry's StartupWMClass.
    Fl_Window::default_xclass("mirrovel");
#if MIRROVEL_TEST_HOOKS
    if (const char* p = std::getenv("MIRROVEL_SCREEN_DUMP")) dumpPath_ = p;
#endif
    // FitSize asks for the real line height, so the system font becomes the largest bold size that
    // fits in 16 pixels.
    systemFont_ = {FL_HELVETICA_BOLD, FitSize(FL_HELVETICA_BOLD, 16)};
  }

  ~ScreenBackend() override {
    // The handles are collected first because DestroyWindow erases from windows_, which must not
    // happen while it is being walked. A window that went along with an earlier one is simply not
    // found.
    std::vector<Hwnd> tops;
    for (auto& [h, w] : windows_) {
      if (w.top == h) tops.push_back(h);
    }
    for (Hwnd h : tops) DestroyWindow(h);
    for (Timer& t : timers_) Fl::remove_timeout(TimerFired, reinterpret_cast<void*>(t.key));
    Fl::event_dispatch(nullptr);
    // DestroyWindow only queues widgets for deletion; this pass lets FLTK delete them while
    // theScreen is still set.
    Fl::check();
    Reap(false);
    theScreen = nullptr;
  }

  const char* Name() const override { return "screen"; }

  // ----- Dialogs -----------------------------------------------------------

  Hwnd CreateDialogParam(const DialogTemplate& t, Hwnd owner, WndProc proc) override {
    return MakeDialog(t, owner, proc);
  }

  intptr_t DialogBoxParam(const DialogTemplate& t, Hwnd owner, WndProc proc) override {
    const Hwnd oldFocus = focus_;
    const Hwnd ownerTop = TopOf(owner);
    // The owner is blocked before the dialog exists, so no input reaches it between creation and
    // the loop. It is released before the dialog is destroyed, so procedures that run during
    // DestroyWindow and SetFocus already find the owner accepting input. Without an owner, TopOf
    // gives 0 and both calls do nothing.
    BeginModal(ownerTop);
    const Hwnd dlg = MakeDialog(t, owner, proc);
    const intptr_t result = RunModal(dlg);
    EndModal(ownerTop);
    // The dialog's procedure may have destroyed it already, and the control that had the focus may
    // be gone as well; both are checked before use.
    if (IsWindow(dlg)) DestroyWindow(dlg);
    if (IsWindow(oldFocus)) SetFocus(oldFocus);
    return result;
  }

  bool EndDialog(Hwnd dlg, intptr_t result) override {
    Window* w = Find(dlg);
    if (!w || !w->isDialog) return false;
    w->ended = true;
    w->result = result;
    return true;
  }

  Hwnd GetDlgItem(Hwnd dlg, int id) override {
    Window* w = Find(dlg);
    if (!w) return 0;
    // Looks at direct children in the order they were made and returns the first with this id. The
    // text and icon of a message box both have the id -1, so they cannot be told apart this way.
    for (Hwnd c : w->children) {
      if (Window* cw = Find(c); cw && cw->id == id) return c;
    }
    return 0;
  }

  // ----- Windows -----------------------------------------------------------

  bool RegisterClass(const WindowClass& c) override {
    classes_[c.name] = c;
    return true;
  }

  Hwnd CreateWindow(const std::string& className, const std::string& title, unsigned style, int x, int y, int w,
                    int h, Hwnd parent, int id) override {
    // A button needs no registered class, so the button style is tested before the class name is
    // looked up. For anything else an unknown class gives 0.
    if (style & WS_BUTTON) return MakeButton(title, style, x, y, w, h, parent, id);
    auto cls = classes_.find(className);
    if (cls == classes_.end()) return 0;
    if (style & WS_CHILD) return MakeChild(cls->second, style, x, y, w, h, parent, id);
    return MakeFrame(cls->second, title, style, x, y, w, h, parent);
  }

  bool DestroyWindow(Hwnd h) override {
    Window* w = Find(h);
    if (!w) return false;
    // These are read now because Erase removes the record that w points to and clears focus_;
    // afterwards neither the widget nor the activity could be found.
    const bool isTop = w->top == h;
    Fl_Widget* widget = isTop ? static_cast<Fl_Widget*>(w->window) : w->widget;
    const Hwnd parent = w->parent;
    const bool wasActive = isTop && TopOf(focus_) == h;
    // The window hears of its end first, then its children, as the system does.
    Erase(h);
    if (isTop) {
      // The deletion is put off through Fl::delete_widget because this can run while FLTK is still
      // inside a call to the same widget. Deleting the top-level widget takes its child widgets
      // with it, so the children need only the table cleanup that Erase has done.
      widget->hide();
      Fl::delete_widget(widget);
      // The focus went with the window, so the owner's top-level window takes it back, at the
      // control that last had it there.
      if (wasActive && IsWindow(parent)) Activate(TopOf(parent));
    } else if (widget) {
      if (Fl_Group* g = widget->parent()) {
        // Taken out of its group right away, so it is no longer drawn or sent events while it
        // waits to be deleted, and the redraw covers the place where it stood.
        g->remove(widget);
        g->redraw();
      }
      Fl::delete_widget(widget);
      // The parent is looked up again because a WM_DESTROY handler may have destroyed it in the
      // meantime.
      if (Window* p = Find(parent)) {
        auto& siblings = p->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), h), siblings.end());
      }
    }
    dirty_ = true;
    return true;
  }

  bool IsWindow(Hwnd h) override { return h != 0 && windows_.count(h) != 0; }

  bool ShowWindow(Hwnd h) override {
    Window* w = Find(h);
    if (!w) return false;
    if (w->top == h) {
      w->window->show();
      Activate(h);
    } else if (w->widget) {
      w->widget->show();
    }
    dirty_ = true;
    return true;
  }

  bool MoveWindow(Hwnd h, int x, int y, int width, int height) override {
    Window* w = Find(h);
    if (!w) return false;
    if (w->top == h) {
      // FLTK needs at least one pixel each way. The new size is read back from the widget by
      // GetClientRect, and TopWindow::resize tells a frame about it, so nothing more is done here.
      w->window->resize(x, y, std::max(1, width), std::max(1, height));
      return true;
    }
    const Rect old = w->rect;
    // Taken before rect changes, since ClientSize works from rect and from the bars that are
    // visible.
    const Size oldClient = w->kind == Kind::Child ? ClientSize(*w) : Size{};
    w->rect = {x, y, x + width, y + height};
    PlaceWidget(h);
    // The whole top-level window is redrawn because the area the child has left must be filled
    // again.
    if (Window* t = Find(w->top)) t->window->redraw();
    if (w->kind == Kind::Child) {
      // Told not to notify: the size is compared here against the one before the move, and a
      // WM_SIZE from both places would reach the procedure twice.
      Relayout(h, false);
      const Size client = ClientSize(*w);
      if (client.cx != oldClient.cx || client.cy != oldClient.cy) {
        // Width goes in the low 16 bits and height above it: 300 by 200 gives 300 + 200 * 65536 =
        // 13107500. The other WM_SIZE senders pack it the same way.
        SendMessage(h, WM_SIZE, 0, static_cast<LParam>(client.cx | (client.cy << 16)));
      }
      if (old.right - old.left != width || old.bottom - old.top != height) Invalidate(h);
    }
    dirty_ = true;
    return true;
  }

  Rect GetClientRect(Hwnd h) override {
    Window* w = Find(h);
    if (!w) return {};
    if (w->top == h) return {0, 0, w->window->w(), w->window->h()};
    if (w->kind == Kind::Child) {
      const Size s = ClientSize(*w);
      return {0, 0, s.cx, s.cy};
    }
    return {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  }

  bool SetWindowText(Hwnd h, const std::string& text) override {
    Window* w = Find(h);
    if (!w) return false;
    // Setting the same text again costs no redraw, so procedures can refresh their labels freely.
    if (w->text == text) return true;
    w->text = text;
    if (w->top == h) {
      w->window->copy_label(text.c_str());
    } else {
      Invalidate(h);
    }
    dirty_ = true;
    return true;
  }

  std::string GetWindowText(Hwnd h) override {
    Window* w = Find(h);
    return w ? w->text : std::string();
  }

  bool EnableWindow(Hwnd h, bool enable) override {
    Window* w = Find(h);
    if (!w) return false;
    if (w->enabled != enable) {
      w->enabled = enable;
      // Dropping the pressed state cancels a click in progress: a release, by mouse or by Space,
      // sends its WM_COMMAND only for a button that is still pressed.
      if (!enable) w->pressed = false;
      Invalidate(h);
      dirty_ = true;
    }
    return true;
  }

  bool IsWindowEnabled(Hwnd h) override {
    Window* w = Find(h);
    return w && w->enabled;
  }

  Hwnd SetFocus(Hwnd h) override {
    const Hwnd old = focus_;
    if (h == old) return old;
    if (h != 0 && !IsWindow(h)) return old;
    // Changed before either message goes out, so a handler that calls GetFocus already sees the
    // new owner. Zero is accepted and means that nobody has the focus.
    focus_ = h;
    // Remembered per top-level window, so Activate can return to this control later.
    if (Window* t = Find(TopOf(h))) t->lastFocus = h;
    if (IsWindow(old)) {
      RedrawButtonsOf(old);
      SendMessage(old, WM_KILLFOCUS, h, 0);
    }
    // Tested again because the WM_KILLFOCUS handler may have destroyed the window that was to get
    // the focus.
    if (IsWindow(h)) {
      RedrawButtonsOf(h);
      SendMessage(h, WM_SETFOCUS, old, 0);
    }
    dirty_ = true;
    return old;
  }

  Hwnd GetFocus() override { return focus_; }

  WndProc SetWindowProc(Hwnd h, WndProc proc) override {
    Window* w = Find(h);
    if (!w) return nullptr;
    WndProc old = w->proc;
    w->proc = proc;
    Invalidate(h);
    return old;
  }

  WndProc GetWindowProc(Hwnd h) override {
    Window* w = Find(h);
    return w ? w->proc : nullptr;
  }

  int GetDlgCtrlID(Hwnd h) override {
    Window* w = Find(h);
    return w ? w->id : 0;
  }

  Hwnd GetParent(Hwnd h) override {
    Window* w = Find(h);
    return w ? w->parent : 0;
  }

  // ----- Messages ----------------------------------------------------------

  LResult SendMessage(Hwnd h, unsigned msg, WParam wp, LParam lp) override {
    // Calls the procedure at once and returns its answer; a window that is gone or has no
    // procedure answers 0. That makes it harmless to dispatch a queued message whose window has
    // been destroyed meanwhile.
    Window* w = Find(h);
    if (!w || !w->proc) return 0;
    // Saved before the call, because the procedure may destroy the window and w with it.
    const bool isDialog = w->isDialog;
    const LResult r = w->proc(h, msg, wp, lp);
    // What the dialog manager does with a close message nobody took.
    if (isDialog && r == 0 && msg == WM_CLOSE && IsWindow(h)) SendMessage(h, WM_COMMAND, IDCANCEL, 0);
    return r;
  }

  bool PostMessage(Hwnd h, unsigned msg, WParam wp, LParam lp) override {
    // The handle is not checked here. Handles are given out by counting up, so a message left over
    // for a destroyed window does not land on one created later.
    queue_.push_back({h, msg, wp, lp});
    return true;
  }

  void PostQuitMessage(int code) override {
    // Quitting is a flag and not a queue entry: Pop hands out WM_QUIT only once the queue is
    // empty, so messages posted earlier are still delivered.
    quitPending_ = true;
    quitCode_ = code;
  }

  // Never waits; false means that nothing is queued. Counting from the first call, the clock is
  // read on calls 1, 17, 33 and so on, and the display is looked at only if 8 milliseconds have
  // gone by since the last look. The other calls just take from the queue.
  bool PeekMessage(Msg& msg) override {
    // The engine pumps once per entry; looking at the display every few
    // milliseconds is enough to stay responsive and keeps drawing from
    // dominating a run over many small files.
    // ... and the clock itself only on every sixteenth look.
    if ((clockCheck_++ & 15) == 0 && Clock::now() - lastCheck_ >= std::chrono::milliseconds(8)) Process(0.0);
    return Pop(msg);
  }

  bool GetMessage(Msg& msg) override {
    // One look at the display before the queue is read, so input and drawing keep up even when
    // messages are always waiting.
    Process(0.0);
    for (;;) {
      // WM_QUIT makes the result false, with msg filled in all the same, so a caller can read the
      // exit code from it.
      if (Pop(msg)) return msg.message != WM_QUIT;
      Process(1.0);
    }
  }

  void WaitMessage(unsigned timeoutMs) override {
    // Returns at once when there is something to take out. Otherwise it waits once, and the wait
    // can end early on a display event that leaves no message behind.
    if (!queue_.empty() || quitPending_) return;
    Process(timeoutMs / 1000.0);
  }

  // True means the key has been used up and the caller must not dispatch the message. Only keys
  // aimed at the dialog or one of its direct children are considered; everything else is left to
  // the caller.
  bool IsDialogMessage(Hwnd dlg, Msg& msg) override {
    Window* d = Find(dlg);
    if (!d || !d->isDialog) return false;
    const bool keyDown = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN;
    const bool keyUp = msg.message == WM_KEYUP || msg.message == WM_SYSKEYUP;
    if (!keyDown && !keyUp) return false;
    if (msg.hwnd != dlg && GetParent(msg.hwnd) != dlg) return false;
    const unsigned key = static_cast<unsigned>(msg.wParam);
    if (keyUp) return key != VK_SPACE;  // Space's release clicks the focused button
    switch (key) {
      case VK_TAB: {
        MoveTabFocus(dlg, (msg.lParam & KF_SHIFTDOWN) != 0);
        return true;
      }
      case VK_RETURN: {
        // The focused button, or else the one with the default style. If that button is disabled,
        // or there is none, Enter is still used up but has no effect.
        const Hwnd target = EnterTarget(dlg);
        if (target && Find(target)->enabled) SendMessage(dlg, WM_COMMAND, static_cast<WParam>(Find(target)->id), 0);
        return true;
      }
      case VK_ESCAPE:
        SendMessage(dlg, WM_COMMAND, IDCANCEL, 0);
        return true;
      case VK_SPACE:
        return false;
      default:
        break;
    }
    // The letter works with or without Alt. If no enabled button claims it, a plain letter goes on
    // to the focused control, while one typed with Alt is used up here.
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) {
      for (Hwnd c : d->children) {
        Window* cw = Find(c);
        if (!cw || cw->kind != Kind::Button || !cw->enabled) continue;
        if (Mnemonic(cw->text) == static_cast<char>(key)) {
          SetFocus(c);
          SendMessage(dlg, WM_COMMAND, static_cast<WParam>(cw->id), 0);
          return true;
        }
      }
      return msg.message == WM_SYSKEYDOWN;
    }
    // Other keys, such as the arrows, are used up and do not reach the control.
    return true;
  }

  LResult DispatchMessage(const Msg& msg) override {
    if (msg.hwnd == 0) return 0;
    return SendMessage(msg.hwnd, msg.message, msg.wParam, msg.lParam);
  }

  bool SetTimer(Hwnd h, unsigned id, unsigned ms) override {
    if (!IsWindow(h) || ms == 0) return false;
    // A second SetTimer for the same window and id replaces the first, so a pair never has two
    // timeouts running.
    KillTimer(h, id);
    Timer t;
    t.hwnd = h;
    t.id = id;
    t.period = ms;
    t.due = Clock::now() + std::chrono::milliseconds(ms);
    t.key = ++timerKeys_;
    timers_.push_back(t);
    Fl::add_timeout(ms / 1000.0, TimerFired, reinterpret_cast<void*>(t.key));
    return true;
  }

  bool KillTimer(Hwnd h, unsigned id) override {
    for (auto t = timers_.begin(); t != timers_.end(); ++t) {
      if (t->hwnd == h && t->id == id) {
        // The timeout is removed by the same key it was added with. A WM_TIMER that is already
        // queued stays there and will still be delivered.
        Fl::remove_timeout(TimerFired, reinterpret_cast<void*>(t->key));
        timers_.erase(t);
        return true;
      }
    }
    return false;
  }

  // ----- Boxes and cursors -------------------------------------------------

  int MessageBox(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags) override {
    const Hwnd oldFocus = focus_;
    const Hwnd ownerTop = TopOf(owner);
    // Same order as in DialogBoxParam: block the owner, run the box, release the owner, destroy
    // the box, restore the focus. The result is the id of the button that ended it.
    BeginModal(ownerTop);
    const Hwnd box = MakeBox(ownerTop, text, caption, flags);
    const intptr_t result = RunModal(box);
    EndModal(ownerTop);
    if (IsWindow(box)) DestroyWindow(box);
    if (IsWindow(oldFocus)) SetFocus(oldFocus);
    return static_cast<int>(result);
  }

  void SetCursor(Cursor c) override {
    cursor_ = c;
    for (auto& [h, w] : windows_) {
      if (w.top == h) w.window->cursor(c == Cursor::Wait ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
    }
    // Nothing may pump for a while (an abort unwinding): the server must
    // have the cursor now.
    Fl::flush();
    dirty_ = true;
  }

  Cursor CurrentCursor() override { return cursor_; }

  // ----- Fonts and painting ------------------------------------------------

  Hfont CreateFont(const FontSpec& font) override {
    Font f;
    if (font.face == "Courier New" || font.fixedPitch) {
      f.face = FL_COURIER;
      f.size = FitSize(FL_COURIER, std::max(6, font.height));
    } else {
      f.face = FL_HELVETICA;
      // The height is first snapped to a size the old face came in, then fitted: a request for 15
      // pixels becomes a 13 pixel cell, and the largest size whose lines fit in 13 is used.
      f.size = FitSize(FL_HELVETICA, SansSerifCell(font.height));
    }
    const Hfont h = nextFont_++;
    fonts_[h] = f;
    return h;
  }

  // Windows may still hold the deleted handle; ControlFont and MeasuringFont then fail to find it
  // and fall back to the dialog's or the system font.
  bool DeleteFont(Hfont f) override { return fonts_.erase(f) != 0; }

  void SetWindowFont(Hwnd h, Hfont f, bool redraw) override {
    Window* w = Find(h);
    if (!w) return;
    w->font = f;
    if (redraw) Invalidate(h);
  }

  Rect BeginPaint(Hwnd h) override {
    if (paint_.hwnd != h) return {};
    Window* w = Find(h);
    // Drops the texts of the previous paint so that the TextOut calls that follow record a fresh
    // set.
    if (w && w->kind != Kind::Static) w->painted.clear();
    return paint_.update;
  }

  void EndPaint(Hwnd) override {}

  void SelectPen(Hwnd h, Color c) override {
    if (paint_.hwnd == h) paint_.pen = c;
  }

  void MoveTo(Hwnd h, int x, int y) override {
    if (paint_.hwnd == h) paint_.pos = {x, y};
  }

  void LineTo(Hwnd h, int x, int y) override {
    if (paint_.hwnd != h) return;
    const Point from = paint_.pos;
    paint_.pos = {x, y};
    fl_color(ToFl(paint_.pen));
    // The end point belongs to the next line, not to this one.
    int ex = x, ey = y;
    // fl_line draws both end pixels, so straight lines are shortened by one: from (0,0) to (10,0)
    // the end becomes 9 and pixels 0 to 9 are drawn. Slanted lines keep their end pixel, and a
    // line of no length draws nothing.
    if (from.y == y && from.x != x) {
      ex += from.x < x ? -1 : 1;
    } else if (from.x == x && from.y != y) {
      ey += from.y < y ? -1 : 1;
    } else if (from.x == x && from.y == y) {
      return;
    }
    fl_line(paint_.ox + from.x, paint_.oy + from.y, paint_.ox + ex, paint_.oy + ey);
  }

  void FrameRect(Hwnd h, const Rect& r, Color c) override {
    if (paint_.hwnd != h || r.right <= r.left || r.bottom <= r.top) return;
    fl_color(ToFl(c));
    // right and bottom lie one past the last pixel, so {0, 0, 10, 10} outlines pixels 0 to 9.
    fl_rect(paint_.ox + r.left, paint_.oy + r.top, r.right - r.left, r.bottom - r.top);
  }

  Hfont SelectFont(Hwnd h, Hfont f) override {
    if (paint_.hwnd != h) return 0;
    const Hfont old = paint_.font;
    paint_.font = f;
    return old;
  }

  TextMetrics GetTextMetrics(Hwnd h) override {
    UseFont(MeasuringFont(h));
    const bool fixed = MeasuringFont(h).face == FL_COURIER;
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const int average = fixed ? static_cast<int>(fl_width('x') + 0.5)
                              : static_cast<int>(fl_width(kAlphabet) / 52.0 + 0.5);
    // At least 1, so a caller can divide by the average width.
    return {fl_height(), 0, std::max(1, average)};
  }

  Size GetTextExtent(Hwnd h, const std::string& text) override {
    UseFont(MeasuringFont(h));
    return {static_cast<int>(fl_width(text.data(), static_cast<int>(text.size())) + 0.5), fl_height()};
  }

  void TextOut(Hwnd h, int x, int y, const std::string& text) override {
    if (paint_.hwnd != h) return;
    UseFont(MeasuringFont(h));
    fl_color(FL_BLACK);
    // The caller's y is the top of the text cell, while fl_draw wants the baseline. With a height
    // of 16 and a descent of 3 the baseline lies at y + 13.
    fl_draw(text.data(), static_cast<int>(text.size()), paint_.ox + x, paint_.oy + y + fl_height() - fl_descent());
    if (Window* w = Find(h)) {
      w->painted.push_back({x, y, text});
      dirty_ = true;
    }
  }

  // The rectangle is ignored; the whole window is marked for painting.
  bool InvalidateRect(Hwnd h, const Rect*) override {
    if (!IsWindow(h)) return false;
    Invalidate(h);
    return true;
  }

  bool UpdateWindow(Hwnd h) override {
    if (!IsWindow(h)) return false;
    // During a paint nothing is done, since one paint cannot start inside another. Otherwise
    // requests that were put off are applied first, so that the flush draws them too.
    if (paint_.hwnd == 0) {
      ApplyPending();
      Fl::flush();
    }
    return true;
  }

  // Contents move by redrawing them where they now belong.
  bool ScrollWindow(Hwnd h, int, int) override { return InvalidateRect(h, nullptr); }

  bool SetScrollRange(Hwnd h, ScrollBar bar, int min, int max, bool redraw) override {
    Window* w = Find(h);
    if (!w || w->kind != Kind::Child || !w->bars[bar]) return false;
    w->scrollMin[bar] = min;
    w->scrollMax[bar] = max;
    // A position outside the new range is pulled to its nearest end. The two limits are sorted
    // first because std::clamp needs the lower one first and the caller may pass them the other
    // way round.
    w->scrollPos[bar] = std::clamp(w->scrollPos[bar], std::min(min, max), std::max(min, max));
    // A bar shows only when there is something to scroll; an empty or reversed range hides it.
    const bool shown = max > min;
    if (shown != (w->bars[bar]->visible() != 0)) {
      // A bar that comes or goes changes the client area; during a paint
      // that must wait until the paint is over.
      if (paint_.hwnd != 0) {
        // Laying out now would send WM_SIZE and change the client area while the procedure is
        // still painting with the old one. ApplyPending does it later.
        pendingLayout_.insert(h);
      } else {
        Relayout(h);
      }
    } else if (redraw) {
      w->bars[bar]->redraw();
    }
    dirty_ = true;
    return true;
  }

  int SetScrollPos(Hwnd h, ScrollBar bar, int pos, bool redraw) override {
    Window* w = Find(h);
    if (!w) return 0;
    const int old = w->scrollPos[bar];
    const int lo = std::min(w->scrollMin[bar], w->scrollMax[bar]);
    const int hi = std::max(w->scrollMin[bar], w->scrollMax[bar]);
    // Clamped and not refused, so a procedure can add a line or a page without checking the ends.
    // The position is kept even for a window without a bar.
    w->scrollPos[bar] = std::clamp(pos, lo, hi);
    if (redraw && w->bars[bar] && old != w->scrollPos[bar]) w->bars[bar]->redraw();
    dirty_ = true;
    return old;
  }

  int GetScrollPos(Hwnd h, ScrollBar bar) override {
    Window* w = Find(h);
    return w ? w->scrollPos[bar] : 0;
  }

  void GetScrollRange(Hwnd h, ScrollBar bar, int& min, int& max) override {
    Window* w = Find(h);
    min = w ? w->scrollMin[bar] : 0;
    max = w ? w->scrollMax[bar] : 0;
  }

  bool OpenHelp(Hwnd, const std::string& path) override {
    // The viewer is started, never waited for; its path is one argument and
    // no shell sees it. A missing viewer is not our matter.
    Reap(false);
    // argv takes writable character pointers, so both strings are held in local copies for the
    // length of the call.
    std::string program = "xdg-open";
    std::string argument = path;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // Kept so that Reap can collect the exit status later; otherwise each viewer that ends would
    // stay behind as a zombie process.
    children_.push_back(pid);
    return true;
  }

  void SetClassIcon(Hwnd h, int iconResource) override {
    Window* w = Find(h);
    const IconImage* icon = FindIcon(iconResource);
    if (!w || w->top != h || !icon) return;
    w->iconImage = std::make_unique<Fl_RGB_Image>(icon->rgba.data(), icon->width, icon->height, 4);
    w->window->icon(w->iconImage.get());
  }

  bool IsDefaultButton(Hwnd h) override {
    Window* w = Find(h);
    return w && w->kind == Kind::Button && ShowsDefault(h);
  }

  // ----- For the widgets ---------------------------------------------------

  Window* Find(Hwnd h) {
    auto it = windows_.find(h);
    // std::map does not move its entries, so the pointer survives windows being added or others
    // being removed. It is lost when this very window is erased.
    return it == windows_.end() ? nullptr : &it->second;
  }

  bool AcceptsInput(Hwnd h) {
    Window* w = Find(h);
    if (!w) return false;
    Window* t = Find(w->top);
    // Input needs the window itself enabled, its top-level window enabled, and no modal window
    // open over that one.
    return w->enabled && t && t->enabled && t->modalDepth == 0;
  }

  // Draws a top-level window: its background and its own painting first,
  // the children over it.
  void DrawTop(TopWindow* tw) {
    Window* w = Find(tw->hwnd());
    if (!w) return;
    // When only child damage is set, the window itself is intact. Repainting the background then
    // would wipe out children that FLTK does not intend to redraw.
    if (tw->damage() & ~FL_DAMAGE_CHILD) {
      fl_color(ToFl(w->background));
      fl_rectf(0, 0, tw->w(), tw->h());
      if (w->kind == Kind::Frame) Paint(tw->hwnd(), 0, 0, tw->w(), tw->h());
    }
    tw->DrawChildren();
    ++w->draws;
    drewSinceDump_ = true;
    dirty_ = true;
  }

  void DrawChild(ChildGroup* g, Hwnd h) {
    Window* w = Find(h);
    if (!w) return;
    if (g->damage() & ~FL_DAMAGE_CHILD) {
      const Size client = ClientSize(*w);
      fl_color(ToFl(w->background));
      fl_rectf(g->x(), g->y(), client.cx, client.cy);
      // With both bars showing, neither covers the square where they meet. A 200 by 100 window
      // keeps a client area of 184 by 84, and the 16 pixel square at (184, 84) is filled here.
      if (w->bars[0] && w->bars[1] && w->bars[0]->visible() && w->bars[1]->visible()) {
        fl_color(ToFl(kFace));
        fl_rectf(g->x() + client.cx, g->y() + client.cy, kBarSize, kBarSize);
      }
      Paint(h, g->x(), g->y(), client.cx, client.cy);
    }
    g->DrawChildren();
  }

  void DrawControl(Fl_Widget* widget, Hwnd h) {
    Window* w = Find(h);
    if (!w) return;
    const int cw = w->rect.right - w->rect.left, ch = w->rect.bottom - w->rect.top;
    // A frame panel's lower and right lines lie on the pixel past its client
    // area (the rectangle's right and bottom are one past its last pixel);
    // its clip takes them in so the frame shows raised.
    const int extra = w->kind == Kind::Panel ? 1 : 0;
    // The clip takes in the extra pixel but the client size does not, so BeginPaint still reports
    // the true client area.
    Paint(h, widget->x(), widget->y(), cw + extra, ch + extra, cw, ch);
  }

  // Mouse on a push button: pressed while held inside, a click on release.
  int ButtonMouse(Fl_Widget* widget, Hwnd h, int event, bool& tracking) {
    Window* w = Find(h);
    // Returning 0 lets FLTK offer the event elsewhere. For a button the press returns 1 even when
    // refused, because FLTK sends the following drags and the release to the widget that accepted
    // the press.
    if (!w || w->kind != Kind::Button) return 0;
    switch (event) {
      case FL_PUSH:
        if (Fl::event_button() != FL_LEFT_MOUSE || !AcceptsInput(h)) return 1;
        tracking = true;
        SetFocus(h);
        SetPressed(h, true);
        return 1;
      case FL_DRAG:
        // Sliding off the button lifts it and sliding back presses it again; a release outside
        // therefore finds it not pressed and makes no click.
        if (tracking) SetPressed(h, Fl::event_inside(widget) != 0);
        return 1;
      case FL_RELEASE:
        if (!tracking) return 1;
        tracking = false;
        if (Find(h) && Find(h)->pressed) {
          SetPressed(h, false);
          // Posted and not sent: this runs inside FLTK's event handling, and the command may open
          // a modal dialog or destroy the button.
          if (AcceptsInput(h)) PostMessage(w->parent, WM_COMMAND, static_cast<WParam>(w->id), static_cast<LParam>(h));
        }
        return 1;
      default:
        return 0;
    }
  }

  // A top-level window that becomes active gives the focus back to the
  // control that last had it (a frame hears WM_SETFOCUS and hands it on).
  void Activate(Hwnd top) {
    Window* t = Find(top);
    // Nothing to do when the focus is already somewhere inside this window; a control keeps it.
    if (!t || t->top != top || TopOf(focus_) == top) return;
    if (IsWindow(t->lastFocus) && TopOf(t->lastFocus) == top) {
      SetFocus(t->lastFocus);
      return;
    }
    // Without a remembered control, a dialog gives the focus to its first enabled tab stop and any
    // other window takes it itself.
    for (Hwnd c : t->children) {
      if (Window* cw = Find(c); t->isDialog && cw && cw->tabStop && cw->enabled) {
        SetFocus(c);
        return;
      }
    }
    SetFocus(top);
  }

  void ChildMouse(Hwnd h, int event) {
    if (event != FL_PUSH || !AcceptsInput(h)) return;
    Window* w = Find(h);
    // A click inside a window that already holds the focus leaves it where it is; only a click
    // that comes from another top-level window moves it.
    if (w && TopOf(focus_) != w->top) SetFocus(w->top);
  }

  void SetPressed(Hwnd h, bool pressed) {
    Window* w = Find(h);
    if (!w || w->pressed == pressed) return;
    w->pressed = pressed;
    Invalidate(h);
    dirty_ = true;
  }

  void SetDefaultStyle(Hwnd h, bool isDefault, bool redraw) {
    Window* w = Find(h);
    if (!w) return;
    w->defaultStyle = isDefault;
    if (redraw) Invalidate(h);
    dirty_ = true;
  }

  void PostScroll(Hwnd owner, ScrollBar bar, unsigned code, int pos) {
    if (!AcceptsInput(owner)) return;
    // The request code fills the low 16 bits of wParam and the low 16 bits of the position go
    // above it.
    PostMessage(owner, bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL,
                static_cast<WParam>(code | (static_cast<unsigned>(pos & 0xFFFF) << 16)), 0);
  }

  void GetScrollState(Hwnd owner, ScrollBar bar, int& min, int& max, int& pos) {
    Window* w = Find(owner);
    // A window that is gone reports an empty range, which ThumbOffset and PositionAt handle as
    // nothing to scroll.
    min = w ? w->scrollMin[bar] : 0;
    max = w ? w->scrollMax[bar] : 0;
    pos = w ? w->scrollPos[bar] : 0;
  }

  void TopResized(Hwnd h, int width, int height) {
    Window* w = Find(h);
    if (!w || w->kind != Kind::Frame) return;
    SendMessage(h, WM_SIZE, 0, static_cast<LParam>(width | (height << 16)));
    // The procedure may have destroyed the window in answer to WM_SIZE, so the record is looked up
    // again.
    if (Window* again = Find(h)) again->window->redraw();
    dirty_ = true;
  }

  void CloseBox(Hwnd h) {
    if (!AcceptsInput(h)) return;
    // The close box only asks. The window stays until its procedure destroys it or ends the
    // dialog, and while a modal window is open over it the click is ignored.
    PostMessage(h, WM_CLOSE, 0, 0);
  }

  int Key(int event, Fl_Window* fw) {
    auto* tw = dynamic_cast<TopWindow*>(fw);
    if (!tw) return 0;
    const Hwnd top = tw->hwnd();
    // Returning 1 swallows keys for a blocked window, so FLTK does not act on them either.
    if (!AcceptsInput(top)) return 1;
    // Makes sure the focus lies in the window that got the key before a target is chosen.
    Activate(top);
    const unsigned vk = VirtualKey(Fl::event_key());
    // A key without a virtual code goes back to Dispatch and from there to FLTK's normal handling.
    if (vk == 0) return 0;
    const bool alt = Fl::event_state(FL_ALT) != 0;
    LParam flags = 0;
    if (alt) flags |= KF_ALTDOWN;
    if (Fl::event_state(FL_SHIFT)) flags |= KF_SHIFTDOWN;
    const Hwnd target = (focus_ && TopOf(focus_) == top) ? focus_ : top;
    unsigned msg = event == FL_KEYDOWN ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
    PostMessage(target, msg, vk, flags);
    return 1;
  }

  static int Dispatch(int event, Fl_Window* fw) {
    if (theScreen && fw) {
      switch (event) {
        case FL_KEYDOWN:
        case FL_KEYUP:
          if (int r = theScreen->Key(event, fw)) return r;
          break;
        case FL_SHORTCUT:
          return 1;  // keys are ours; FLTK closes windows on Escape otherwise
        case FL_PUSH:
        case FL_RELEASE:
        case FL_DRAG:
        case FL_MOUSEWHEEL:
          if (auto* tw = dynamic_cast<TopWindow*>(fw)) {
            // Stopped here, mouse events for a blocked window reach neither its buttons nor its
            // scroll bars.
            if (!theScreen->AcceptsInput(tw->hwnd())) return 1;
            // Activation comes before the widget sees the press, so a button that then takes the
            // focus for itself has the last word.
            if (event == FL_PUSH) theScreen->Activate(tw->hwnd());
          }
          break;
        default:
          break;
      }
    }
    return Fl::handle_(event, fw);
  }

 private:
  // ----- Creation ----------------------------------------------------------

  Hwnd NewWindow(Kind kind) {
    const Hwnd h = next_++;
    windows_[h].kind = kind;
    dirty_ = true;
    return h;
  }

  // The dialog font's base units: the average width of the 52 letters and
  // the character height. The width is not rounded to whole pixels as the
  // classic rule does: the faces here are wider for their height than the
  // one the templates were laid out for, and a label that filled its
  // control there would lose its last letter here.
  static void BaseUnits(const Font& f, double& baseX, int& baseY) {
    UseFont(f);
    baseX = std::max(1.0, fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0);
    baseY = std::max(1, fl_height());
  }

  Hwnd MakeDialog(const DialogTemplate& t, Hwnd owner, WndProc proc) {
    Font font{FL_HELVETICA, FitSize(FL_HELVETICA, SansSerifCell(PointsToCell(t.pointSize)))};
    double bx = 0;
    int by = 0;
    BaseUnits(font, bx, by);
    // Dialog units are quarters of the average character width and eighths of the character
    // height. With base units of 6.5 and 13, a control of 50 by 14 units becomes 81 by 22 pixels,
    // as fractions are dropped.
    auto px = [&](int du) { return static_cast<int>(du * bx / 4); };
    auto py = [&](int du) { return du * by / 8; };

    const Hwnd dlg = NewWindow(Kind::Dialog);
    Window& d = windows_[dlg];
    d.parent = owner;
    d.top = dlg;
    d.isDialog = true;
    d.text = t.caption;
    d.proc = proc;
    d.dialogFont = font;
    int x = px(t.x), y = py(t.y);
    // The template's position counts from the owner's top-level window, or from the screen's
    // corner when there is none.
    if (Window* o = Find(TopOf(owner))) {
      x += o->window->x();
      y += o->window->y();
    }
    auto* tw = new TopWindow(dlg, std::max(1, px(t.cx)), std::max(1, py(t.cy)));
    tw->position(x, y);
    tw->copy_label(t.caption.c_str());
    tw->callback(CloseCallback);
    d.window = tw;
    d.widget = tw;
    d.rect = {x, y, x + tw->w(), y + tw->h()};

    for (const ControlTemplate& c : t.controls) {
      Kind kind = Kind::Static;
      if (c.kind == ControlKind::PushButton || c.kind == ControlKind::DefPushButton) kind = Kind::Button;
      if (c.kind == ControlKind::FramePanel) kind = Kind::Panel;
      if (c.kind == ControlKind::Icon) kind = Kind::Icon;
      // The right edge is converted from the sum in units, not added up from rounded pixels, so
      // neighbours meet. At 6.5 a control at 3 with a width of 3 runs from 4 to 9, which is where
      // one at 6 begins; adding rounded parts would end it at 8.
      Rect r{px(c.x), py(c.y), px(c.x + c.cx), py(c.y + c.cy)};
      if (kind == Kind::Icon) r = {r.left, r.top, r.left + 32, r.top + 32};
      const Hwnd h = AddControl(dlg, kind, c.id, c.text, r);
      Window& cw = windows_[h];
      cw.tabStop = c.tabStop;
      cw.defaultStyle = c.kind == ControlKind::DefPushButton;
      cw.align = c.align;
      cw.icon = c.icon;
    }
    // A non-zero answer leaves the focus to the first enabled tab stop; zero means the procedure
    // has seen to it. The procedure may also have destroyed the dialog, so its handle is tested
    // here and again before it is shown.
    if (SendMessage(dlg, WM_INITDIALOG, 0, 0) != 0 && IsWindow(dlg)) {
      for (Hwnd c : windows_[dlg].children) {
        if (Window* cw = Find(c); cw && cw->tabStop && cw->enabled) {
          SetFocus(c);
          break;
        }
      }
    }
    // Shown only after WM_INITDIALOG, so the user sees it with its texts and states already set.
    if (IsWindow(dlg)) tw->show();
    return dlg;
  }

  // A control of a dialog or a frame; the first made lies on top, as the
  // template's order says.
  Hwnd AddControl(Hwnd parent, Kind kind, int id, const std::string& text, const Rect& r) {
    const Hwnd h = NewWindow(kind);
    Window& w = windows_[h];
    Window& p = windows_[parent];
    w.parent = parent;
    w.top = p.top;
    w.id = id;
    w.text = text;
    w.rect = r;
    w.proc = kind == Kind::Button ? ButtonProc : StaticProc;
    w.background = p.background;
    // A panel's widget is one pixel larger than its rectangle each way, to match the wider clip in
    // DrawControl; PlaceWidget must add the same pixel.
    const int extra = kind == Kind::Panel ? 1 : 0;
    Fl_Group::current(nullptr);
    auto* widget = new ControlWidget(h, r.left, r.top, r.right - r.left + extra, r.bottom - r.top + extra);
    w.widget = widget;
    // FLTK draws later children over earlier ones and offers a mouse press to the last one first.
    // Inserting each new control at the front leaves the first made at the end, on top. The
    // children list beside it keeps the order of creation, which is the tab order.
    p.window->insert(*widget, 0);
    p.children.push_back(h);
    return h;
  }

  Hwnd MakeButton(const std::string& text, unsigned style, int x, int y, int width, int height, Hwnd parent,
                  int id) {
    Window* p = Find(parent);
    if (!p || !p->window) return 0;
    const Hwnd h = AddControl(parent, Kind::Button, id, text, {x, y, x + width, y + height});
    Window& w = windows_[h];
    w.defaultStyle = (style & WS_DEFBUTTON) != 0;
    w.tabStop = true;
    SendMessage(h, WM_CREATE, 0, 0);
    return h;
  }

  Hwnd MakeChild(const WindowClass& cls, unsigned style, int x, int y, int width, int height, Hwnd parent, int id) {
    Window* p = Find(parent);
    if (!p || !p->window) return 0;
    const Hwnd h = NewWindow(Kind::Child);
    Window& w = windows_[h];
    w.parent = parent;
    w.top = p->top;
    w.id = id;
    w.style = style;
    w.proc = cls.proc;
    w.background = cls.background;
    w.rect = {x, y, x + width, y + height};
    Fl_Group::current(nullptr);
    auto* g = new ChildGroup(h, x, y, std::max(0, width), std::max(0, height));
    w.widget = g;
    for (ScrollBar bar : {SB_HORZ, SB_VERT}) {
      if (!(style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL))) continue;
      Fl_Group::current(nullptr);
      w.bars[bar] = new BarWidget(h, bar, x, y, kBarSize, kBarSize);
      // Hidden until SetScrollRange gives the bar a range, so a new window starts with its full
      // client area.
      w.bars[bar]->hide();
      g->add(w.bars[bar]);
    }
    p->window->insert(*g, 0);
    p->children.push_back(h);
    // Bars are placed without notice because the procedure has not had WM_CREATE yet; it then
    // hears of its size once, through the WM_SIZE below.
    Relayout(h, false);
    SendMessage(h, WM_CREATE, 0, 0);
    if (Window* again = Find(h)) {
      const Size s = ClientSize(*again);
      SendMessage(h, WM_SIZE, 0, static_cast<LParam>(s.cx | (s.cy << 16)));
    }
    return h;
  }

  Hwnd MakeFrame(const WindowClass& cls, const std::string& title, unsigned style, int x, int y, int width,
                 int height, Hwnd owner) {
    // The platform's default place and size: a cascade from the top left,
    // three quarters of the screen at most.
    if (width == CW_USEDEFAULT || height == CW_USEDEFAULT) {
      // If either dimension is left open, both are replaced. On a 1024 by 768 screen this gives
      // 760 by 540, on 800 by 600 it gives 600 by 450.
      width = std::min(760, Fl::w() * 3 / 4);
      height = std::min(540, Fl::h() * 3 / 4);
    }
    if (x == CW_USEDEFAULT || y == CW_USEDEFAULT) {
      // Each new frame lies 24 pixels further down and to the right, from 40 to 208, and the ninth
      // starts again at 40.
      x = 40 + 24 * (cascade_ % 8);
      y = 40 + 24 * (cascade_ % 8);
      ++cascade_;
    }
    const Hwnd h = NewWindow(Kind::Frame);
    Window& w = windows_[h];
    w.parent = owner;
    w.top = h;
    w.text = title;
    w.style = style;
    w.proc = cls.proc;
    w.background = cls.background;
    Fl_Group::current(nullptr);
    auto* tw = new TopWindow(h, std::max(1, width), std::max(1, height));
    tw->position(x, y);
    tw->copy_label(title.c_str());
    tw->callback(CloseCallback);
    w.window = tw;
    w.widget = tw;
    SendMessage(h, WM_CREATE, 0, 0);
    // A procedure that destroys its window during WM_CREATE makes the creation fail; w and tw must
    // not be touched after that.
    if (!IsWindow(h)) return 0;
    MinMaxInfo limits;
    // The procedure fills in the structure that lParam points to; what it leaves alone keeps the
    // defaults.
    SendMessage(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LParam>(&limits));
    if (style & WS_SIZEBOX) {
      // Window managers own the frame here, so the smallest size applies
      // to the client area.
      tw->size_range(std::max(1, limits.minTrackSize.x), std::max(1, limits.minTrackSize.y), 0, 0);
      if (tw->w() < limits.minTrackSize.x || tw->h() < limits.minTrackSize.y) {
        tw->size(std::max(tw->w(), limits.minTrackSize.x), std::max(tw->h(), limits.minTrackSize.y));
      }
    } else {
      // Equal smallest and largest sizes keep the window manager from letting the user resize it.
      tw->size_range(tw->w(), tw->h(), tw->w(), tw->h());
    }
    // Sent in any case, so the procedure can place its children even when the size did not change
    // after creation. The frame is not on screen until ShowWindow.
    SendMessage(h, WM_SIZE, 0, static_cast<LParam>(tw->w() | (tw->h() << 16)));
    return h;
  }

  Hwnd MakeBox(Hwnd ownerTop, const std::string& text, const std::string& caption, unsigned flags) {
    const Font font{FL_HELVETICA, FitSize(FL_HELVETICA, SansSerifCell(13))};
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
      // Splits at line breaks to measure the widest line and count the height. An empty text still
      // gives one empty line.
      const size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    UseFont(font);
    int textW = 0;
    for (const std::string& l : lines) textW = std::max(textW, static_cast<int>(fl_width(l.c_str()) + 0.5));
    const int lineH = fl_height();
    const int textH = lineH * static_cast<int>(lines.size());

    std::vector<std::pair<int, const char*>> buttons;
    switch (flags & 0xF) {
      case MB_OKCANCEL: buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}; break;
      case MB_YESNO: buttons = {{IDYES, "&Yes"}, {IDNO, "&No"}}; break;
      case MB_RETRYCANCEL: buttons = {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}}; break;
      default: buttons = {{IDOK, "OK"}}; break;
    }
    const unsigned iconFlag = flags & 0xF0;
    const bool hasIcon = iconFlag != 0;
    const int margin = 12, iconSize = 32, buttonW = 75, buttonH = 23, gap = 8;
    const int textX = hasIcon ? margin + iconSize + margin : margin;
    const int contentH = std::max(textH, hasIcon ? iconSize : 0);
    // Centres the text against the icon: one 16 pixel line beside the 32 pixel icon starts at 12 +
    // 8 = 20.
    const int textY = margin + (contentH - textH) / 2;
    const int rowW = static_cast<int>(buttons.size()) * buttonW + (static_cast<int>(buttons.size()) - 1) * gap;
    // The widest need wins. With an icon and 200 pixels of text the first value is 56 + 200 + 12 +
    // 8 = 276, while a single button needs 75 + 24 = 99, so the box is 276 wide.
    const int width = std::max({textX + textW + margin + 8, rowW + 2 * margin, 160});
    const int buttonY = margin + contentH + 14;
    const int height = buttonY + buttonH + margin;

    int x = (Fl::w() - width) / 2, y = (Fl::h() - height) / 2;
    if (Window* o = Find(ownerTop)) {
      x = o->window->x() + (o->window->w() - width) / 2;
      y = o->window->y() + (o->window->h() - height) / 2;
    }
    const Hwnd box = NewWindow(Kind::Dialog);
    Window& b = windows_[box];
    b.parent = ownerTop;
    b.top = box;
    b.isDialog = true;
    b.text = caption;
    b.proc = BoxProc;
    b.dialogFont = font;
    b.boxFlags = flags;
    for (auto& [id, label] : buttons) b.boxButtons.push_back(id);
    Fl_Group::current(nullptr);
    auto* tw = new TopWindow(box, width, height);
    tw->position(std::max(0, x), std::max(0, y));
    tw->copy_label(caption.c_str());
    tw->callback(CloseCallback);
    b.window = tw;
    b.widget = tw;

    int bx = (width - rowW) / 2;
    for (size_t i = 0; i < buttons.size(); ++i) {
      // The buttons are added before the text and the icon, so the first button is also the first
      // child; the SetFocus below relies on that.
      const Hwnd h = AddControl(box, Kind::Button, buttons[i].first, buttons[i].second,
                                {bx, buttonY, bx + buttonW, buttonY + buttonH});
      windows_[h].tabStop = true;
      windows_[h].defaultStyle = i == 0;
      bx += buttonW + gap;
    }
    // The 8 extra pixels keep PaintStatic from wrapping a line that was measured to fit exactly.
    const Hwnd label = AddControl(box, Kind::Static, -1, text, {textX, textY, textX + textW + 8, textY + textH});
    (void)label;
    if (hasIcon) {
      const Hwnd icon = AddControl(box, Kind::Icon, -1, "", {margin, margin, margin + iconSize, margin + iconSize});
      // Stored negated to match the kBoxIcon constants, so it cannot be mistaken for an icon
      // resource.
      windows_[icon].icon = -static_cast<int>(iconFlag);
    }
    SetFocus(windows_[box].children.front());
    tw->show();
    return box;
  }

  static void CloseCallback(Fl_Widget* widget, void*) {
    auto* tw = dynamic_cast<TopWindow*>(widget);
    if (theScreen && tw) theScreen->CloseBox(tw->hwnd());
  }

  // ----- Modal loops -------------------------------------------------------

  void BeginModal(Hwnd ownerTop) {
    if (Window* o = Find(ownerTop)) {
      // A count and not a flag, because two modal windows can share one owner; the owner takes
      // input again only when the last is done. Each BeginModal needs its EndModal.
      ++o->modalDepth;
      dirty_ = true;
    }
  }

  void EndModal(Hwnd ownerTop) {
    if (Window* o = Find(ownerTop)) {
      --o->modalDepth;
      dirty_ = true;
    }
  }

  // Runs until the dialog ends; every message of the thread is dispatched
  // meanwhile (the status dialog's timer among them), keys through the
  // dialog's own keyboard handling.
  intptr_t RunModal(Hwnd dlg) {
    while (Window* d = Find(dlg)) {
      // Checked before each message, so an EndDialog call during WM_INITDIALOG ends the loop
      // before anything is taken from the queue.
      if (d->ended) return d->result;
      Msg msg;
      if (!Pop(msg)) {
        Process(0.25);
        continue;
      }
      if (msg.message == WM_QUIT) {
        // The quit is put back so that the loop outside this one sees it too; nested modal loops
        // end one after another that way. This dialog then returns its current result, which is 0
        // unless one was set.
        PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      // Keys meant for other windows are turned down by IsDialogMessage and dispatched in the
      // normal way.
      if (IsDialogMessage(dlg, msg)) continue;
      DispatchMessage(msg);
    }
    Window* d = Find(dlg);
    return d ? d->result : 0;
  }

  // ----- The queue and the display ------------------------------------------

  bool Pop(Msg& msg) {
    if (!queue_.empty()) {
      msg = queue_.front();
      queue_.pop_front();
      return true;
    }
    if (quitPending_) {
      quitPending_ = false;
      msg = {0, WM_QUIT, static_cast<WParam>(quitCode_), 0};
      return true;
    }
    return false;
  }

  // Looks at the display without waiting; then, when asked to and nothing
  // is queued, waits up to `wait` seconds for it.
  void Process(double wait) {
    Fl::check();
    lastCheck_ = Clock::now();
    // The look at the display may have painted, and redraws asked for during that paint are
    // waiting; flushing now brings them to the screen without another event.
    if (ApplyPending()) Fl::flush();
    Reap(false);
    // Decided after Fl::check, which may just have queued a message; waiting then would hold that
    // message back.
    const bool willWait = wait > 0 && queue_.empty() && !quitPending_;
    Dump(willWait);  // what was dispatched is told before the wait
    if (!willWait) return;
    Fl::wait(wait);
    lastCheck_ = Clock::now();
    if (ApplyPending()) Fl::flush();
    Dump(false);
  }

  static void TimerFired(void* key) {
    if (theScreen) theScreen->Tick(reinterpret_cast<uintptr_t>(key));
  }

  void Tick(uintptr_t key) {
    for (Timer& t : timers_) {
      if (t.key != key) continue;
      // Ticks that fall due while nobody looks merge into one message.
      bool queued = false;
      // One WM_TIMER per window and id in the queue at most, so a long stretch without pumping
      // does not end in a burst of ticks.
      for (const Msg& m : queue_) queued = queued || (m.hwnd == t.hwnd && m.message == WM_TIMER && m.wParam == t.id);
      if (!queued) queue_.push_back({t.hwnd, WM_TIMER, t.id, 0});
      const auto now = Clock::now();
      const auto period = std::chrono::milliseconds(t.period);
      // Skips the periods already missed. With a period of 1000 ms, a tick due at 5000 that fires
      // at 7300 moves through 6000 and 7000 to 8000, and the next timeout is set for 0.7 seconds.
      // A key that is no longer in timers_ matches nothing and is not rescheduled.
      t.due += period;
      while (t.due <= now) t.due += period;
      Fl::add_timeout(std::chrono::duration<double>(t.due - now).count(), TimerFired, reinterpret_cast<void*>(key));
      return;
    }
  }

  void Reap(bool all) {
    for (auto it = children_.begin(); it != children_.end();) {
      int status = 0;
      // With WNOHANG a running child gives 0 and stays listed. One that has ended, or that can no
      // longer be waited for, is dropped; an interrupted wait is tried again next time.
      const pid_t r = waitpid(*it, &status, all ? 0 : WNOHANG);
      it = (r == *it || (r < 0 && errno != EINTR)) ? children_.erase(it) : it + 1;
    }
  }

  // Redraws asked for while a paint was in progress; FLTK would forget them.
  bool ApplyPending() {
    if (pendingRedraw_.empty() && pendingLayout_.empty()) return false;
    std::set<Hwnd> layout;
    // The sets are swapped out before the walk because Relayout can send WM_SIZE, and a handler
    // that destroys a window erases it from these members.
    layout.swap(pendingLayout_);
    for (Hwnd h : layout) {
      if (IsWindow(h)) Relayout(h);
    }
    std::set<Hwnd> redraw;
    redraw.swap(pendingRedraw_);
    for (Hwnd h : redraw) {
      if (Window* w = Find(h)) w->widget->redraw();
    }
    // True tells the caller that something changed and FLTK should flush.
    return true;
  }

  void Invalidate(Hwnd h) {
    Window* w = Find(h);
    if (!w || !w->widget) return;
    if (paint_.hwnd != 0) {
      // FLTK clears a widget's damage when its draw is over, which would wipe out a redraw marked
      // during it.
      pendingRedraw_.insert(h);
    } else {
      w->widget->redraw();
    }
  }

  // ----- Painting ----------------------------------------------------------

  void Paint(Hwnd h, int ox, int oy, int clipW, int clipH, int clientW = -1, int clientH = -1) {
    Window* w = Find(h);
    // One paint at a time: paint_ is shared by all drawing calls, so a nested paint would
    // overwrite the origin and font of the one in progress.
    if (!w || paint_.hwnd != 0) return;
    paint_ = PaintContext{};
    paint_.hwnd = h;
    paint_.ox = ox;
    paint_.oy = oy;
    paint_.update = {0, 0, clientW < 0 ? clipW : clientW, clientH < 0 ? clipH : clientH};
    // Keeps the procedure's drawing inside its own area, however large its coordinates are.
    fl_push_clip(ox, oy, clipW, clipH);
    SendMessage(h, WM_PAINT, 0, 0);
    fl_pop_clip();
    // Line style and context are reset, so nothing chosen in this paint carries over to the next
    // window.
    fl_line_style(0);
    paint_ = PaintContext{};
  }

  const Font& MeasuringFont(Hwnd h) {
    // A paint uses the font selected into it; any other measurement sees a
    // fresh display context, which holds the system font.
    if (paint_.hwnd == h && paint_.font != 0) {
      auto it = fonts_.find(paint_.font);
      if (it != fonts_.end()) return it->second;
    }
    return systemFont_;
  }

  const Font& ControlFont(const Window& w) {
    // The window's own font comes first, then the font of the dialog that holds it, then the
    // system font.
    if (w.font != 0) {
      auto it = fonts_.find(w.font);
      if (it != fonts_.end()) return it->second;
    }
    if (Window* t = Find(w.top); t && t->isDialog) return t->dialogFont;
    return systemFont_;
  }

  static void UseFont(const Font& f) { fl_font(f.face, f.size); }

  // MS Sans Serif comes in a few cell heights only (8, 10, 12, 14, 18 and
  // 24 points); a request takes the largest that is not taller, and the
  // smallest when all are.
  static int SansSerifCell(int cell) {
    static const int kCells[] = {13, 16, 20, 24, 29, 37};
    int chosen = kCells[0];
    for (int c : kCells) {
      // The list rises, so the last match is the largest that fits: 15 gives 13, 16 gives 16, 28
      // gives 24, and 5 falls back to 13.
      if (c <= cell) chosen = c;
    }
    return chosen;
  }

  // Points become pixels at 96 to the inch, rounded, and a fifth is added for the cell: 8 points
  // give 804 / 72 = 11, then 66 / 5 = 13.
  static int PointsToCell(int points) { return (std::max(1, points) * 96 + 36) / 72 * 6 / 5; }

  // The largest FLTK size whose line height fits the cell.
  static int FitSize(Fl_Font face, int cell) {
    int best = 6;
    for (int s = 6; s <= 72; ++s) {
      // Sizes are tried in turn from 6, and 6 is returned even when it is too tall. The search
      // leaves FLTK set to the last size tried, so a caller must select its font before it
      // measures or draws.
      fl_font(face, s);
      if (fl_height() > cell) break;
      best = s;
    }
    return best;
  }

  static void Frame3D(int x, int y, int w, int h, Color topLeft, Color bottomRight) {
    fl_color(ToFl(topLeft));
    // The light lines stop one pixel short, so the top right and bottom left corner pixels belong
    // to the dark edge.
    fl_xyline(x, y, x + w - 2);
    fl_yxline(x, y, y + h - 2);
    fl_color(ToFl(bottomRight));
    fl_xyline(x, y + h - 1, x + w - 1);
    fl_yxline(x + w - 1, y, y + h - 1);
  }

 public:
  // The standard looks, painted by the built-in procedures.
  void PaintStandard(Hwnd h) {
    Window* w = Find(h);
    // The drawing below uses the origin in paint_, which is right only during this window's own
    // paint.
    if (!w || paint_.hwnd != h) return;
    const int x = paint_.ox, y = paint_.oy;
    const int cw = w->rect.right - w->rect.left, ch = w->rect.bottom - w->rect.top;
    switch (w->kind) {
      case Kind::Static:
        PaintStatic(*w, x, y, cw, ch);
        break;
      case Kind::Panel:
        fl_color(FL_WHITE);
        fl_rectf(x, y, cw, ch);
        break;
      case Kind::Icon:
        PaintIcon(*w, x, y);
        break;
      case Kind::Button:
        PaintButton(h, *w, x, y, cw, ch);
        break;
      default:
        break;
    }
  }

 private:
  void PaintStatic(const Window& w, int x, int y, int cw, int ch) {
    fl_color(ToFl(w.background));
    fl_rectf(x, y, cw, ch);
    UseFont(ControlFont(w));
    fl_color(w.enabled ? FL_BLACK : ToFl(kShadow));
    const int lineH = fl_height();
    // One line of room: the text is cut at the right edge rather than
    // wrapped out of sight. More room: words wrap, and "\n" breaks lines.
    std::vector<std::string> lines;
    // With 13 pixel lines, a control 25 pixels high shows one line per paragraph, while one of 26
    // wraps its words.
    const bool wrap = ch >= 2 * lineH;
    size_t start = 0;
    for (;;) {
      const size_t nl = w.text.find('\n', start);
      std::string para = w.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!wrap) {
        lines.push_back(para);
      } else {
        WrapInto(para, cw, lines);
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    int ty = y;
    for (const std::string& l : lines) {
      const int lw = static_cast<int>(fl_width(l.data(), static_cast<int>(l.size())) + 0.5);
      int tx = x;
      if (w.align == Align::Center) tx = x + (cw - lw) / 2;
      if (w.align == Align::Right) tx = x + cw - lw;
      fl_draw(l.data(), static_cast<int>(l.size()), tx, ty + fl_height() - fl_descent());
      ty += lineH;
      // Lines that would start below the control are left out; one that starts inside is cut by
      // the clip.
      if (ty >= y + ch) break;
    }
  }

  static void WrapInto(const std::string& para, int width, std::vector<std::string>& out) {
    std::string line;
    size_t pos = 0;
    while (pos <= para.size()) {
      size_t space = para.find(' ', pos);
      if (space == std::string::npos) space = para.size();
      const std::string word = para.substr(pos, space - pos);
      const std::string candidate = line.empty() ? word : line + " " + word;
      // Words are added as long as the line fits: if "aa bb" fits and "aa bb cc" does not, the
      // lines are "aa bb" and "cc". A single word wider than the control keeps its own line and is
      // cut when drawn. An empty paragraph still yields an empty line, which keeps blank lines in
      // the text.
      if (!line.empty() && fl_width(candidate.c_str()) > width) {
        out.push_back(line);
        line = word;
      } else {
        line = candidate;
      }
      pos = space + 1;
    }
    out.push_back(line);
  }

  void PaintIcon(Window& w, int x, int y) {
    if (w.icon > 0) {
      const IconImage* icon = FindIcon(w.icon);
      if (!icon) return;
      // Built at the first paint and kept with the window for later ones.
      if (!w.iconImage) w.iconImage = std::make_unique<Fl_RGB_Image>(icon->rgba.data(), icon->width, icon->height, 4);
      w.iconImage->draw(x, y);
      return;
    }
    const int cx = x + 16, cy = y + 16;
    switch (w.icon) {
      case kBoxIconStop:
        fl_color(fl_rgb_color(200, 0, 0));
        fl_pie(x + 1, y + 1, 30, 30, 0, 360);
        fl_color(FL_WHITE);
        fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
        fl_line(cx - 7, cy - 7, cx + 7, cy + 7);
        fl_line(cx + 7, cy - 7, cx - 7, cy + 7);
        fl_line_style(0);
        break;
      case kBoxIconExclamation:
        fl_color(fl_rgb_color(255, 210, 0));
        fl_polygon(cx, y + 1, x + 31, y + 30, x + 1, y + 30);
        fl_color(FL_BLACK);
        fl_loop(cx, y + 1, x + 31, y + 30, x + 1, y + 30);
        fl_rectf(cx - 2, y + 9, 4, 12);
        fl_rectf(cx - 2, y + 24, 4, 4);
        break;
      case kBoxIconQuestion:
      case kBoxIconInformation:
        fl_color(fl_rgb_color(0, 60, 200));
        fl_pie(x + 1, y + 1, 30, 30, 0, 360);
        fl_color(FL_WHITE);
        fl_font(FL_TIMES_BOLD, 22);
        fl_draw(w.icon == kBoxIconQuestion ? "?" : "i", cx - static_cast<int>(fl_width(w.icon == kBoxIconQuestion ? "?" : "i") / 2),
                cy + 8);
        break;
      default:
        break;
    }
  }

  // A dialog shows the focused push button as its default one; elsewhere
  // the default style decides.
  bool ShowsDefault(Hwnd h) {
    Window* w = Find(h);
    if (!w) return false;
    Window* p = Find(w->parent);
    if (p && p->isDialog) {
      Window* f = Find(focus_);
      // As long as a push button of the dialog has the focus, it alone shows as the default: with
      // Cancel focused, OK loses its black border. EnterTarget chooses by the same rule, so Enter
      // acts on the button that shows it.
      if (f && f->kind == Kind::Button && f->parent == w->parent) return focus_ == h;
    }
    return w->defaultStyle;
  }

  void PaintButton(Hwnd h, Window& w, int x, int y, int cw, int ch) {
    const bool isDefault = ShowsDefault(h);
    fl_color(ToFl(kFace));
    fl_rectf(x, y, cw, ch);
    int bx = x, by = y, bw = cw, bh = ch;
    if (isDefault) {
      fl_color(FL_BLACK);
      fl_rect(bx, by, bw, bh);
      // The black border takes one pixel on each side, and the raised frame is drawn inside it.
      ++bx, ++by, bw -= 2, bh -= 2;
    }
    if (w.pressed) {
      fl_color(ToFl(kShadow));
      fl_rect(bx, by, bw, bh);
    } else {
      Frame3D(bx, by, bw, bh, kWhite, kBlack);
      Frame3D(bx + 1, by + 1, bw - 2, bh - 2, kFace, kShadow);
    }
    std::string label;
    int underline = -1;
    for (size_t i = 0; i < w.text.size(); ++i) {
      // "&Yes" becomes "Yes" with the underline at index 0, and "A && B" becomes "A & B" with
      // none. An ampersand at the very end is kept as text.
      if (w.text[i] == '&' && i + 1 < w.text.size()) {
        ++i;
        if (w.text[i] != '&') underline = static_cast<int>(label.size());
      }
      label += w.text[i];
    }
    UseFont(ControlFont(w));
    const int tw = static_cast<int>(fl_width(label.c_str()) + 0.5);
    // A pressed button moves its label one pixel right and down.
    const int shift = w.pressed ? 1 : 0;
    const int tx = x + (cw - tw) / 2 + shift;
    // Centres the line and then goes down to its baseline: for a height of 23, a line of 14 and a
    // descent of 3 this is 4 + 14 - 3 = 15 below the top.
    const int baseline = y + (ch - fl_height()) / 2 + fl_height() - fl_descent() + shift;
    auto drawLabel = [&](int dx, Fl_Color color) {
      fl_color(color);
      fl_draw(label.c_str(), tx + dx, baseline + dx);
      if (underline >= 0) {
        const int ux = tx + dx + static_cast<int>(fl_width(label.c_str(), underline));
        const int uw = static_cast<int>(fl_width(label.c_str() + underline, 1));
        fl_xyline(ux, baseline + dx + 1, ux + uw - 1);
      }
    };
    if (w.enabled) {
      drawLabel(0, FL_BLACK);
    } else {
      // The white copy goes first, one pixel right and down, and the grey one over it, so a
      // disabled label looks engraved.
      drawLabel(1, FL_WHITE);
      drawLabel(0, ToFl(kShadow));
    }
    if (focus_ == h && w.enabled) {
      fl_color(FL_BLACK);
      fl_line_style(FL_DOT, 1);
      fl_rect(x + 4, y + 4, cw - 8, ch - 8);
      fl_line_style(0);
    }
  }

  // ----- Layout ------------------------------------------------------------

  void PlaceWidget(Hwnd h) {
    Window* w = Find(h);
    if (!w || !w->widget) return;
    const int extra = w->kind == Kind::Panel ? 1 : 0;
    // Parents are top-level windows, and FLTK places a window's children in that window's own
    // coordinates, so rect is passed on unchanged.
    w->widget->resize(w->rect.left, w->rect.top, std::max(0, w->rect.right - w->rect.left + extra),
                      std::max(0, w->rect.bottom - w->rect.top + extra));
  }

  static Size ClientSize(const Window& w) {
    int cw = w.rect.right - w.rect.left, ch = w.rect.bottom - w.rect.top;
    // Asks whether the bar is visible and not whether it exists, so the result changes as soon as
    // Relayout shows or hides one.
    if (w.bars[SB_VERT] && w.bars[SB_VERT]->visible()) cw -= kBarSize;
    if (w.bars[SB_HORZ] && w.bars[SB_HORZ]->visible()) ch -= kBarSize;
    return {std::max(0, cw), std::max(0, ch)};
  }

  // Places a class window's scroll bars; a change of the client size is
  // told with WM_SIZE, as the system does when a bar comes or goes.
  void Relayout(Hwnd h, bool notify = true) {
    Window* w = Find(h);
    if (!w || w->kind != Kind::Child) return;
    // Measured before the bars are switched, to find out whether the client size changes: a
    // vertical bar appearing in a window 200 wide takes it to 184.
    const Size before = ClientSize(*w);
    for (ScrollBar bar : {SB_HORZ, SB_VERT}) {
      if (!w->bars[bar]) continue;
      if (w->scrollMax[bar] > w->scrollMin[bar]) {
        w->bars[bar]->show();
      } else {
        w->bars[bar]->hide();
      }
    }
    const Size after = ClientSize(*w);
    const int x = w->rect.left, y = w->rect.top;
    // The group's origin is added because children of a plain FLTK group use the coordinates of
    // the window, not of the group. Each bar is as long as the client area, which leaves the
    // corner free.
    if (w->bars[SB_VERT]) w->bars[SB_VERT]->resize(x + after.cx, y, kBarSize, after.cy);
    if (w->bars[SB_HORZ]) w->bars[SB_HORZ]->resize(x, y + after.cy, after.cx, kBarSize);
    w->widget->redraw();
    if (notify && (before.cx != after.cx || before.cy != after.cy)) {
      SendMessage(h, WM_SIZE, 0, static_cast<LParam>(after.cx | (after.cy << 16)));
    }
  }

  // ----- Keyboard ----------------------------------------------------------

  static unsigned VirtualKey(int key) {
    switch (key) {
      case FL_Tab: return VK_TAB;
      case FL_Enter:
      case FL_KP_Enter: return VK_RETURN;
      case FL_Escape: return VK_ESCAPE;
      case ' ': return VK_SPACE;
      case FL_Page_Up: return VK_PRIOR;
      case FL_Page_Down: return VK_NEXT;
      case FL_End: return VK_END;
      case FL_Home: return VK_HOME;
      case FL_Left: return VK_LEFT;
      case FL_Up: return VK_UP;
      case FL_Right: return VK_RIGHT;
      case FL_Down: return VK_DOWN;
      default: break;
    }
    // Virtual codes for letters are the capitals, so 'a' is turned into 'A' here, and
    // IsDialogMessage compares capitals with Mnemonic.
    if (key >= 'a' && key <= 'z') return static_cast<unsigned>(key - 'a' + 'A');
    if (key >= '0' && key <= '9') return static_cast<unsigned>(key);
    return 0;
  }

  static char Mnemonic(const std::string& text) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != '&') continue;
      // A doubled ampersand stands for the character itself and is skipped as a pair. "&Yes" gives
      // 'Y', "A && &b" gives 'B', and a text without a mnemonic gives 0.
      if (text[i + 1] == '&') {
        ++i;
        continue;
      }
      const char c = text[i + 1];
      return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return 0;
  }

  void MoveTabFocus(Hwnd dlg, bool backwards) {
    std::vector<Hwnd> stops;
    for (Hwnd c : windows_[dlg].children) {
      Window* cw = Find(c);
      if (cw && cw->tabStop && cw->enabled) stops.push_back(c);
    }
    if (stops.empty()) return;
    size_t i = 0;
    while (i < stops.size() && stops[i] != focus_) ++i;
    size_t next = 0;
    if (i == stops.size()) {
      // When the focus is on none of the stops, Tab goes to the first and Shift+Tab to the last.
      next = backwards ? stops.size() - 1 : 0;
    } else {
      // Adding the count before subtracting keeps the unsigned index from going below zero: from
      // stop 0 of 3 backwards, (0 + 3 - 1) % 3 = 2.
      next = backwards ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
    }
    SetFocus(stops[next]);
  }

  Hwnd EnterTarget(Hwnd dlg) {
    Window* f = Find(focus_);
    // The button returned may be disabled; the caller checks that.
    if (f && f->kind == Kind::Button && f->parent == dlg) return focus_;
    for (Hwnd c : windows_[dlg].children) {
      Window* cw = Find(c);
      if (cw && cw->kind == Kind::Button && cw->defaultStyle) return c;
    }
    return 0;
  }

  void RedrawButtonsOf(Hwnd h) {
    Window* w = Find(h);
    if (!w) return;
    Window* p = Find(w->kind == Kind::Button ? w->parent : 0);
    if (!p) {
      Invalidate(h);
      return;
    }
    // All buttons of the parent are redrawn, because moving the focus to one also changes which of
    // the others shows the default border.
    for (Hwnd c : p->children) {
      if (Window* cw = Find(c); cw && cw->kind == Kind::Button) Invalidate(c);
    }
  }

  Hwnd TopOf(Hwnd h) {
    Window* w = Find(h);
    return w ? w->top : 0;
  }

  // Removes a window and its children from the table, telling each.
  void Erase(Hwnd h) {
    if (!IsWindow(h)) return;
    // Sent while the window and its children are still in the table, so the handler can read texts
    // and positions one last time.
    SendMessage(h, WM_DESTROY, 0, 0);
    // The handler may have destroyed the window itself, in which case the rest is already done.
    Window* w = Find(h);
    if (!w) return;
    // Walks a copy, since handlers of the children can change the original list.
    std::vector<Hwnd> children = w->children;
    for (Hwnd c : children) Erase(c);
    for (auto t = timers_.begin(); t != timers_.end();) {
      if (t->hwnd == h) {
        Fl::remove_timeout(TimerFired, reinterpret_cast<void*>(t->key));
        t = timers_.erase(t);
      } else {
        ++t;
      }
    }
    // The focus is dropped without a WM_KILLFOCUS; DestroyWindow gives it to the owner when the
    // window was the active one.
    if (focus_ == h) focus_ = 0;
    pendingRedraw_.erase(h);
    pendingLayout_.erase(h);
    windows_.erase(h);
  }

  // ----- The dump ----------------------------------------------------------

  static std::string Escape(const std::string& text) {
    // Tabs separate the fields and line ends the records of the dump, so neither may appear in a
    // text. Backslashes are doubled, which keeps the escapes unambiguous.
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += c;
      }
    }
    return out;
  }

  static const char* KindName(Kind k) {
    switch (k) {
      case Kind::Dialog: return "dialog";
      case Kind::Frame: return "frame";
      case Kind::Child: return "child";
      case Kind::Static: return "static";
      case Kind::Button: return "button";
      case Kind::Panel: return "panel";
      case Kind::Icon: return "icon";
    }
    return "?";
  }

  // `now`: before a wait, when a file kept back by the rate would stay
  // stale until the next event.
  void Dump(bool now = false) {
    if (dumpPath_.empty() || !dirty_) return;
    const auto time = Clock::now();
    // At most one file in 20 milliseconds, unless a wait is about to begin. A dump held back
    // leaves dirty_ set, so a later call writes it.
    if (!now && time - lastDump_ < std::chrono::milliseconds(20)) return;
    if (drewSinceDump_) {
      // A round trip: what was drawn has reached the server before the file
      // says so.
      int mx = 0, my = 0;
      Fl::get_mouse(mx, my);
    }
    lastDump_ = time;
    dirty_ = false;
    drewSinceDump_ = false;
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "cursor\t%s\tfocus\t%u\n", cursor_ == Cursor::Wait ? "wait" : "arrow", focus_);
    out += line;
    for (auto& [h, w] : windows_) {
      if (w.top == h) {
        const bool shown = w.window->shown() && w.window->visible();
        std::snprintf(line, sizeof line, "window\t%u\t%s\t%lu\t%d\t%d\t%d\t%d\t%d\t%d\t%llu\t", h, KindName(w.kind),
                      shown ? static_cast<unsigned long>(fl_xid(w.window)) : 0UL, w.window->x(), w.window->y(),
                      w.window->w(), w.window->h(), shown ? 1 : 0, AcceptsInput(h) ? 1 : 0,
                      static_cast<unsigned long long>(w.draws));
        // The text is appended outside the fixed buffer, so a long one is not cut at its 256
        // bytes.
        out += line + Escape(w.text) + "\n";
        continue;
      }
      // E is enabled, D shown as the default, F has the focus and P pressed; a dash stands for
      // none, so the field is never empty.
      std::string flags;
      if (w.enabled) flags += 'E';
      if (w.kind == Kind::Button && ShowsDefault(h)) flags += 'D';
      if (focus_ == h) flags += 'F';
      if (w.pressed) flags += 'P';
      if (flags.empty()) flags = "-";
      std::snprintf(line, sizeof line, "control\t%u\t%u\t%u\t%d\t%s\t%d\t%d\t%d\t%d\t%s\t", h, w.top, w.parent, w.id,
                    KindName(w.kind), w.rect.left, w.rect.top, w.rect.right - w.rect.left,
                    w.rect.bottom - w.rect.top, flags.c_str());
      out += line + Escape(w.text) + "\n";
      if (w.kind == Kind::Child) {
        for (int bar = 0; bar < 2; ++bar) {
          std::snprintf(line, sizeof line, "scroll\t%u\t%s\t%d\t%d\t%d\t%d\n", h, bar == SB_VERT ? "vert" : "horz",
                        w.scrollMin[bar], w.scrollMax[bar], w.scrollPos[bar],
                        w.bars[bar] && w.bars[bar]->visible() ? 1 : 0);
          out += line;
        }
      }
      for (const Painted& p : w.painted) {
        std::snprintf(line, sizeof line, "painted\t%u\t%d\t%d\t", h, p.x, p.y);
        out += line + Escape(p.text) + "\n";
      }
    }
    const std::string tmp = dumpPath_ + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
      const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
      // Renamed only when each byte was written and the close, which flushes the last of them,
      // succeeded. A reader finds either the old file or the complete new one.
      if (std::fclose(f) == 0 && ok) std::rename(tmp.c_str(), dumpPath_.c_str());
    }
  }

  // Ordered by handle, which is also the order of creation, so the dump lists windows in the order
  // they were made.
  std::map<Hwnd, Window> windows_;
  std::map<std::string, WindowClass> classes_;
  std::map<Hfont, Font> fonts_;
  Font systemFont_;
  std::deque<Msg> queue_;
  bool quitPending_ = false;
  int quitCode_ = 0;
  std::vector<Timer> timers_;
  uintptr_t timerKeys_ = 0;
  std::vector<pid_t> children_;
  std::set<Hwnd> pendingRedraw_;
  std::set<Hwnd> pendingLayout_;
  PaintContext paint_;
  // Starts at 1 because 0 means no window throughout, and is only counted up.
  Hwnd next_ = 1;
  Hfont nextFont_ = 1;
  Hwnd focus_ = 0;
  Cursor cursor_ = Cursor::Arrow;
  int cascade_ = 0;
  Clock::time_point lastCheck_;
  uint32_t clockCheck_ = 0;
  std::string dumpPath_;
  // Set by changes that the dump would show; Dump writes nothing while it is false.
  bool dirty_ = true;
  bool drewSinceDump_ = false;
  Clock::time_point lastDump_;
};

// ---------------------------------------------------------------------------
// Widget bodies.

void TopWindow::draw() {
  if (theScreen) theScreen->DrawTop(this);
}

void TopWindow::resize(int x, int y, int w, int h) {
  // Compared before the base class stores the new size. A plain move is not reported.
  const bool sized = w != this->w() || h != this->h();
  Fl_Double_Window::resize(x, y, w, h);
  if (sized && theScreen) theScreen->TopResized(hwnd_, w, h);
}

int TopWindow::handle(int event) {
  switch (event) {
    case FL_FOCUS:
    // Accepting these here keeps the group from passing FLTK's focus on to a child widget; the
    // focus that counts is focus_.
    case FL_UNFOCUS:
      return 1;
    default:
      return Fl_Double_Window::handle(event);
  }
}

void ControlWidget::draw() {
  if (theScreen) theScreen->DrawControl(this, hwnd_);
}

int ControlWidget::handle(int event) {
  if (!theScreen) return 0;
  return theScreen->ButtonMouse(this, hwnd_, event, tracking_);
}

void ChildGroup::draw() {
  if (theScreen) theScreen->DrawChild(this, hwnd_);
}

int ChildGroup::handle(int event) {
  // The scroll bars come first; only a press that none of them takes counts as a click on the
  // window.
  if (Fl_Group::handle(event)) return 1;
  if (theScreen && event == FL_PUSH) {
    theScreen->ChildMouse(hwnd_, event);
    return 1;
  }
  return 0;
}

int BarWidget::ThumbOffset(int pos) const {
  int min = 0, max = 0, cur = 0;
  theScreen->GetScrollState(owner_, bar_, min, max, cur);
  // The thumb can travel the bar's length less two arrows and the thumb itself. A bar of 148
  // pixels leaves 100, so position 10 in a range of 0 to 50 puts the thumb at 16 + 20 = 36. The
  // product is taken in 64 bits because a large range would overflow an int.
  const int track = Length() - 3 * kBarSize;
  if (max <= min || track <= 0) return kBarSize;
  return kBarSize + static_cast<int>(static_cast<long long>(track) * (pos - min) / (max - min));
}

int BarWidget::PositionAt(int offset) const {
  int min = 0, max = 0, cur = 0;
  theScreen->GetScrollState(owner_, bar_, min, max, cur);
  const int track = Length() - 3 * kBarSize;
  if (max <= min || track <= 0) return min;
  const int along = std::clamp(offset - kBarSize, 0, track);
  // The reverse of ThumbOffset, rounded to the nearest position: offset 36 on that same bar is 20
  // along the track, and (20 * 50 + 50) / 100 gives 10 again. Offsets beyond the track are clamped
  // to its ends.
  return min + static_cast<int>((static_cast<long long>(along) * (max - min) + track / 2) / track);
}

BarWidget::Part BarWidget::PartAt(int offset) const {
  int min = 0, max = 0, pos = 0;
  theScreen->GetScrollState(owner_, bar_, min, max, pos);
  // The arrows are tested before the thumb. With a bar of 148 and the thumb at 36, offsets 0 to 15
  // are the back arrow, 16 to 35 page back, 36 to 51 the thumb, 52 to 131 page forward, and the
  // rest the other arrow.
  if (offset < kBarSize) return ArrowBack;
  if (offset >= Length() - kBarSize) return ArrowForward;
  const int thumb = ThumbOffset(pos);
  if (offset < thumb) return PageBack;
  if (offset >= thumb + kBarSize) return PageForward;
  return Thumb;
}

void BarWidget::Request(unsigned code, int pos) { theScreen->PostScroll(owner_, bar_, code, pos); }

void BarWidget::Repeat(void* self) {
  auto* bar = static_cast<BarWidget*>(self);
  // Returning without a new timeout ends the repetition once the button is up.
  if (!theScreen || bar->pressed_ == NoPart || bar->pressed_ == Thumb) return;
  // Paging stops once the thumb has reached the mouse.
  const Part under = bar->PartAt(bar->MouseAlong());
  if (under == bar->pressed_) {
    switch (bar->pressed_) {
      case ArrowBack: bar->Request(SB_LINEUP); break;
      case ArrowForward: bar->Request(SB_LINEDOWN); break;
      case PageBack: bar->Request(SB_PAGEUP); break;
      case PageForward: bar->Request(SB_PAGEDOWN); break;
      default: break;
    }
  }
  // Set again even when the mouse has left the pressed part, so scrolling resumes when it comes
  // back. After the first 0.35 seconds this makes about 20 requests a second.
  Fl::repeat_timeout(0.05, Repeat, self);
}

int BarWidget::handle(int event) {
  if (!theScreen) return 0;
  switch (event) {
    case FL_PUSH: {
      if (Fl::event_button() != FL_LEFT_MOUSE) return 1;
      pressed_ = PartAt(MouseAlong());
      switch (pressed_) {
        case ArrowBack: Request(SB_LINEUP); break;
        case ArrowForward: Request(SB_LINEDOWN); break;
        case PageBack: Request(SB_PAGEUP); break;
        case PageForward: Request(SB_PAGEDOWN); break;
        case Thumb: {
          int min = 0, max = 0, pos = 0;
          theScreen->GetScrollState(owner_, bar_, min, max, pos);
          dragging_ = true;
          dragPos_ = pos;
          // Taking hold at 40 with the thumb at 36 gives 4. A drag to 60 then asks for the
          // position at 56, which is 20 in a range of 0 to 50 on a bar of 148.
          grab_ = MouseAlong() - ThumbOffset(pos);
          break;
        }
        default: break;
      }
      if (pressed_ != Thumb) Fl::add_timeout(0.35, Repeat, this);
      redraw();
      return 1;
    }
    case FL_DRAG:
      if (dragging_) {
        const int pos = PositionAt(MouseAlong() - grab_);
        // Many mouse steps fall on the same position; the window is asked only when it changes.
        if (pos != dragPos_) {
          dragPos_ = pos;
          Request(SB_THUMBTRACK, pos);
          redraw();
        }
      }
      return 1;
    case FL_RELEASE:
      // Must go before the state is cleared, so that the next press starts with its own delay and
      // not with a leftover repeat.
      Fl::remove_timeout(Repeat, this);
      if (dragging_) {
        dragging_ = false;
        // The final position is reported before SB_ENDSCROLL, so a procedure that ignores the
        // tracking requests can still act on it.
        Request(SB_THUMBPOSITION, dragPos_);
      }
      if (pressed_ != NoPart) Request(SB_ENDSCROLL);
      pressed_ = NoPart;
      redraw();
      return 1;
    default:
      return 0;
  }
}

void BarWidget::draw() {
  if (!theScreen) return;
  int min = 0, max = 0, pos = 0;
  theScreen->GetScrollState(owner_, bar_, min, max, pos);
  const bool vertical = bar_ == SB_VERT;
  fl_color(fl_rgb_color(224, 224, 224));
  fl_rectf(x(), y(), w(), h());
  auto box = [&](int bx, int by, bool sunken) {
    fl_color(ToFl(kFace));
    fl_rectf(bx, by, kBarSize, kBarSize);
    if (sunken) {
      fl_color(ToFl(kShadow));
      fl_rect(bx, by, kBarSize, kBarSize);
    } else {
      fl_color(ToFl(kWhite));
      fl_xyline(bx, by, bx + kBarSize - 2);
      fl_yxline(bx, by, by + kBarSize - 2);
      fl_color(FL_BLACK);
      fl_xyline(bx, by + kBarSize - 1, bx + kBarSize - 1);
      fl_yxline(bx + kBarSize - 1, by, by + kBarSize - 1);
      fl_color(ToFl(kShadow));
      fl_xyline(bx + 1, by + kBarSize - 2, bx + kBarSize - 2);
      fl_yxline(bx + kBarSize - 2, by + 1, by + kBarSize - 2);
    }
  };
  const int end = Length() - kBarSize;
  const int ax2 = vertical ? x() : x() + end, ay2 = vertical ? y() + end : y();
  box(x(), y(), pressed_ == ArrowBack);
  box(ax2, ay2, pressed_ == ArrowForward);
  fl_color(FL_BLACK);
  const int c = kBarSize / 2;
  if (vertical) {
    fl_polygon(x() + c, y() + 5, x() + c - 4, y() + 9, x() + c + 4, y() + 9);
    fl_polygon(ax2 + c, ay2 + 10, ax2 + c - 4, ay2 + 6, ax2 + c + 4, ay2 + 6);
  } else {
    fl_polygon(x() + 5, y() + c, x() + 9, y() + c - 4, x() + 9, y() + c + 4);
    fl_polygon(ax2 + 10, ay2 + c, ax2 + 6, ay2 + c - 4, ax2 + 6, ay2 + c + 4);
  }
  const int thumb = ThumbOffset(dragging_ ? dragPos_ : pos);
  // A bar too short for two arrows and a thumb shows no thumb. At exactly 48 pixels the thumb
  // fills the gap between the arrows.
  if (Length() >= 3 * kBarSize) box(vertical ? x() : x() + thumb, vertical ? y() + thumb : y(), false);
}

// ---------------------------------------------------------------------------
// Built-in procedures of the standard controls and of message boxes.

LResult StaticProc(Hwnd w, unsigned msg, WParam, LParam) {
  if (msg == WM_PAINT && theScreen) theScreen->PaintStandard(w);
  return 0;
}

LResult ButtonProc(Hwnd w, unsigned msg, WParam wp, LParam lp) {
  if (!theScreen) return 0;
  switch (msg) {
    case WM_PAINT:
      theScreen->PaintStandard(w);
      return 0;
    case BM_SETSTYLE:
      // wParam carries the new style and lParam whether to redraw at once.
      theScreen->SetDefaultStyle(w, wp == BS_DEFPUSHBUTTON, lp != 0);
      return 0;
    case BM_SETSTATE:
      theScreen->SetPressed(w, wp != 0);
      return 0;
    case WM_KEYDOWN:
      // Space only presses the button here; the click comes with its release, as with the mouse.
      if (wp == VK_SPACE && theScreen->IsWindowEnabled(w)) theScreen->SetPressed(w, true);
      return 0;
    case WM_KEYUP:
      if (wp == VK_SPACE) {
        Window* win = theScreen->Find(w);
        // A release counts only if the button is still pressed, so a button disabled in between
        // does not fire. The state is cleared before the command goes out, since its handler may
        // destroy the button or run a modal loop.
        if (win && win->pressed) {
          theScreen->SetPressed(w, false);
          theScreen->SendMessage(win->parent, WM_COMMAND, static_cast<WParam>(win->id), static_cast<LParam>(w));
        }
      }
      return 0;
    default:
      return 0;
  }
}

LResult BoxProc(Hwnd box, unsigned msg, WParam wp, LParam) {
  if (!theScreen) return 0;
  Window* b = theScreen->Find(box);
  if (!b) return 0;
  const auto has = [&](int id) { return std::find(b->boxButtons.begin(), b->boxButtons.end(), id) != b->boxButtons.end(); };
  switch (msg) {
    case WM_INITDIALOG:
      return 1;
    case WM_CLOSE:
    case WM_COMMAND: {
      const int id = msg == WM_CLOSE ? IDCANCEL : static_cast<int>(wp);
      // Closing a box or pressing Escape counts as Cancel. A Yes/No box has no such button, so
      // neither closes it and the user has to choose.
      if (has(id)) {
        theScreen->EndDialog(box, id);
      } else if (id == IDCANCEL && b->boxButtons.size() == 1 && has(IDOK)) {
        theScreen->EndDialog(box, IDOK);  // Escape on a lone OK is OK
      }
      // A non-zero answer also keeps SendMessage from following an unanswered WM_CLOSE with a
      // second cancel command.
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace

namespace screen {

namespace {
jmp_buf openFailed;
// Must not return, because FLTK treats Fl::fatal as the end of the process and would go on without
// a display.
[[noreturn]] void FatalOnOpen(const char*, ...) { std::longjmp(openFailed, 1); }
}  // namespace

std::unique_ptr<Backend> Make() {
  // FLTK ends the whole process when it cannot open its display; while it
  // tries, its fatal-error hook comes back here instead (nothing of FLTK's
  // with a destructor is on the stack between), and the program then runs
  // headless.
  // FLTK also sets the character-type locale from the environment for its
  // input methods, which nothing here uses; the rest of the program keeps
  // the locale it had, screen or not.
  const std::string locale = std::setlocale(LC_CTYPE, nullptr);
  // This pointer and the locale string are set before setjmp and not changed afterwards, which is
  // what keeps their values defined after the jump. The locale is held as a copy, since setlocale
  // may reuse the storage it returned.
  void (*fatal)(const char*, ...) = Fl::fatal;
  Fl::fatal = FatalOnOpen;
  if (setjmp(openFailed) != 0) {
    Fl::fatal = fatal;
    std::setlocale(LC_CTYPE, locale.c_str());
    return nullptr;
  }
  fl_open_display();
  // The hook goes back as soon as the display is open, for openFailed must not be jumped to once
  // this function has returned.
  Fl::fatal = fatal;
  std::setlocale(LC_CTYPE, locale.c_str());
  // Built only now, because the constructor measures fonts and needs the open display. Null,
  // returned above, tells the caller that there is no screen.
  return std::make_unique<ScreenBackend>();
}

}  // namespace screen

}  // namespace win
