/*
 * Keeps windows as records looked up by handle, and runs dialogs, focus, keyboard handling, timers
 * and messages on them, leaving display work to hooks such as the Native ones. Creation fills a
 * record, calls a hook and then sends the first messages. Posted messages and timer ticks wait in
 * queue_ until Pop takes them, and DispatchMessage passes them to SendMessage, which runs the
 * window's procedure. A procedure may destroy windows, its own included, so handles are looked up
 * again after calls out. Destruction goes through Erase.
 */
#include "platform/window_manager.h"

#include <algorithm>

namespace win {

// ----- Dialogs ---------------------------------------------------------------

Hwnd WindowManager::CreateDialogParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) {
  return MakeDialog(t, owner, proc, init);
}

intptr_t WindowManager::DialogBoxParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) {
  return Modal(owner, [&](Hwnd) { return MakeDialog(t, owner, proc, init); });
}

// Only marks the dialog. The modal loop sees the mark on its next pass and returns the result; the
// window still exists when this returns.
bool WindowManager::EndDialog(Hwnd dlg, intptr_t result) {
  ManagedWindow* w = Find(dlg);
  if (!w || !w->isDialog) return false;
  w->ended = true;
  w->result = result;
  return true;
}

Hwnd WindowManager::GetDlgItem(Hwnd dlg, int id) {
  // One remembered lookup, for callers that ask for the same control again and again. It is
  // checked against the live record, since the control may have been destroyed in the meantime.
  if (lastItem_ != 0 && lastDlg_ == dlg && lastId_ == id) {
    ManagedWindow* w = Find(lastItem_);
    if (w && w->parent == dlg && w->id == id) return lastItem_;
  }
  ManagedWindow* w = Find(dlg);
  if (!w) return 0;
  // With duplicate ids the child created first wins.
  for (Hwnd c : w->children) {
    if (ManagedWindow* cw = Find(c); cw && cw->id == id) {
      lastDlg_ = dlg;
      lastId_ = id;
      lastItem_ = c;
      return c;
    }
  }
  return 0;
}

// ----- Windows ---------------------------------------------------------------

bool WindowManager::RegisterClass(const WindowClass& c) {
  // Registering a name again replaces the entry. Existing windows are unaffected, because they
  // copied the procedure and background when they were created.
  classes_[c.name] = c;
  return true;
}

Hwnd WindowManager::CreateWindow(const std::string& className, const std::string& title, unsigned style, int x,
                                 int y, int w, int h, Hwnd parent, int id, LParam param) {
  // Tested before the class lookup, so a button needs no registered class. For other windows an
  // unknown class gives 0, and WS_CHILD decides whether parent contains the window or merely owns
  // it.
  if (style & WS_BUTTON) return MakeButton(title, style, x, y, w, h, parent, id);
  auto cls = classes_.find(className);
  if (cls == classes_.end()) return 0;
  if (style & WS_CHILD) return MakeChild(cls->second, style, x, y, w, h, parent, id, param);
  return MakeFrame(cls->second, title, style, x, y, w, h, parent, param);
}

bool WindowManager::DestroyWindow(Hwnd h) {
  ManagedWindow* w = Find(h);
  if (!w) return false;
  // What is needed later is copied out now: w no longer points to a record once Erase has run.
  const bool isTop = w->top == h;
  const Hwnd parent = w->parent;
  // Has to be worked out before Erase, which sets focus_ to 0 when the focused window goes.
  const bool wasActive = isTop && TopOf(focus_) == h;
  // The window hears of its end first, then its children, as the system does.
  std::unique_ptr<NativeWindow> native = Erase(h);
  // The record is already gone at this point; the backend gets the native part separately and
  // decides when to let it go.
  NativeDestroyed(h, isTop, std::move(native));
  if (isTop) {
    // The owner is activated only if the focus was inside the destroyed window, so closing a
    // background window doesn't move the focus.
    if (wasActive && IsWindow(parent)) Activate(TopOf(parent));
  } else if (ManagedWindow* p = Find(parent)) {
    // Needed only for the window the call was made for. Children erased along with it were listed
    // in records that disappear too.
    auto& siblings = p->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), h), siblings.end());
  }
  Changed();
  return true;
}

bool WindowManager::ShowWindow(Hwnd h) {
  ManagedWindow* w = Find(h);
  if (!w) return false;
  NativeShow(h);
  // Only a top-level window takes the focus when shown.
  if (w->top == h) Activate(h);
  Changed();
  return true;
}

