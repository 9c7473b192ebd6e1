// The screen backend: real windows on an X display through FLTK.
//
// The procedures above this layer were written for a message model in which
// nothing happens between two pumps, so FLTK is used only as a drawing and
// input library: its event handlers never call a procedure directly. A
// click, a key, a close box or a timer tick becomes a message in the window
// manager's queue, and only PeekMessage, GetMessage and the nested loops of
// modal dialogs and message boxes take messages out of it. Painting is the
// one synchronous path: FLTK's draw() of a widget sends WM_PAINT to the
// window's procedure, which paints through MoveTo, LineTo, TextOut and the
// rest while that draw is in progress.
//
// The handle table, focus, dialog keys and the rest of the window manager
// are shared with the headless backend (window_manager.h); what is here is
// FLTK's part: widgets, drawing, native events.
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
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/window.h"
#include "platform/window_manager.h"

extern char** environ;

namespace win {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = WindowKind;
using Window = ManagedWindow;

class ScreenBackend;
ScreenBackend* theScreen = nullptr;  // the one instance, for widgets

constexpr Color kFace{192, 192, 192};
constexpr Color kShadow{128, 128, 128};
constexpr Color kWhite{255, 255, 255};
constexpr Color kBlack{0, 0, 0};
constexpr int kBarSize = 16;  // scroll bar thickness and arrow length
constexpr int kBoxIconStop = -MB_ICONSTOP, kBoxIconQuestion = -MB_ICONQUESTION,
              kBoxIconExclamation = -MB_ICONEXCLAMATION, kBoxIconInformation = -MB_ICONINFORMATION;

Fl_Color ToFl(Color c) { return fl_rgb_color(c.r, c.g, c.b); }

struct Font {
  Fl_Font face = FL_HELVETICA;
  int size = 10;
};

struct Painted {
  int x = 0, y = 0;
  std::string text;
};

// FLTK's part of a window.
struct FlWindow final : NativeWindow {
  Font dialogFont;          // dialogs
  double baseX = 1;         // dialogs: the font's base units
  int baseY = 1;
  uint64_t draws = 0;       // top-level windows
  std::vector<Painted> painted;
  // Widgets (owned by FLTK's tree; the top-level window owns the rest).
  Fl_Double_Window* window = nullptr;
  Fl_Widget* widget = nullptr;
  class BarWidget* bars[2] = {nullptr, nullptr};
  std::unique_ptr<Fl_RGB_Image> iconImage;
};

FlWindow& Nat(const Window& w) { return *static_cast<FlWindow*>(w.native.get()); }

// ---------------------------------------------------------------------------
// Widgets. Each knows its handle only; everything else is in the window
// manager's table, so a widget whose window has been destroyed does nothing.

class TopWindow final : public Fl_Double_Window {
 public:
  TopWindow(Hwnd hwnd, int w, int h) : Fl_Double_Window(w, h), hwnd_(hwnd) {
    end();
    box(FL_FLAT_BOX);
  }
  Hwnd hwnd() const { return hwnd_; }
  void draw() override;
  void resize(int x, int y, int w, int h) override;
  int handle(int event) override;
  void DrawChildren() { draw_children(); }

 private:
  Hwnd hwnd_;
};

class ControlWidget final : public Fl_Widget {
 public:
  ControlWidget(Hwnd hwnd, int x, int y, int w, int h) : Fl_Widget(x, y, w, h), hwnd_(hwnd) {
    clear_visible_focus();
  }
  void draw() override;
  int handle(int event) override;

 private:
  Hwnd hwnd_;
  bool tracking_ = false;
};

class ChildGroup final : public Fl_Group {
 public:
  ChildGroup(Hwnd hwnd, int x, int y, int w, int h) : Fl_Group(x, y, w, h), hwnd_(hwnd) {
    end();
    clear_visible_focus();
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
  ~BarWidget() override { Fl::remove_timeout(Repeat, this); }
  void draw() override;
  int handle(int event) override;

 private:
  enum Part { NoPart, ArrowBack, ArrowForward, PageBack, PageForward, Thumb };
  int Length() const { return bar_ == SB_VERT ? h() : w(); }
  int Start() const { return bar_ == SB_VERT ? y() : x(); }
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
  int dragPos_ = 0;
  int grab_ = 0;
};

// ---------------------------------------------------------------------------

struct PaintContext {
  Hwnd hwnd = 0;
  int ox = 0, oy = 0;  // the client area's origin in window coordinates
  Rect update;
  Color pen = kBlack;
  Point pos;
  Hfont font = 0;
};

class ScreenBackend final : public WindowManager {
 public:
  ScreenBackend();
  ~ScreenBackend() override;

  const char* Name() const override { return "screen"; }

  // Messages: the display is looked at while the queue is read.
  bool PeekMessage(Msg& msg) override;
  bool GetMessage(Msg& msg) override;
  void WaitMessage(unsigned timeoutMs) override;

  // Boxes and cursors.
  int MessageBox(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags) override;
  void SetCursor(Cursor c) override;
  Cursor CurrentCursor() override { return cursor_; }

  // Fonts and painting.
  Hfont CreateFont(const FontSpec& font) override;
  bool DeleteFont(Hfont f) override { return fonts_.erase(f) != 0; }
  Rect BeginPaint(Hwnd h) override;
  void EndPaint(Hwnd) override {}
  void SelectPen(Hwnd h, Color c) override;
  void MoveTo(Hwnd h, int x, int y) override;
  void LineTo(Hwnd h, int x, int y) override;
  void FrameRect(Hwnd h, const Rect& r, Color c) override;
  Hfont SelectFont(Hwnd h, Hfont f) override;
  TextMetrics GetTextMetrics(Hwnd h) override;
  Size GetTextExtent(Hwnd h, const std::string& text) override;
  void TextOut(Hwnd h, int x, int y, const std::string& text) override;
  bool UpdateWindow(Hwnd h) override;

