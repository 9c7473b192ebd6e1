// The screen backend's parts: the widgets, FLTK's part of a window and the
// backend class, whose members are defined by responsibility in this
// directory (backend, widgets, dialog builder, painter, keyboard, screen
// dump).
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
#pragma once

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/window.h"
#include "platform/window_manager.h"

namespace win::fltk {

using Clock = std::chrono::steady_clock;
using Kind = WindowKind;
using Window = ManagedWindow;

class ScreenBackend;
extern ScreenBackend* theScreen;  // the one instance, for widgets

constexpr Color kFace{192, 192, 192};
constexpr Color kShadow{128, 128, 128};
constexpr Color kWhite{255, 255, 255};
constexpr Color kBlack{0, 0, 0};
constexpr int kBarSize = 16;  // scroll bar thickness and arrow length
constexpr int kBoxIconStop = -MB_ICONSTOP, kBoxIconQuestion = -MB_ICONQUESTION,
              kBoxIconExclamation = -MB_ICONEXCLAMATION, kBoxIconInformation = -MB_ICONINFORMATION;

inline Fl_Color ToFl(Color c) { return fl_rgb_color(c.r, c.g, c.b); }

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

inline FlWindow& Nat(const Window& w) { return *static_cast<FlWindow*>(w.native.get()); }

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

}  // namespace win::fltk