bool WindowManager::MoveWindow(Hwnd h, int x, int y, int width, int height) {
  ManagedWindow* w = Find(h);
  if (!w) return false;
  if (w->top == h) {
    // The backend carries out moves of top-level windows, with sizes of zero or less raised to 1.
    NativeMoveTop(h, x, y, std::max(1, width), std::max(1, height));
    return true;
  }
  const Rect old = w->rect;
  // Measured through ClientSize both before and after, because a backend may define the client
  // area as smaller than the rectangle.
  const Size oldClient = w->kind == WindowKind::Child ? ClientSize(h) : Size{};
  w->rect = {x, y, x + width, y + height};
  NativeMoved(h);
  if (w->kind == WindowKind::Child) {
    const Size client = ClientSize(h);
    if (client.cx != oldClient.cx || client.cy != oldClient.cy) {
      // Width in the low 16 bits, height above them: 200 by 100 is sent as 200 + 100 * 65536 =
      // 6553800.
      SendMessage(h, WM_SIZE, 0, static_cast<LParam>(client.cx | (client.cy << 16)));
    }
    // A move that keeps the size asks for no repaint of the child's content.
    if (old.right - old.left != width || old.bottom - old.top != height) Invalidate(h);
  }
  Changed();
  return true;
}

Rect WindowManager::GetClientRect(Hwnd h) {
  if (!IsWindow(h)) return {};
  const Size s = ClientSize(h);
  return {0, 0, s.cx, s.cy};
}

bool WindowManager::SetWindowText(Hwnd h, const std::string& text) {
  ManagedWindow* w = Find(h);
  if (!w) return false;
  // Setting the same text again succeeds without a redraw, which keeps frequent updates cheap.
  if (w->text == text) return true;
  w->text = text;
  if (w->top == h) {
    NativeTitle(h);
  } else {
    Invalidate(h);
  }
  Changed();
  return true;
}

std::string WindowManager::GetWindowText(Hwnd h) {
  ManagedWindow* w = Find(h);
  return w ? w->text : std::string();
}

bool WindowManager::EnableWindow(Hwnd h, bool enable) {
  ManagedWindow* w = Find(h);
  if (!w) return false;
  if (w->enabled != enable) {
    w->enabled = enable;
    // A button disabled while Space is held must not click on release; ButtonProc clicks only if
    // pressed is still set.
    if (!enable) w->pressed = false;
    Invalidate(h);
    Changed();
  }
  return true;
}

bool WindowManager::IsWindowEnabled(Hwnd h) {
  ManagedWindow* w = Find(h);
  return w && w->enabled;
}

// Returns the previous focus, also when h is refused for not being a window. Passing 0 takes the
// focus away.
Hwnd WindowManager::SetFocus(Hwnd h) {
  const Hwnd old = focus_;
  if (h == old) return old;
  if (h != 0 && !IsWindow(h)) return old;
  // Set before any message goes out, so handlers that ask already see the new focus.
  focus_ = h;
  // Remembered per top-level window; Activate restores it when that window becomes active again.
  if (ManagedWindow* t = Find(TopOf(h))) t->lastFocus = h;
  if (IsWindow(old)) {
    RedrawButtonsOf(old);
    SendMessage(old, WM_KILLFOCUS, h, 0);
  }
  // Tested again, because the WM_KILLFOCUS handler may have destroyed the window about to get the
  // focus.
  if (IsWindow(h)) {
    RedrawButtonsOf(h);
    SendMessage(h, WM_SETFOCUS, old, 0);
  }
  Changed();
  return old;
}

// Returns the old procedure, so a caller can replace it and pass on the messages it doesn't
// handle.
WndProc WindowManager::SetWindowProc(Hwnd h, WndProc proc) {
  ManagedWindow* w = Find(h);
  if (!w) return nullptr;
  WndProc old = w->proc;
  w->proc = proc;
  Invalidate(h);
  return old;
}

WndProc WindowManager::GetWindowProc(Hwnd h) {
  ManagedWindow* w = Find(h);
  return w ? w->proc : nullptr;
}

// Nothing that shows changes: no redraw.
void* WindowManager::SetWindowData(Hwnd h, void* data) {
  ManagedWindow* w = Find(h);
  if (!w) return nullptr;
  void* old = w->data;
  w->data = data;
  return old;
}

void* WindowManager::GetWindowData(Hwnd h) {
  ManagedWindow* w = Find(h);
  return w ? w->data : nullptr;
}

int WindowManager::GetDlgCtrlID(Hwnd h) {
  ManagedWindow* w = Find(h);
  return w ? w->id : 0;
}

Hwnd WindowManager::GetParent(Hwnd h) {
  ManagedWindow* w = Find(h);
  return w ? w->parent : 0;
}

// ----- Messages --------------------------------------------------------------