  bool OpenHelp(Hwnd owner, const std::string& path) override;
  void SetClassIcon(Hwnd h, int iconResource) override;

  // The standard looks, painted by the built-in procedures.
  void PaintStandard(Hwnd h) override;

  // ----- For the widgets ---------------------------------------------------
  void DrawTop(TopWindow* tw);
  void DrawChild(ChildGroup* g, Hwnd h);
  void DrawControl(Fl_Widget* widget, Hwnd h);
  // Mouse on a push button: pressed while held inside, a click on release.
  int ButtonMouse(Fl_Widget* widget, Hwnd h, int event, bool& tracking);
  void TopResized(Hwnd h, int width, int height);
  static void CloseCallback(Fl_Widget* widget, void*);
  // Keys from the display become messages for the window with the focus.
  int Key(int event, Fl_Window* fw);
  static int Dispatch(int event, Fl_Window* fw);

 protected:
  // ----- The window manager's native parts ---------------------------------
  void NativeDialog(Hwnd dlg, const DialogTemplate& t) override;
  Rect DialogUnitsToPixels(Hwnd dlg, const Rect& du) override;
  void NativeControl(Hwnd h) override;
  void NativeChild(Hwnd h) override;
  void NativeFrame(Hwnd h) override;
  Size NativeFrameLimits(Hwnd h, const MinMaxInfo& limits) override;
  void DefaultFrameSize(int& width, int& height) override;
  void DefaultFramePlace(int& x, int& y) override;
  void NativeShowNew(Hwnd h) override;
  void NativeShow(Hwnd h) override;
  void NativeMoveTop(Hwnd h, int x, int y, int width, int height) override;
  void NativeMoved(Hwnd h) override;
  void NativeTitle(Hwnd h) override;
  void NativeDestroyed(Hwnd h, bool isTop, std::unique_ptr<NativeWindow> native) override;
  void Forget(Hwnd h) override;
  Size ClientSize(Hwnd h) override;
  void Invalidate(Hwnd h) override;
  void ScrollRangeSet(Hwnd h, ScrollBar bar, bool redraw) override;
  void ScrollPosSet(Hwnd h, ScrollBar bar, bool redraw) override;
  void TimerStarted(const Timer& t) override;
  void TimerStopped(const Timer& t) override;
  void Changed() override { dirty_ = true; }
  void Idle() override { Process(0.25); }

 private:
  // ----- Creation ----------------------------------------------------------
  FlWindow& Attach(Hwnd h);
  static void BaseUnits(const Font& f, double& baseX, int& baseY);
  Hwnd MakeBox(Hwnd ownerTop, const std::string& text, const std::string& caption, unsigned flags);

  // ----- The display -------------------------------------------------------
  // Looks at the display without waiting; then, when asked to and nothing
  // is queued, waits up to `wait` seconds for it.
  void Process(double wait);
  static void TimerFired(void* key);
  void Reap(bool all);
  // Redraws asked for while a paint was in progress; FLTK would forget them.
  bool ApplyPending();

  // ----- Painting ----------------------------------------------------------
  void Paint(Hwnd h, int ox, int oy, int clipW, int clipH, int clientW = -1, int clientH = -1);
  const Font& MeasuringFont(Hwnd h);
  const Font& ControlFont(const Window& w);
  static void UseFont(const Font& f) { fl_font(f.face, f.size); }
  static int SansSerifCell(int cell);
  static int PointsToCell(int points) { return (std::max(1, points) * 96 + 36) / 72 * 6 / 5; }
  static int FitSize(Fl_Font face, int cell);
  static void Frame3D(int x, int y, int w, int h, Color topLeft, Color bottomRight);
  void PaintStatic(const Window& w, int x, int y, int cw, int ch);
  static void WrapInto(const std::string& para, int width, std::vector<std::string>& out);
  void PaintIcon(Window& w, int x, int y);
  void PaintButton(Hwnd h, Window& w, int x, int y, int cw, int ch);

  // ----- Layout ------------------------------------------------------------
  void PlaceWidget(Hwnd h);
  static Size ClientSize(const Window& w);
  // Places a class window's scroll bars; a change of the client size is
  // told with WM_SIZE, as the system does when a bar comes or goes.
  void Relayout(Hwnd h, bool notify = true);

  // ----- Keyboard ----------------------------------------------------------
  static unsigned VirtualKey(int key);

  // ----- The dump ----------------------------------------------------------
  static std::string Escape(const std::string& text);
  static const char* KindName(Kind k);
  // `now`: before a wait, when a file kept back by the rate would stay
  // stale until the next event.
  void Dump(bool now = false);

