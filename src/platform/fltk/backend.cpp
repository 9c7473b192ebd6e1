// The screen backend: real windows on an X display through FLTK. This part
// is the glue: the backend's life, its look at the display between
// messages, timers, boxes, the help viewer, and what the window manager asks
// of a window's widgets when it is shown, moved, renamed or destroyed.
#include "platform/fltk/screen.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csetjmp>
#include <cstdlib>

extern char** environ;

namespace win::fltk {

ScreenBackend* theScreen = nullptr;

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

}  // namespace win::fltk

namespace win::screen {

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
  return std::make_unique<fltk::ScreenBackend>();
}

}  // namespace win::screen