LResult WindowManager::SendMessage(Hwnd h, unsigned msg, WParam wp, LParam lp) {
  ManagedWindow* w = Find(h);
  if (!w || !w->proc) return 0;
  // Read before the call, since w may be invalid afterwards.
  const bool isDialog = w->isDialog;
  // The built-in procedures find their manager through Calling(). The outer value is put back so
  // that a nested send leaves it right for the procedure still running.
  WindowManager* const outer = calling_;
  calling_ = this;
  const LResult r = w->proc(h, msg, wp, lp);
  calling_ = outer;
  // What the dialog manager does with a close message nobody took.
  if (isDialog && r == 0 && msg == WM_CLOSE && IsWindow(h)) SendMessage(h, WM_COMMAND, IDCANCEL, 0);
  return r;
}

bool WindowManager::PostMessage(Hwnd h, unsigned msg, WParam wp, LParam lp) {
  // The handle isn't checked here; that happens when the message is dispatched.
  queue_.push_back({h, msg, wp, lp});
  return true;
}

// Sets a flag instead of queueing, so Pop hands out WM_QUIT only after the queue has run empty. A
// second call before then just replaces the code.
void WindowManager::PostQuitMessage(int code) {
  quitPending_ = true;
  quitCode_ = code;
}

bool WindowManager::Pop(Msg& msg) {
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

// Returns true if the key was used up and must not be dispatched. Only keys aimed at the dialog or
// one of its direct children are considered.
bool WindowManager::IsDialogMessage(Hwnd dlg, Msg& msg) {
  ManagedWindow* d = Find(dlg);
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
      // The key is used up even when there is no target or the target is disabled.
      const Hwnd target = EnterTarget(dlg);
      if (target && Find(target)->enabled) SendMessage(dlg, WM_COMMAND, static_cast<WParam>(Find(target)->id), 0);
      return true;
    }
    case VK_ESCAPE:
      // Sent whether or not the dialog has a Cancel button; its procedure decides what that means.
      SendMessage(dlg, WM_COMMAND, IDCANCEL, 0);
      return true;
    case VK_SPACE:
      // Left to normal dispatch, so that the focused button gets it and shows itself pressed.
      return false;
    default:
      break;
  }
  // Key codes for letters and digits equal their upper-case characters, which is the form Mnemonic
  // returns: for "&Yes" both sides are 'Y'.
  if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) {
    for (Hwnd c : d->children) {
      ManagedWindow* cw = Find(c);
      if (!cw || cw->kind != WindowKind::Button || !cw->enabled) continue;
      if (Mnemonic(cw->text) == static_cast<char>(key)) {
        SetFocus(c);
        SendMessage(dlg, WM_COMMAND, static_cast<WParam>(cw->id), 0);
        return true;
      }
    }
    // Without a matching button, a plain letter goes on to the focused control, while one pressed
    // with Alt is used up.
    return msg.message == WM_SYSKEYDOWN;
  }
  return true;
}