  std::map<Hfont, Font> fonts_;
  Font systemFont_;
  std::vector<pid_t> children_;
  std::set<Hwnd> pendingRedraw_;
  std::set<Hwnd> pendingLayout_;
  PaintContext paint_;
  Hfont nextFont_ = 1;
  Cursor cursor_ = Cursor::Arrow;
  int cascade_ = 0;
  Clock::time_point lastCheck_;
  uint32_t clockCheck_ = 0;
  std::string dumpPath_;
  bool dirty_ = true;
  bool drewSinceDump_ = false;
  Clock::time_point lastDump_;
};

// ---------------------------------------------------------------------------
// The backend.

ScreenBackend::ScreenBackend() {
  theScreen = this;
  Fl::background(kFace.r, kFace.g, kFace.b);
  Fl::visible_focus(0);
  Fl::event_dispatch(Dispatch);
  // Every window's WM_CLASS: a taskbar groups them under the desktop
  // entry's StartupWMClass.
  Fl_Window::default_xclass("mirrovel");
#if MIRROVEL_TEST_HOOKS
  if (const char* p = std::getenv("MIRROVEL_SCREEN_DUMP")) dumpPath_ = p;
#endif
  systemFont_ = {FL_HELVETICA_BOLD, FitSize(FL_HELVETICA_BOLD, 16)};
}

ScreenBackend::~ScreenBackend() {
  std::vector<Hwnd> tops;
  for (auto& [h, w] : Windows()) {
    if (w.top == h) tops.push_back(h);
  }
  for (Hwnd h : tops) DestroyWindow(h);
  for (const Timer& t : Timers()) Fl::remove_timeout(TimerFired, reinterpret_cast<void*>(t.key));
  Fl::event_dispatch(nullptr);
  Fl::check();
  Reap(false);
  theScreen = nullptr;
}

bool ScreenBackend::PeekMessage(Msg& msg) {
  // The engine pumps once per entry; looking at the display every few
  // milliseconds is enough to stay responsive and keeps drawing from
  // dominating a run over many small files.
  // ... and the clock itself only on every sixteenth look.
  if ((clockCheck_++ & 15) == 0 && Clock::now() - lastCheck_ >= std::chrono::milliseconds(8)) Process(0.0);
  return Pop(msg);
}

bool ScreenBackend::GetMessage(Msg& msg) {
  Process(0.0);
  for (;;) {
    if (Pop(msg)) return msg.message != WM_QUIT;
    Process(1.0);
  }
}

void ScreenBackend::WaitMessage(unsigned timeoutMs) {
  if (HasPending()) return;
  Process(timeoutMs / 1000.0);
}

int ScreenBackend::MessageBox(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags) {
  return static_cast<int>(Modal(owner, [&](Hwnd ownerTop) { return MakeBox(ownerTop, text, caption, flags); }));
}

void ScreenBackend::SetCursor(Cursor c) {
  cursor_ = c;
  for (auto& [h, w] : Windows()) {
    if (w.top == h) Nat(w).window->cursor(c == Cursor::Wait ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  }
  // Nothing may pump for a while (an abort unwinding): the server must
  // have the cursor now.
  Fl::flush();
  dirty_ = true;
}

bool ScreenBackend::OpenHelp(Hwnd, const std::string& path) {
  // The viewer is started, never waited for; its path is one argument and
  // no shell sees it. A missing viewer is not our matter.
  Reap(false);
  std::string program = "xdg-open";
  std::string argument = path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
  children_.push_back(pid);
  return true;
}

void ScreenBackend::SetClassIcon(Hwnd h, int iconResource) {
  Window* w = Find(h);
  const IconImage* icon = FindIcon(iconResource);
  if (!w || w->top != h || !icon) return;
  FlWindow& n = Nat(*w);
  n.iconImage = std::make_unique<Fl_RGB_Image>(icon->rgba.data(), icon->width, icon->height, 4);
  n.window->icon(n.iconImage.get());
}

void ScreenBackend::TopResized(Hwnd h, int width, int height) {
  Window* w = Find(h);
  if (!w || w->kind != Kind::Frame) return;
  SendMessage(h, WM_SIZE, 0, static_cast<LParam>(width | (height << 16)));
  if (Window* again = Find(h)) Nat(*again).window->redraw();
  dirty_ = true;
}

void ScreenBackend::CloseCallback(Fl_Widget* widget, void*) {
  auto* tw = dynamic_cast<TopWindow*>(widget);
  if (theScreen && tw) theScreen->CloseBox(tw->hwnd());
}

void ScreenBackend::NativeShowNew(Hwnd h) { Nat(*Find(h)).window->show(); }

void ScreenBackend::NativeShow(Hwnd h) {
  Window* w = Find(h);
  if (w->top == h) {
    Nat(*w).window->show();
  } else if (Nat(*w).widget) {
    Nat(*w).widget->show();
  }
}

void ScreenBackend::NativeMoveTop(Hwnd h, int x, int y, int width, int height) {
  Nat(*Find(h)).window->resize(x, y, width, height);
}

void ScreenBackend::NativeTitle(Hwnd h) {
  Window* w = Find(h);
  Nat(*w).window->copy_label(w->text.c_str());
}

void ScreenBackend::NativeDestroyed(Hwnd, bool isTop, std::unique_ptr<NativeWindow> native) {
  auto* n = static_cast<FlWindow*>(native.get());
  if (!n) return;
  Fl_Widget* widget = isTop ? static_cast<Fl_Widget*>(n->window) : n->widget;
  if (isTop) {
    widget->hide();
    Fl::delete_widget(widget);
  } else if (widget) {
    if (Fl_Group* g = widget->parent()) {
      g->remove(widget);
      g->redraw();
    }
    Fl::delete_widget(widget);
  }
}

void ScreenBackend::Forget(Hwnd h) {
  pendingRedraw_.erase(h);
  pendingLayout_.erase(h);
}

void ScreenBackend::Invalidate(Hwnd h) {
  Window* w = Find(h);
  if (!w || !w->native || !Nat(*w).widget) return;
  if (paint_.hwnd != 0) {
    pendingRedraw_.insert(h);
  } else {
    Nat(*w).widget->redraw();
  }
}

void ScreenBackend::ScrollRangeSet(Hwnd h, ScrollBar bar, bool redraw) {
  Window* w = Find(h);
  BarWidget* b = Nat(*w).bars[bar];
  if (!b) return;
  const bool shown = w->scrollMax[bar] > w->scrollMin[bar];
  if (shown != (b->visible() != 0)) {
    // A bar that comes or goes changes the client area; during a paint
    // that must wait until the paint is over.
    if (paint_.hwnd != 0) {
      pendingLayout_.insert(h);
    } else {
      Relayout(h);
    }
  } else if (redraw) {
    b->redraw();
  }
}

void ScreenBackend::ScrollPosSet(Hwnd h, ScrollBar bar, bool) {
  if (BarWidget* b = Nat(*Find(h)).bars[bar]) b->redraw();
}

void ScreenBackend::TimerStarted(const Timer& t) {
  Fl::add_timeout(t.period / 1000.0, TimerFired, reinterpret_cast<void*>(t.key));
}

void ScreenBackend::TimerStopped(const Timer& t) { Fl::remove_timeout(TimerFired, reinterpret_cast<void*>(t.key)); }

void ScreenBackend::TimerFired(void* key) {
  if (!theScreen) return;
  if (const Timer* t = theScreen->Tick(reinterpret_cast<uintptr_t>(key))) {
    Fl::add_timeout(std::chrono::duration<double>(t->due - Clock::now()).count(), TimerFired, key);
  }
}

void ScreenBackend::Process(double wait) {
  Fl::check();
  lastCheck_ = Clock::now();
  if (ApplyPending()) Fl::flush();
  Reap(false);
  const bool willWait = wait > 0 && !HasPending();
  Dump(willWait);  // what was dispatched is told before the wait
  if (!willWait) return;
  Fl::wait(wait);
  lastCheck_ = Clock::now();
  if (ApplyPending()) Fl::flush();
  Dump(false);
}

void ScreenBackend::Reap(bool all) {
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    const pid_t r = waitpid(*it, &status, all ? 0 : WNOHANG);
    it = (r == *it || (r < 0 && errno != EINTR)) ? children_.erase(it) : it + 1;
  }
}

bool ScreenBackend::ApplyPending() {
  if (pendingRedraw_.empty() && pendingLayout_.empty()) return false;
  std::set<Hwnd> layout;
  layout.swap(pendingLayout_);
  for (Hwnd h : layout) {
    if (IsWindow(h)) Relayout(h);
  }
  std::set<Hwnd> redraw;
  redraw.swap(pendingRedraw_);
  for (Hwnd h : redraw) {
    if (Window* w = Find(h)) Nat(*w).widget->redraw();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Dialogs, controls and frames: their widgets.

FlWindow& ScreenBackend::Attach(Hwnd h) {
  Window* w = Find(h);
  w->native = std::make_unique<FlWindow>();
  return Nat(*w);
}

// The dialog font's base units: the average width of the 52 letters and
// the character height. The width is not rounded to whole pixels as the
// classic rule does: the faces here are wider for their height than the
// one the templates were laid out for, and a label that filled its
// control there would lose its last letter here.
void ScreenBackend::BaseUnits(const Font& f, double& baseX, int& baseY) {
  UseFont(f);
  baseX = std::max(1.0, fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0);
  baseY = std::max(1, fl_height());
}

void ScreenBackend::NativeDialog(Hwnd dlg, const DialogTemplate& t) {
  FlWindow& n = Attach(dlg);
  n.dialogFont = {FL_HELVETICA, FitSize(FL_HELVETICA, SansSerifCell(PointsToCell(t.pointSize)))};
  BaseUnits(n.dialogFont, n.baseX, n.baseY);
  const Rect r = DialogUnitsToPixels(dlg, {t.x, t.y, t.cx, t.cy});  // right, bottom: the size
  Window& d = *Find(dlg);
  int x = r.left, y = r.top;
  if (Window* o = Find(TopOf(d.parent))) {
    x += Nat(*o).window->x();
    y += Nat(*o).window->y();
  }
  auto* tw = new TopWindow(dlg, std::max(1, r.right), std::max(1, r.bottom));
  tw->position(x, y);
  tw->copy_label(t.caption.c_str());
  tw->callback(CloseCallback);
  n.window = tw;
  n.widget = tw;
  d.rect = {x, y, x + tw->w(), y + tw->h()};
}

Rect ScreenBackend::DialogUnitsToPixels(Hwnd dlg, const Rect& du) {
  const FlWindow& n = Nat(*Find(dlg));
  auto px = [&](int v) { return static_cast<int>(v * n.baseX / 4); };
  auto py = [&](int v) { return v * n.baseY / 8; };
  return {px(du.left), py(du.top), px(du.right), py(du.bottom)};
}

// A control of a dialog or a frame; the first made lies on top, as the
// template's order says.
void ScreenBackend::NativeControl(Hwnd h) {
  FlWindow& n = Attach(h);
  const Window& w = *Find(h);
  const Rect& r = w.rect;
  const int extra = w.kind == Kind::Panel ? 1 : 0;
  Fl_Group::current(nullptr);
  auto* widget = new ControlWidget(h, r.left, r.top, r.right - r.left + extra, r.bottom - r.top + extra);
  n.widget = widget;
  Nat(*Find(w.parent)).window->insert(*widget, 0);
}

void ScreenBackend::NativeChild(Hwnd h) {
  FlWindow& n = Attach(h);
  const Window& w = *Find(h);
  const int x = w.rect.left, y = w.rect.top;
  const int width = w.rect.right - w.rect.left, height = w.rect.bottom - w.rect.top;
  Fl_Group::current(nullptr);
  auto* g = new ChildGroup(h, x, y, std::max(0, width), std::max(0, height));
  n.widget = g;
  for (ScrollBar bar : {SB_HORZ, SB_VERT}) {
    if (!(w.style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL))) continue;
    Fl_Group::current(nullptr);
    n.bars[bar] = new BarWidget(h, bar, x, y, kBarSize, kBarSize);
    n.bars[bar]->hide();
    g->add(n.bars[bar]);
  }
  Nat(*Find(w.parent)).window->insert(*g, 0);
  Relayout(h, false);
}

// The platform's default size and place: three quarters of the screen at
// most, a cascade from the top left.
void ScreenBackend::DefaultFrameSize(int& width, int& height) {
  width = std::min(760, Fl::w() * 3 / 4);
  height = std::min(540, Fl::h() * 3 / 4);
}

void ScreenBackend::DefaultFramePlace(int& x, int& y) {
  x = 40 + 24 * (cascade_ % 8);
  y = 40 + 24 * (cascade_ % 8);
  ++cascade_;
}

void ScreenBackend::NativeFrame(Hwnd h) {
  FlWindow& n = Attach(h);
  const Window& w = *Find(h);
  Fl_Group::current(nullptr);
  auto* tw = new TopWindow(h, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top);
  tw->position(w.rect.left, w.rect.top);
  tw->copy_label(w.text.c_str());
  tw->callback(CloseCallback);
  n.window = tw;
  n.widget = tw;
}

Size ScreenBackend::NativeFrameLimits(Hwnd h, const MinMaxInfo& limits) {
  const Window& w = *Find(h);
  Fl_Double_Window* tw = Nat(w).window;
  if (w.style & WS_SIZEBOX) {
    // Window managers own the frame here, so the smallest size applies
    // to the client area.
    tw->size_range(std::max(1, limits.minTrackSize.x), std::max(1, limits.minTrackSize.y), 0, 0);
    if (tw->w() < limits.minTrackSize.x || tw->h() < limits.minTrackSize.y) {
      tw->size(std::max(tw->w(), limits.minTrackSize.x), std::max(tw->h(), limits.minTrackSize.y));
    }
  } else {
    tw->size_range(tw->w(), tw->h(), tw->w(), tw->h());
  }
  return {tw->w(), tw->h()};
}

Hwnd ScreenBackend::MakeBox(Hwnd ownerTop, const std::string& text, const std::string& caption, unsigned flags) {
  const Font font{FL_HELVETICA, FitSize(FL_HELVETICA, SansSerifCell(13))};
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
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

  const std::vector<BoxButton> buttons = BoxButtons(flags);
  const unsigned iconFlag = flags & 0xF0;
  const bool hasIcon = iconFlag != 0;
  const int margin = 12, iconSize = 32, buttonW = 75, buttonH = 23, gap = 8;
  const int textX = hasIcon ? margin + iconSize + margin : margin;
  const int contentH = std::max(textH, hasIcon ? iconSize : 0);
  const int textY = margin + (contentH - textH) / 2;
  const int rowW = static_cast<int>(buttons.size()) * buttonW + (static_cast<int>(buttons.size()) - 1) * gap;
  const int width = std::max({textX + textW + margin + 8, rowW + 2 * margin, 160});
  const int buttonY = margin + contentH + 14;
  const int height = buttonY + buttonH + margin;

  int x = (Fl::w() - width) / 2, y = (Fl::h() - height) / 2;
  if (Window* o = Find(ownerTop)) {
    x = Nat(*o).window->x() + (Nat(*o).window->w() - width) / 2;
    y = Nat(*o).window->y() + (Nat(*o).window->h() - height) / 2;
  }
  const Hwnd box = NewBox(ownerTop, caption);
  FlWindow& n = Attach(box);
  Window& b = *Find(box);
  n.dialogFont = font;
  for (const BoxButton& button : buttons) b.boxButtons.push_back(button.id);
  Fl_Group::current(nullptr);
  auto* tw = new TopWindow(box, width, height);
  tw->position(std::max(0, x), std::max(0, y));
  tw->copy_label(caption.c_str());
  tw->callback(CloseCallback);
  n.window = tw;
  n.widget = tw;

  int bx = (width - rowW) / 2;
  for (size_t i = 0; i < buttons.size(); ++i) {
    const Hwnd h = AddControl(box, Kind::Button, buttons[i].id, buttons[i].label,
                              {bx, buttonY, bx + buttonW, buttonY + buttonH});
    Find(h)->tabStop = true;
    Find(h)->defaultStyle = i == 0;
    bx += buttonW + gap;
  }
  const Hwnd label = AddControl(box, Kind::Static, -1, text, {textX, textY, textX + textW + 8, textY + textH});
  (void)label;
  if (hasIcon) {
    const Hwnd icon = AddControl(box, Kind::Icon, -1, "", {margin, margin, margin + iconSize, margin + iconSize});
    Find(icon)->icon = -static_cast<int>(iconFlag);
  }
  SetFocus(Find(box)->children.front());
  tw->show();
  return box;
}

// ---------------------------------------------------------------------------
// Layout.

void ScreenBackend::NativeMoved(Hwnd h) {
  Window* w = Find(h);
  PlaceWidget(h);
  if (Window* t = Find(w->top)) Nat(*t).window->redraw();
  if (w->kind == Kind::Child) Relayout(h, false);
}

void ScreenBackend::PlaceWidget(Hwnd h) {
  Window* w = Find(h);
  if (!w || !Nat(*w).widget) return;
  const int extra = w->kind == Kind::Panel ? 1 : 0;
  Nat(*w).widget->resize(w->rect.left, w->rect.top, std::max(0, w->rect.right - w->rect.left + extra),
                         std::max(0, w->rect.bottom - w->rect.top + extra));
}

Size ScreenBackend::ClientSize(Hwnd h) {
  Window* w = Find(h);
  if (!w) return {};
  if (w->top == h) return {Nat(*w).window->w(), Nat(*w).window->h()};
  if (w->kind == Kind::Child) return ClientSize(*w);
  return {w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
}

Size ScreenBackend::ClientSize(const Window& w) {
  const FlWindow& n = Nat(w);
  int cw = w.rect.right - w.rect.left, ch = w.rect.bottom - w.rect.top;
  if (n.bars[SB_VERT] && n.bars[SB_VERT]->visible()) cw -= kBarSize;
  if (n.bars[SB_HORZ] && n.bars[SB_HORZ]->visible()) ch -= kBarSize;
  return {std::max(0, cw), std::max(0, ch)};
}

void ScreenBackend::Relayout(Hwnd h, bool notify) {
  Window* w = Find(h);
  if (!w || w->kind != Kind::Child) return;
  FlWindow& n = Nat(*w);
  const Size before = ClientSize(*w);
  for (ScrollBar bar : {SB_HORZ, SB_VERT}) {
    if (!n.bars[bar]) continue;
    if (w->scrollMax[bar] > w->scrollMin[bar]) {
      n.bars[bar]->show();
    } else {
      n.bars[bar]->hide();
    }
  }
  const Size after = ClientSize(*w);
  const int x = w->rect.left, y = w->rect.top;
  if (n.bars[SB_VERT]) n.bars[SB_VERT]->resize(x + after.cx, y, kBarSize, after.cy);
  if (n.bars[SB_HORZ]) n.bars[SB_HORZ]->resize(x, y + after.cy, after.cx, kBarSize);
  n.widget->redraw();
  if (notify && (before.cx != after.cx || before.cy != after.cy)) {
    SendMessage(h, WM_SIZE, 0, static_cast<LParam>(after.cx | (after.cy << 16)));
  }
}

// ---------------------------------------------------------------------------
// Painting: fonts, the paint context, the standard looks.

Hfont ScreenBackend::CreateFont(const FontSpec& font) {
  Font f;
  if (font.face == "Courier New" || font.fixedPitch) {
    f.face = FL_COURIER;
    f.size = FitSize(FL_COURIER, std::max(6, font.height));
  } else {
    f.face = FL_HELVETICA;
    f.size = FitSize(FL_HELVETICA, SansSerifCell(font.height));
  }
  const Hfont h = nextFont_++;
  fonts_[h] = f;
  return h;
}

Rect ScreenBackend::BeginPaint(Hwnd h) {
  if (paint_.hwnd != h) return {};
  Window* w = Find(h);
  if (w && w->kind != Kind::Static) Nat(*w).painted.clear();
  return paint_.update;
}

void ScreenBackend::SelectPen(Hwnd h, Color c) {
  if (paint_.hwnd == h) paint_.pen = c;
}

void ScreenBackend::MoveTo(Hwnd h, int x, int y) {
  if (paint_.hwnd == h) paint_.pos = {x, y};
}

void ScreenBackend::LineTo(Hwnd h, int x, int y) {
  if (paint_.hwnd != h) return;
  const Point from = paint_.pos;
  paint_.pos = {x, y};
  fl_color(ToFl(paint_.pen));
  // The end point belongs to the next line, not to this one.
  int ex = x, ey = y;
  if (from.y == y && from.x != x) {
    ex += from.x < x ? -1 : 1;
  } else if (from.x == x && from.y != y) {
    ey += from.y < y ? -1 : 1;
  } else if (from.x == x && from.y == y) {
    return;
  }
  fl_line(paint_.ox + from.x, paint_.oy + from.y, paint_.ox + ex, paint_.oy + ey);
}

void ScreenBackend::FrameRect(Hwnd h, const Rect& r, Color c) {
  if (paint_.hwnd != h || r.right <= r.left || r.bottom <= r.top) return;
  fl_color(ToFl(c));
  fl_rect(paint_.ox + r.left, paint_.oy + r.top, r.right - r.left, r.bottom - r.top);
}

Hfont ScreenBackend::SelectFont(Hwnd h, Hfont f) {
  if (paint_.hwnd != h) return 0;
  const Hfont old = paint_.font;
  paint_.font = f;
  return old;
}

TextMetrics ScreenBackend::GetTextMetrics(Hwnd h) {
  UseFont(MeasuringFont(h));
  const bool fixed = MeasuringFont(h).face == FL_COURIER;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const int average = fixed ? static_cast<int>(fl_width('x') + 0.5)
                            : static_cast<int>(fl_width(kAlphabet) / 52.0 + 0.5);
  return {fl_height(), 0, std::max(1, average)};
}

Size ScreenBackend::GetTextExtent(Hwnd h, const std::string& text) {
  UseFont(MeasuringFont(h));
  return {static_cast<int>(fl_width(text.data(), static_cast<int>(text.size())) + 0.5), fl_height()};
}

void ScreenBackend::TextOut(Hwnd h, int x, int y, const std::string& text) {
  if (paint_.hwnd != h) return;
  UseFont(MeasuringFont(h));
  fl_color(FL_BLACK);
  fl_draw(text.data(), static_cast<int>(text.size()), paint_.ox + x, paint_.oy + y + fl_height() - fl_descent());
  if (Window* w = Find(h)) {
    Nat(*w).painted.push_back({x, y, text});
    dirty_ = true;
  }
}

bool ScreenBackend::UpdateWindow(Hwnd h) {
  if (!IsWindow(h)) return false;
  if (paint_.hwnd == 0) {
    ApplyPending();
    Fl::flush();
  }
  return true;
}

// Draws a top-level window: its background and its own painting first,
// the children over it.
void ScreenBackend::DrawTop(TopWindow* tw) {
  Window* w = Find(tw->hwnd());
  if (!w) return;
  if (tw->damage() & ~FL_DAMAGE_CHILD) {
    fl_color(ToFl(w->background));
    fl_rectf(0, 0, tw->w(), tw->h());
    if (w->kind == Kind::Frame) Paint(tw->hwnd(), 0, 0, tw->w(), tw->h());
  }
  tw->DrawChildren();
  ++Nat(*w).draws;
  drewSinceDump_ = true;
  dirty_ = true;
}

void ScreenBackend::DrawChild(ChildGroup* g, Hwnd h) {
  Window* w = Find(h);
  if (!w) return;
  if (g->damage() & ~FL_DAMAGE_CHILD) {
    const Size client = ClientSize(*w);
    fl_color(ToFl(w->background));
    fl_rectf(g->x(), g->y(), client.cx, client.cy);
    if (Nat(*w).bars[0] && Nat(*w).bars[1] && Nat(*w).bars[0]->visible() && Nat(*w).bars[1]->visible()) {
      fl_color(ToFl(kFace));
      fl_rectf(g->x() + client.cx, g->y() + client.cy, kBarSize, kBarSize);
    }
    Paint(h, g->x(), g->y(), client.cx, client.cy);
  }
  g->DrawChildren();
}

void ScreenBackend::DrawControl(Fl_Widget* widget, Hwnd h) {
  Window* w = Find(h);
  if (!w) return;
  const int cw = w->rect.right - w->rect.left, ch = w->rect.bottom - w->rect.top;
  // A frame panel's lower and right lines lie on the pixel past its client
  // area (the rectangle's right and bottom are one past its last pixel);
  // its clip takes them in so the frame shows raised.
  const int extra = w->kind == Kind::Panel ? 1 : 0;
  Paint(h, widget->x(), widget->y(), cw + extra, ch + extra, cw, ch);
}

void ScreenBackend::Paint(Hwnd h, int ox, int oy, int clipW, int clipH, int clientW, int clientH) {
  Window* w = Find(h);
  if (!w || paint_.hwnd != 0) return;
  paint_ = PaintContext{};
  paint_.hwnd = h;
  paint_.ox = ox;
  paint_.oy = oy;
  paint_.update = {0, 0, clientW < 0 ? clipW : clientW, clientH < 0 ? clipH : clientH};
  fl_push_clip(ox, oy, clipW, clipH);
  SendMessage(h, WM_PAINT, 0, 0);
  fl_pop_clip();
  fl_line_style(0);
  paint_ = PaintContext{};
}

const Font& ScreenBackend::MeasuringFont(Hwnd h) {
  // A paint uses the font selected into it; any other measurement sees a
  // fresh display context, which holds the system font.
  if (paint_.hwnd == h && paint_.font != 0) {
    auto it = fonts_.find(paint_.font);
    if (it != fonts_.end()) return it->second;
  }
  return systemFont_;
}

const Font& ScreenBackend::ControlFont(const Window& w) {
  if (w.font != 0) {
    auto it = fonts_.find(w.font);
    if (it != fonts_.end()) return it->second;
  }
  if (Window* t = Find(w.top); t && t->isDialog) return Nat(*t).dialogFont;
  return systemFont_;
}

// MS Sans Serif comes in a few cell heights only (8, 10, 12, 14, 18 and
// 24 points); a request takes the largest that is not taller, and the
// smallest when all are.
int ScreenBackend::SansSerifCell(int cell) {
  static const int kCells[] = {13, 16, 20, 24, 29, 37};
  int chosen = kCells[0];
  for (int c : kCells) {
    if (c <= cell) chosen = c;
  }
  return chosen;
}

// The largest FLTK size whose line height fits the cell.
int ScreenBackend::FitSize(Fl_Font face, int cell) {
  int best = 6;
  for (int s = 6; s <= 72; ++s) {
    fl_font(face, s);
    if (fl_height() > cell) break;
    best = s;
  }
  return best;
}

void ScreenBackend::Frame3D(int x, int y, int w, int h, Color topLeft, Color bottomRight) {
  fl_color(ToFl(topLeft));
  fl_xyline(x, y, x + w - 2);
  fl_yxline(x, y, y + h - 2);
  fl_color(ToFl(bottomRight));
  fl_xyline(x, y + h - 1, x + w - 1);
  fl_yxline(x + w - 1, y, y + h - 1);
}

// The standard looks, painted by the built-in procedures.
void ScreenBackend::PaintStandard(Hwnd h) {
  Window* w = Find(h);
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

void ScreenBackend::PaintStatic(const Window& w, int x, int y, int cw, int ch) {
  fl_color(ToFl(w.background));
  fl_rectf(x, y, cw, ch);
  UseFont(ControlFont(w));
  fl_color(w.enabled ? FL_BLACK : ToFl(kShadow));
  const int lineH = fl_height();
  // One line of room: the text is cut at the right edge rather than
  // wrapped out of sight. More room: words wrap, and "\n" breaks lines.
  std::vector<std::string> lines;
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
    if (ty >= y + ch) break;
  }
}

void ScreenBackend::WrapInto(const std::string& para, int width, std::vector<std::string>& out) {
  std::string line;
  size_t pos = 0;
  while (pos <= para.size()) {
    size_t space = para.find(' ', pos);
    if (space == std::string::npos) space = para.size();
    const std::string word = para.substr(pos, space - pos);
    const std::string candidate = line.empty() ? word : line + " " + word;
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

void ScreenBackend::PaintIcon(Window& w, int x, int y) {
  if (w.icon > 0) {
    const IconImage* icon = FindIcon(w.icon);
    if (!icon) return;
    if (!Nat(w).iconImage) Nat(w).iconImage = std::make_unique<Fl_RGB_Image>(icon->rgba.data(), icon->width, icon->height, 4);
    Nat(w).iconImage->draw(x, y);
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

void ScreenBackend::PaintButton(Hwnd h, Window& w, int x, int y, int cw, int ch) {
  const bool isDefault = ShowsDefault(h);
  fl_color(ToFl(kFace));
  fl_rectf(x, y, cw, ch);
  int bx = x, by = y, bw = cw, bh = ch;
  if (isDefault) {
    fl_color(FL_BLACK);
    fl_rect(bx, by, bw, bh);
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
    if (w.text[i] == '&' && i + 1 < w.text.size()) {
      ++i;
      if (w.text[i] != '&') underline = static_cast<int>(label.size());
    }
    label += w.text[i];
  }
  UseFont(ControlFont(w));
  const int tw = static_cast<int>(fl_width(label.c_str()) + 0.5);
  const int shift = w.pressed ? 1 : 0;
  const int tx = x + (cw - tw) / 2 + shift;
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
    drawLabel(1, FL_WHITE);
    drawLabel(0, ToFl(kShadow));
  }
  if (GetFocus() == h && w.enabled) {
    fl_color(FL_BLACK);
    fl_line_style(FL_DOT, 1);
    fl_rect(x + 4, y + 4, cw - 8, ch - 8);
    fl_line_style(0);
  }
}


// ---------------------------------------------------------------------------
// The widgets.

// Mouse on a push button: pressed while held inside, a click on release.
int ScreenBackend::ButtonMouse(Fl_Widget* widget, Hwnd h, int event, bool& tracking) {
  Window* w = Find(h);
  if (!w || w->kind != Kind::Button) return 0;
  switch (event) {
    case FL_PUSH:
      if (Fl::event_button() != FL_LEFT_MOUSE || !AcceptsInput(h)) return 1;
      tracking = true;
      SetFocus(h);
      SetPressed(h, true);
      return 1;
    case FL_DRAG:
      if (tracking) SetPressed(h, Fl::event_inside(widget) != 0);
      return 1;
    case FL_RELEASE:
      if (!tracking) return 1;
      tracking = false;
      if (Find(h) && Find(h)->pressed) {
        SetPressed(h, false);
        if (AcceptsInput(h)) PostMessage(w->parent, WM_COMMAND, static_cast<WParam>(w->id), static_cast<LParam>(h));
      }
      return 1;
    default:
      return 0;
  }
}

void TopWindow::draw() {
  if (theScreen) theScreen->DrawTop(this);
}

void TopWindow::resize(int x, int y, int w, int h) {
  const bool sized = w != this->w() || h != this->h();
  Fl_Double_Window::resize(x, y, w, h);
  if (sized && theScreen) theScreen->TopResized(hwnd_, w, h);
}

int TopWindow::handle(int event) {
  switch (event) {
    case FL_FOCUS:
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
  if (Fl_Group::handle(event)) return 1;
  if (theScreen && event == FL_PUSH) {
    theScreen->ChildClicked(hwnd_);
    return 1;
  }
  return 0;
}

int BarWidget::ThumbOffset(int pos) const {
  int min = 0, max = 0, cur = 0;
  theScreen->GetScrollState(owner_, bar_, min, max, cur);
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
  return min + static_cast<int>((static_cast<long long>(along) * (max - min) + track / 2) / track);
}

BarWidget::Part BarWidget::PartAt(int offset) const {
  int min = 0, max = 0, pos = 0;
  theScreen->GetScrollState(owner_, bar_, min, max, pos);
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
        if (pos != dragPos_) {
          dragPos_ = pos;
          Request(SB_THUMBTRACK, pos);
          redraw();
        }
      }
      return 1;
    case FL_RELEASE:
      Fl::remove_timeout(Repeat, this);
      if (dragging_) {
        dragging_ = false;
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
  if (Length() >= 3 * kBarSize) box(vertical ? x() : x() + thumb, vertical ? y() + thumb : y(), false);
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The keyboard: keys from the display become messages for the focus.

int ScreenBackend::Key(int event, Fl_Window* fw) {
  auto* tw = dynamic_cast<TopWindow*>(fw);
  if (!tw) return 0;
  const Hwnd top = tw->hwnd();
  if (!AcceptsInput(top)) return 1;
  Activate(top);
  const unsigned vk = VirtualKey(Fl::event_key());
  if (vk == 0) return 0;
  KeyFromDisplay(top, event == FL_KEYDOWN, vk, Fl::event_state(FL_ALT) != 0, Fl::event_state(FL_SHIFT) != 0);
  return 1;
}

int ScreenBackend::Dispatch(int event, Fl_Window* fw) {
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
          if (!theScreen->AcceptsInput(tw->hwnd())) return 1;
          if (event == FL_PUSH) theScreen->Activate(tw->hwnd());
        }
        break;
      default:
        break;
    }
  }
  return Fl::handle_(event, fw);
}

unsigned ScreenBackend::VirtualKey(int key) {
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
  if (key >= 'a' && key <= 'z') return static_cast<unsigned>(key - 'a' + 'A');
  if (key >= '0' && key <= '9') return static_cast<unsigned>(key);
  return 0;
}


// ---------------------------------------------------------------------------
// The dump (MIRROVEL_SCREEN_DUMP).

std::string ScreenBackend::Escape(const std::string& text) {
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

const char* ScreenBackend::KindName(Kind k) {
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
void ScreenBackend::Dump(bool now) {
  if (dumpPath_.empty() || !dirty_) return;
  const auto time = Clock::now();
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
  std::snprintf(line, sizeof line, "cursor\t%s\tfocus\t%u\n", cursor_ == Cursor::Wait ? "wait" : "arrow", GetFocus());
  out += line;
  for (auto& [h, w] : Windows()) {
    if (w.top == h) {
      const bool shown = Nat(w).window->shown() && Nat(w).window->visible();
      std::snprintf(line, sizeof line, "window\t%u\t%s\t%lu\t%d\t%d\t%d\t%d\t%d\t%d\t%llu\t", h, KindName(w.kind),
                    shown ? static_cast<unsigned long>(fl_xid(Nat(w).window)) : 0UL, Nat(w).window->x(), Nat(w).window->y(),
                    Nat(w).window->w(), Nat(w).window->h(), shown ? 1 : 0, AcceptsInput(h) ? 1 : 0,
                    static_cast<unsigned long long>(Nat(w).draws));
      out += line + Escape(w.text) + "\n";
      continue;
    }
    std::string flags;
    if (w.enabled) flags += 'E';
    if (w.kind == Kind::Button && ShowsDefault(h)) flags += 'D';
    if (GetFocus() == h) flags += 'F';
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
                      Nat(w).bars[bar] && Nat(w).bars[bar]->visible() ? 1 : 0);
        out += line;
      }
    }
    for (const Painted& p : Nat(w).painted) {
      std::snprintf(line, sizeof line, "painted\t%u\t%d\t%d\t", h, p.x, p.y);
      out += line + Escape(p.text) + "\n";
    }
  }
  const std::string tmp = dumpPath_ + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) == 0 && ok) std::rename(tmp.c_str(), dumpPath_.c_str());
  }
}

}  // namespace

namespace screen {

namespace {
jmp_buf openFailed;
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
  void (*fatal)(const char*, ...) = Fl::fatal;
  Fl::fatal = FatalOnOpen;
  if (setjmp(openFailed) != 0) {
    Fl::fatal = fatal;
    std::setlocale(LC_CTYPE, locale.c_str());
    return nullptr;
  }
  fl_open_display();
  Fl::fatal = fatal;
  std::setlocale(LC_CTYPE, locale.c_str());
  return std::make_unique<ScreenBackend>();
}

}  // namespace screen

}  // namespace win