LResult WindowManager::DispatchMessage(const Msg& msg) {
  if (msg.hwnd == 0) return 0;
  return SendMessage(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

bool WindowManager::SetTimer(Hwnd h, unsigned id, unsigned ms) {
  // A zero period is refused because the catch-up loop in Tick would never end with it.
  if (!IsWindow(h) || ms == 0) return false;
  // Starting a running timer again replaces it. The new one gets a fresh key, so a late Tick with
  // the old key finds nothing.
  KillTimer(h, id);
  Timer t;
  t.hwnd = h;
  t.id = id;
  t.period = ms;
  t.due = Clock::now() + std::chrono::milliseconds(ms);
  t.key = ++timerKeys_;
  timers_.push_back(t);
  TimerStarted(t);
  return true;
}

bool WindowManager::KillTimer(Hwnd h, unsigned id) {
  for (auto t = timers_.begin(); t != timers_.end(); ++t) {
    if (t->hwnd == h && t->id == id) {
      TimerStopped(*t);
      timers_.erase(t);
      return true;
    }
  }
  return false;
}

// Queues the timer's message and moves its due time on. Returns nullptr for a key that is no
// longer running; otherwise the pointer leads into timers_ and holds only until that list changes.
const WindowManager::Timer* WindowManager::Tick(uintptr_t key) {
  for (Timer& t : timers_) {
    if (t.key != key) continue;
    bool queued = false;
    // At most one WM_TIMER per timer waits in the queue, so a slow reader isn't flooded.
    for (const Msg& m : queue_) queued = queued || (m.hwnd == t.hwnd && m.message == WM_TIMER && m.wParam == t.id);
    if (!queued) queue_.push_back({t.hwnd, WM_TIMER, t.id, 0});
    const auto now = Clock::now();
    const auto period = std::chrono::milliseconds(t.period);
    // Missed periods are skipped but the rhythm is kept: with period 100, due 1000 and now 1250,
    // the next due time is 1300, not 1350.
    t.due += period;
    while (t.due <= now) t.due += period;
    return &t;
  }
  return nullptr;
}

// ----- Fonts, painting, scroll bars -------------------------------------------

void WindowManager::SetWindowFont(Hwnd h, Hfont f, bool redraw) {
  ManagedWindow* w = Find(h);
  if (!w) return;
  w->font = f;
  if (redraw) Invalidate(h);
}

// The rectangle is ignored; the whole window is redrawn.
bool WindowManager::InvalidateRect(Hwnd h, const Rect*) {
  if (!IsWindow(h)) return false;
  Invalidate(h);
  return true;
}

bool WindowManager::SetScrollRange(Hwnd h, ScrollBar bar, int min, int max, bool redraw) {
  ManagedWindow* w = Find(h);
  // Only a child window created with the matching scroll bar style has a range to set.
  if (!w || w->kind != WindowKind::Child || !(w->style & (bar == SB_VERT ? WS_VSCROLL : WS_HSCROLL))) return false;
  w->scrollMin[bar] = min;
  w->scrollMax[bar] = max;
  // A position outside the new range is pulled in: 80 becomes 50 when the range shrinks to 0 to
  // 50. The bounds are sorted first because std::clamp requires the lower one first.
  w->scrollPos[bar] = std::clamp(w->scrollPos[bar], std::min(min, max), std::max(min, max));
  ScrollRangeSet(h, bar, redraw);
  Changed();
  return true;
}

// Returns the position before the call. The new one is kept within the range, and the bar is
// redrawn only if it really moved.
int WindowManager::SetScrollPos(Hwnd h, ScrollBar bar, int pos, bool redraw) {
  ManagedWindow* w = Find(h);
  if (!w) return 0;
  const int old = w->scrollPos[bar];
  const int lo = std::min(w->scrollMin[bar], w->scrollMax[bar]);
  const int hi = std::max(w->scrollMin[bar], w->scrollMax[bar]);
  w->scrollPos[bar] = std::clamp(pos, lo, hi);
  if (redraw && old != w->scrollPos[bar]) ScrollPosSet(h, bar, redraw);
  Changed();
  return old;
}

int WindowManager::GetScrollPos(Hwnd h, ScrollBar bar) {
  ManagedWindow* w = Find(h);
  return w ? w->scrollPos[bar] : 0;
}

void WindowManager::GetScrollRange(Hwnd h, ScrollBar bar, int& min, int& max) {
  ManagedWindow* w = Find(h);
  min = w ? w->scrollMin[bar] : 0;
  max = w ? w->scrollMax[bar] : 0;
}

void WindowManager::GetScrollState(Hwnd owner, ScrollBar bar, int& min, int& max, int& pos) {
  ManagedWindow* w = Find(owner);
  min = w ? w->scrollMin[bar] : 0;
  max = w ? w->scrollMax[bar] : 0;
  pos = w ? w->scrollPos[bar] : 0;
}

bool WindowManager::IsDefaultButton(Hwnd h) {
  ManagedWindow* w = Find(h);
  return w && w->kind == WindowKind::Button && ShowsDefault(h);
}

// ----- Input -----------------------------------------------------------------

bool WindowManager::AcceptsInput(Hwnd h) {
  ManagedWindow* w = Find(h);
  if (!w) return false;
  ManagedWindow* t = Find(w->top);
  return w->enabled && t && t->enabled && t->modalDepth == 0;
}

// Does nothing if the focus is already somewhere inside top. Otherwise the last focused window
// gets it back, else a dialog's first usable tab stop, else top itself.
void WindowManager::Activate(Hwnd top) {
  ManagedWindow* t = Find(top);
  if (!t || t->top != top || TopOf(focus_) == top) return;
  // The remembered window may have been destroyed since, so it is checked before use.
  if (IsWindow(t->lastFocus) && TopOf(t->lastFocus) == top) {
    SetFocus(t->lastFocus);
    return;
  }
  for (Hwnd c : t->children) {
    if (ManagedWindow* cw = Find(c); t->isDialog && cw && cw->tabStop && cw->enabled) {
      SetFocus(c);
      return;
    }
  }
  SetFocus(top);
}

// In a dialog, a focused button takes the default look away from the button styled as default.
// This agrees with EnterTarget, so the marked button is the one Enter presses.
bool WindowManager::ShowsDefault(Hwnd h) {
  ManagedWindow* w = Find(h);
  if (!w) return false;
  ManagedWindow* p = Find(w->parent);
  if (p && p->isDialog) {
    ManagedWindow* f = Find(focus_);
    if (f && f->kind == WindowKind::Button && f->parent == w->parent) return focus_ == h;
  }
  return w->defaultStyle;
}

void WindowManager::SetPressed(Hwnd h, bool pressed) {
  ManagedWindow* w = Find(h);
  if (!w || w->pressed == pressed) return;
  w->pressed = pressed;
  Invalidate(h);
  Changed();
}

void WindowManager::SetDefaultStyle(Hwnd h, bool isDefault, bool redraw) {
  ManagedWindow* w = Find(h);
  if (!w) return;
  w->defaultStyle = isDefault;
  if (redraw) Invalidate(h);
  Changed();
}

void WindowManager::CloseBox(Hwnd h) {
  if (!AcceptsInput(h)) return;
  // Posted as a request: the window's procedure decides whether the window really closes.
  PostMessage(h, WM_CLOSE, 0, 0);
}

void WindowManager::PostScroll(Hwnd owner, ScrollBar bar, unsigned code, int pos) {
  if (!AcceptsInput(owner)) return;
  // The code sits in the low 16 bits and the low 16 bits of the position above it: code 5 at
  // position 300 gives 5 + 300 * 65536 = 19660805.
  PostMessage(owner, bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL,
              static_cast<WParam>(code | (static_cast<unsigned>(pos & 0xFFFF) << 16)), 0);
}

// A click on a child brings its top-level window the focus if that was elsewhere. The focus goes
// to the top-level window, not to the child.
void WindowManager::ChildClicked(Hwnd h) {
  if (!AcceptsInput(h)) return;
  ManagedWindow* w = Find(h);
  if (w && TopOf(focus_) != w->top) SetFocus(w->top);
}

void WindowManager::KeyFromDisplay(Hwnd top, bool down, unsigned vk, bool alt, bool shift) {
  LParam flags = 0;
  if (alt) flags |= KF_ALTDOWN;
  if (shift) flags |= KF_SHIFTDOWN;
  // Keys go to the focused window if it lies inside top, otherwise to top itself.
  const Hwnd target = (focus_ && TopOf(focus_) == top) ? focus_ : top;
  const unsigned msg = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
  PostMessage(target, msg, vk, flags);
}

// Returns the character after the first single ampersand, upper-cased, or 0 if there is none. A
// doubled ampersand is literal text and is stepped over, so "Save && &Quit" gives 'Q'.
char WindowManager::Mnemonic(const std::string& text) {
  // Written as i + 1 < size() so that empty text doesn't wrap around and an ampersand at the very
  // end is never followed past the string.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    const char c = text[i + 1];
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return 0;
}

// Tab order is the order in which the children were created. The dialog must exist, since
// windows_[dlg] would otherwise add an empty record.
void WindowManager::MoveTabFocus(Hwnd dlg, bool backwards) {
  std::vector<Hwnd> stops;
  for (Hwnd c : windows_[dlg].children) {
    ManagedWindow* cw = Find(c);
    if (cw && cw->tabStop && cw->enabled) stops.push_back(c);
  }
  if (stops.empty()) return;
  size_t i = 0;
  while (i < stops.size() && stops[i] != focus_) ++i;
  size_t next = 0;
  // The focus isn't on a tab stop: start at the first one, or at the last when going backwards.
  if (i == stops.size()) {
    next = backwards ? stops.size() - 1 : 0;
  } else {
    // Wraps at both ends. Adding the size before subtracting keeps the unsigned value from going
    // below zero: back from 0 of 3 is (0 + 3 - 1) % 3 = 2.
    next = backwards ? (i + stops.size() - 1) % stops.size() : (i + 1) % stops.size();
  }
  SetFocus(stops[next]);
}

// The button Enter presses: the focused one if it belongs to this dialog, else the first styled as
// default, else 0.
Hwnd WindowManager::EnterTarget(Hwnd dlg) {
  ManagedWindow* f = Find(focus_);
  if (f && f->kind == WindowKind::Button && f->parent == dlg) return focus_;
  for (Hwnd c : windows_[dlg].children) {
    ManagedWindow* cw = Find(c);
    if (cw && cw->kind == WindowKind::Button && cw->defaultStyle) return c;
  }
  return 0;
}

void WindowManager::RedrawButtonsOf(Hwnd h) {
  ManagedWindow* w = Find(h);
  if (!w) return;
  ManagedWindow* p = Find(w->kind == WindowKind::Button ? w->parent : 0);
  if (!p) {
    Invalidate(h);
    return;
  }
  // A focus change can move the default look from one button to another, so all buttons of the
  // parent are redrawn.
  for (Hwnd c : p->children) {
    if (ManagedWindow* cw = Find(c); cw && cw->kind == WindowKind::Button) Invalidate(c);
  }
}

// ----- Creation and the end ----------------------------------------------------

Hwnd WindowManager::NewWindow(WindowKind kind) {
  const Hwnd h = next_++;
  windows_[h].kind = kind;
  Changed();
  return h;
}

// The parent must exist. NativeControl runs before the caller sets the tab stop, default style,
// alignment and icon, so a backend can't rely on those there.
Hwnd WindowManager::AddControl(Hwnd parent, WindowKind kind, int id, const std::string& text, const Rect& r) {
  const Hwnd h = NewWindow(kind);
  ManagedWindow& w = windows_[h];
  ManagedWindow& p = windows_[parent];
  w.parent = parent;
  w.top = p.top;
  w.id = id;
  w.text = text;
  w.rect = r;
  w.proc = kind == WindowKind::Button ? ButtonProc : StaticProc;
  w.background = p.background;
  p.children.push_back(h);
  NativeControl(h);
  return h;
}

void WindowManager::FocusFirstTabStop(Hwnd dlg) {
  for (Hwnd c : windows_[dlg].children) {
    if (ManagedWindow* cw = Find(c); cw && cw->tabStop && cw->enabled) {
      SetFocus(c);
      break;
    }
  }
}

// The order is fixed: record, native dialog, controls, WM_INITDIALOG, then showing. The procedure
// can therefore reach its controls during WM_INITDIALOG, and the dialog appears already filled in.
Hwnd WindowManager::MakeDialog(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) {
  const Hwnd dlg = NewWindow(WindowKind::Dialog);
  {
    ManagedWindow& d = windows_[dlg];
    d.parent = owner;
    d.top = dlg;
    d.isDialog = true;
    d.text = t.caption;
    d.proc = proc;
    d.rect = {t.x, t.y, t.x + t.cx, t.y + t.cy};
  }
  NativeDialog(dlg, t);
  for (const ControlTemplate& c : t.controls) {
    WindowKind kind = WindowKind::Static;
    if (c.kind == ControlKind::PushButton || c.kind == ControlKind::DefPushButton) kind = WindowKind::Button;
    if (c.kind == ControlKind::FramePanel) kind = WindowKind::Panel;
    if (c.kind == ControlKind::Icon) kind = WindowKind::Icon;
    Rect r = DialogUnitsToPixels(dlg, {c.x, c.y, c.x + c.cx, c.y + c.cy});
    // Icons are 32 by 32 pixels whatever size the template gives.
    if (kind == WindowKind::Icon) r = {r.left, r.top, r.left + 32, r.top + 32};
    const Hwnd h = AddControl(dlg, kind, c.id, c.text, r);
    ManagedWindow& cw = windows_[h];
    cw.tabStop = c.tabStop;
    cw.defaultStyle = c.kind == ControlKind::DefPushButton;
    cw.align = c.align;
    cw.icon = c.icon;
  }
  // Returning 0 from WM_INITDIALOG leaves the focus where the procedure put it. The procedure may
  // also have destroyed the dialog, hence the checks.
  if (SendMessage(dlg, WM_INITDIALOG, 0, init) != 0 && IsWindow(dlg)) FocusFirstTabStop(dlg);
  if (IsWindow(dlg)) NativeShowNew(dlg);
  return dlg;
}

// The low four bits of flags choose the set. BoxDefaultButton returns an index into this order.
std::vector<WindowManager::BoxButton> WindowManager::BoxButtons(unsigned flags) {
  switch (flags & 0xF) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO: return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
    default: return {{IDOK, "OK"}};
  }
}

size_t WindowManager::BoxDefaultButton(unsigned flags) {
  // The flag counts only if there is a second button: a yes/no box then starts on No, index 1,
  // while a lone OK stays at 0.
  return (flags & MB_DEFBUTTON2) != 0 && BoxButtons(flags).size() > 1 ? 1 : 0;
}

// Makes only the record. BoxProc reads boxButtons, so they have to be filled in before the box can
// be answered.
Hwnd WindowManager::NewBox(Hwnd ownerTop, const std::string& caption) {
  const Hwnd box = NewWindow(WindowKind::Dialog);
  ManagedWindow& b = windows_[box];
  b.parent = ownerTop;
  b.top = box;
  b.isDialog = true;
  b.text = caption;
  b.proc = BoxProc;
  return box;
}

Hwnd WindowManager::MakeButton(const std::string& text, unsigned style, int x, int y, int width, int height,
                               Hwnd parent, int id) {
  ManagedWindow* p = Find(parent);
  // Only a top-level window can hold buttons made this way.
  if (!p || p->top != parent) return 0;
  const Hwnd h = AddControl(parent, WindowKind::Button, id, text, {x, y, x + width, y + height});
  ManagedWindow& w = windows_[h];
  w.defaultStyle = (style & WS_DEFBUTTON) != 0;
  w.tabStop = true;
  SendMessage(h, WM_CREATE, 0, 0);
  return h;
}

Hwnd WindowManager::MakeChild(const WindowClass& cls, unsigned style, int x, int y, int width, int height,
                              Hwnd parent, int id, LParam param) {
  ManagedWindow* p = Find(parent);
  // Children are one level deep, which is why top can simply be set to parent below.
  if (!p || p->top != parent) return 0;
  const Hwnd h = NewWindow(WindowKind::Child);
  ManagedWindow& w = windows_[h];
  w.parent = parent;
  w.top = parent;
  w.id = id;
  w.style = style;
  w.proc = cls.proc;
  w.background = cls.background;
  w.rect = {x, y, x + width, y + height};
  windows_[parent].children.push_back(h);
  NativeChild(h);
  SendMessage(h, WM_CREATE, 0, param);
  // WM_CREATE may have destroyed the window. Otherwise it now gets its first WM_SIZE, so layout
  // code needs no separate start.
  if (IsWindow(h)) {
    const Size s = ClientSize(h);
    SendMessage(h, WM_SIZE, 0, static_cast<LParam>(s.cx | (s.cy << 16)));
  }
  return h;
}

Hwnd WindowManager::MakeFrame(const WindowClass& cls, const std::string& title, unsigned style, int x, int y,
                              int width, int height, Hwnd owner, LParam param) {
  // The platform's default size and place.
  if (width == CW_USEDEFAULT || height == CW_USEDEFAULT) DefaultFrameSize(width, height);
  // If either coordinate is left to the platform, both are replaced.
  if (x == CW_USEDEFAULT || y == CW_USEDEFAULT) DefaultFramePlace(x, y);
  const Hwnd h = NewWindow(WindowKind::Frame);
  ManagedWindow& w = windows_[h];
  w.parent = owner;
  w.top = h;
  w.text = title;
  w.style = style;
  w.proc = cls.proc;
  w.background = cls.background;
  w.rect = {x, y, x + std::max(1, width), y + std::max(1, height)};
  NativeFrame(h);
  // The procedure hears WM_CREATE, then WM_GETMINMAXINFO, then WM_SIZE with the size after the
  // limits were applied. If it destroys the window in one of the first two, the result is 0.
  SendMessage(h, WM_CREATE, 0, param);
  if (!IsWindow(h)) return 0;
  MinMaxInfo limits;
  // The procedure fills in a local structure through this pointer, so it must not keep the pointer
  // after returning.
  SendMessage(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LParam>(&limits));
  if (!IsWindow(h)) return 0;
  const Size client = NativeFrameLimits(h, limits);
  SendMessage(h, WM_SIZE, 0, static_cast<LParam>(client.cx | (client.cy << 16)));
  return h;
}

std::unique_ptr<NativeWindow> WindowManager::Erase(Hwnd h) {
  if (!IsWindow(h)) return nullptr;
  // Sent while the record, children and timers are all still there for the handler to use.
  SendMessage(h, WM_DESTROY, 0, 0);
  // The handler may itself have destroyed the window, in which case nothing is left to do.
  ManagedWindow* w = Find(h);
  if (!w) return nullptr;
  // A copy, because the children's own handlers can change the list while it is being walked.
  std::vector<Hwnd> children = w->children;
  // The returned native part is dropped at once, so each child's native window ends before its
  // parent's.
  for (Hwnd c : children) Erase(c);
  for (auto t = timers_.begin(); t != timers_.end();) {
    if (t->hwnd == h) {
      // Timers go with their window, or they would keep queueing messages for a dead handle.
      TimerStopped(*t);
      t = timers_.erase(t);
    } else {
      ++t;
    }
  }
  if (focus_ == h) focus_ = 0;
  Forget(h);
  auto it = windows_.find(h);
  if (it == windows_.end()) return nullptr;
  // Moved out first, so that erasing the record doesn't destroy the native window before the
  // caller is ready.
  std::unique_ptr<NativeWindow> native = std::move(it->second.native);
  windows_.erase(it);
  return native;
}

// ----- Defaults of what a backend supplies --------------------------------------

Size WindowManager::ClientSize(Hwnd h) {
  ManagedWindow* w = Find(h);
  if (!w) return {};
  return {w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
}

Size WindowManager::NativeFrameLimits(Hwnd h, const MinMaxInfo& limits) {
  ManagedWindow* w = Find(h);
  if (!w) return {};
  // Only resizable frames are limited, and the limit only enlarges: a width of 640 with a minimum
  // of 800 becomes 800, while 900 stays.
  if (w->style & WS_SIZEBOX) {
    // The smallest size applies to the client area.
    const Size s = ClientSize(h);
    w->rect.right = w->rect.left + std::max(s.cx, limits.minTrackSize.x);
    w->rect.bottom = w->rect.top + std::max(s.cy, limits.minTrackSize.y);
  }
  return ClientSize(h);
}

void WindowManager::DefaultFrameSize(int& width, int& height) {
  width = 640;
  height = 480;
}

void WindowManager::DefaultFramePlace(int& x, int& y) {
  x = 0;
  y = 0;
}

void WindowManager::NativeMoveTop(Hwnd h, int x, int y, int width, int height) {
  ManagedWindow* w = Find(h);
  if (!w) return;
  const Size before = ClientSize(h);
  w->rect = {x, y, x + width, y + height};
  // Only frames hear of a new size, and only if it differs; a plain move sends nothing.
  if (w->kind == WindowKind::Frame && (before.cx != width || before.cy != height)) {
    SendMessage(h, WM_SIZE, 0, static_cast<LParam>(width | (height << 16)));
  }
  Changed();
}

// ----- Modal loops ---------------------------------------------------------------

void WindowManager::BeginModal(Hwnd ownerTop) {
  if (ManagedWindow* o = Find(ownerTop)) {
    // A counter, not a flag, so that with nested modal dialogs the owner accepts input again only
    // after the last one ends. AcceptsInput does the blocking.
    ++o->modalDepth;
    Changed();
  }
}

void WindowManager::EndModal(Hwnd ownerTop) {
  // The owner may have been destroyed while the dialog was open; then there is nothing to count
  // down.
  if (ManagedWindow* o = Find(ownerTop)) {
    --o->modalDepth;
    Changed();
  }
}

// Every message of the thread is dispatched meanwhile (the status dialog's
// timer among them), keys through the dialog's own keyboard handling.
intptr_t WindowManager::RunModal(Hwnd dlg) {
  // Looked up on each pass, because any dispatched message may have destroyed the dialog. In that
  // case the result is 0.
  while (ManagedWindow* d = Find(dlg)) {
    if (d->ended) return d->result;
    Msg msg;
    if (!Pop(msg)) {
      Idle();
      continue;
    }
    if (msg.message == WM_QUIT) {
      // Pop has used up the quit, so it is posted again for the loop outside this one, which has
      // to end too.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (IsDialogMessage(dlg, msg)) continue;
    DispatchMessage(msg);
  }
  ManagedWindow* d = Find(dlg);
  return d ? d->result : 0;
}

// ----- Built-in procedures ---------------------------------------------------------

LResult StaticProc(Hwnd w, unsigned msg, WParam, LParam) {
  if (msg == WM_PAINT) {
    if (WindowManager* m = WindowManager::Calling()) m->PaintStandard(w);
  }
  return 0;
}

// A button clicks on the release of Space, not on the press: the key down sets pressed, the key up
// clears it and tells the parent. A release without a press before it does nothing.
LResult ButtonProc(Hwnd w, unsigned msg, WParam wp, LParam lp) {
  WindowManager* m = WindowManager::Calling();
  if (!m) return 0;
  switch (msg) {
    case WM_PAINT:
      m->PaintStandard(w);
      return 0;
    case BM_SETSTYLE:
      m->SetDefaultStyle(w, wp == BS_DEFPUSHBUTTON, lp != 0);
      return 0;
    case BM_SETSTATE:
      m->SetPressed(w, wp != 0);
      return 0;
    case WM_KEYDOWN:
      // A disabled button doesn't take the press, so the matching release has no effect either.
      if (wp == VK_SPACE && m->IsWindowEnabled(w)) m->SetPressed(w, true);
      return 0;
    case WM_KEYUP:
      if (wp == VK_SPACE) {
        ManagedWindow* win = m->Find(w);
        if (win && win->pressed) {
          m->SetPressed(w, false);
          // The id goes in wParam and the button's handle in lParam. Commands that IsDialogMessage
          // sends for keys carry 0 there instead.
          m->SendMessage(win->parent, WM_COMMAND, static_cast<WParam>(win->id), static_cast<LParam>(w));
        }
      }
      return 0;
    default:
      return 0;
  }
}

LResult BoxProc(Hwnd box, unsigned msg, WParam wp, LParam) {
  WindowManager* m = WindowManager::Calling();
  if (!m) return 0;
  ManagedWindow* b = m->Find(box);
  if (!b) return 0;
  const auto has = [&](int id) { return std::find(b->boxButtons.begin(), b->boxButtons.end(), id) != b->boxButtons.end(); };
  switch (msg) {
    case WM_INITDIALOG:
      return 1;
    case WM_CLOSE:
    case WM_COMMAND: {
      // Closing the box counts as Cancel. A yes/no box has no such button, so closing it or
      // pressing Escape leaves it open.
      const int id = msg == WM_CLOSE ? IDCANCEL : static_cast<int>(wp);
      if (has(id)) {
        m->EndDialog(box, id);
      } else if (id == IDCANCEL && b->boxButtons.size() == 1 && has(IDOK)) {
        m->EndDialog(box, IDOK);  // Escape on a lone OK is OK
      }
      // Nonzero tells SendMessage that the close was handled; with 0 it would send a further
      // IDCANCEL.
      return 1;
    }
    default:
      return 0;
  }
}

}  // namespace win
