// The headless backend: windows exist as data, message boxes are one line on
// standard error answered at once, and tests can script what a user would
// click.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include "base/dialog_controls.h"
#include "platform/window.h"

namespace win {

namespace {

using Clock = std::chrono::steady_clock;

struct Window {
  Hwnd parent = 0;
  int id = 0;
  bool isDialog = false;
  bool modal = false;
  bool ended = false;
  intptr_t result = 0;
  bool enabled = true;
  bool defaultButton = false;
  bool pressed = false;
  bool tabStop = false;
  int classIcon = 0;
  ControlKind kind = ControlKind::Static;
  std::string text;
  std::string className;
  WndProc proc = nullptr;
  Rect rect;
  int scrollMin[2] = {0, 0}, scrollMax[2] = {0, 0}, scrollPos[2] = {0, 0};
  std::vector<Hwnd> children;
};

struct Timer {
  Hwnd hwnd;
  unsigned id;
  unsigned period;
  Clock::time_point next;
};

LResult StaticProc(Hwnd, unsigned, WParam, LParam) { return 0; }

class Headless final : public Backend {
 public:
  Headless() {
#if MIRROVEL_TEST_HOOKS
    if (const char* s = std::getenv("MIRROVEL_HEADLESS_SCRIPT")) headless::ParseScript(s, script_);
#endif
    tty_ = isatty(2) != 0;
  }
  ~Headless() override { EndStatusLine(); }

  const char* Name() const override { return "headless"; }

  Hwnd CreateDialogParam(const DialogTemplate& t, Hwnd owner, WndProc proc) override {
    Hwnd dlg = NewDialog(t, owner, proc, false);
    return dlg;
  }

  intptr_t DialogBoxParam(const DialogTemplate& t, Hwnd owner, WndProc proc) override {
    // Nobody sits at a headless dialog: it is answered with its Ok at once.
    Hwnd dlg = NewDialog(t, owner, proc, true);
    if (!IsWindow(dlg)) return 0;
    if (script_.whileModal && !windows_[dlg].ended) script_.whileModal(dlg);
    if (IsWindow(dlg) && !windows_[dlg].ended) SendMessage(dlg, WM_COMMAND, IDOK, 0);
    if (IsWindow(dlg) && !windows_[dlg].ended) SendMessage(dlg, WM_CLOSE, 0, 0);
    intptr_t result = windows_.count(dlg) ? windows_[dlg].result : 0;
    DestroyWindow(dlg);
    return result;
  }

  bool EndDialog(Hwnd dlg, intptr_t result) override {
    auto it = windows_.find(dlg);
    if (it == windows_.end()) return false;
    it->second.ended = true;
    it->second.result = result;
    return true;
  }

  Hwnd GetDlgItem(Hwnd dlg, int id) override {
    // The bytes counter asks for its item after every block copied: the
    // last answer, still that dialog's item of that id, spares the search.
    if (lastItem_ != 0 && lastDlg_ == dlg && lastId_ == id) {
      auto w = windows_.find(lastItem_);
      if (w != windows_.end() && w->second.parent == dlg && w->second.id == id) return lastItem_;
    }
    auto it = windows_.find(dlg);
    if (it == windows_.end()) return 0;
    for (Hwnd c : it->second.children) {
      auto w = windows_.find(c);
      if (w != windows_.end() && w->second.id == id) {
        lastDlg_ = dlg;
        lastId_ = id;
        lastItem_ = c;
        return c;
      }
    }
    return 0;
  }

  bool RegisterClass(const WindowClass& c) override {
    classes_[c.name] = c;
    return true;
  }

  Hwnd CreateWindow(const std::string& className, const std::string& title, unsigned style, int x,
                    int y, int w, int h, Hwnd parent, int id) override {
    Hwnd hwnd = next_++;
    Window& win = windows_[hwnd];
    win.parent = parent;
    win.id = id;
    win.text = title;
    win.className = className;
    if (style & WS_BUTTON) {
      win.kind = (style & WS_DEFBUTTON) ? ControlKind::DefPushButton : ControlKind::PushButton;
      win.defaultButton = (style & WS_DEFBUTTON) != 0;
    }
    auto cls = classes_.find(className);
    win.proc = cls != classes_.end() ? cls->second.proc : StaticProc;
    if (x == CW_USEDEFAULT) x = 0;
    if (y == CW_USEDEFAULT) y = 0;
    if (w == CW_USEDEFAULT) w = 640;
    if (h == CW_USEDEFAULT) h = 480;
    win.rect = {x, y, x + w, y + h};
    if (parent && windows_.count(parent)) windows_[parent].children.push_back(hwnd);
    SendMessage(hwnd, WM_CREATE, 0, 0);
    if (IsWindow(hwnd)) SendMessage(hwnd, WM_SIZE, 0, static_cast<LParam>(w | (h << 16)));
    return hwnd;
  }

  bool DestroyWindow(Hwnd w) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return false;
    std::vector<Hwnd> children = it->second.children;
    for (Hwnd c : children) DestroyWindow(c);
    if (windows_.count(w)) SendMessage(w, WM_DESTROY, 0, 0);
    for (auto t = timers_.begin(); t != timers_.end();) {
      t = t->hwnd == w ? timers_.erase(t) : t + 1;
    }
    if (w == firstDialog_) {
      EndStatusLine();
      firstDialog_ = 0;
    }
    if (focus_ == w) focus_ = 0;
    Hwnd parent = windows_.count(w) ? windows_[w].parent : 0;
    if (parent && windows_.count(parent)) {
      auto& siblings = windows_[parent].children;
      for (auto s = siblings.begin(); s != siblings.end(); ++s) {
        if (*s == w) {
          siblings.erase(s);
          break;
        }
      }
    }
    windows_.erase(w);
    return true;
  }

  bool IsWindow(Hwnd w) override { return w != 0 && windows_.count(w) != 0; }
  bool ShowWindow(Hwnd w) override { return IsWindow(w); }

  bool MoveWindow(Hwnd w, int x, int y, int width, int height) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return false;
    it->second.rect = {x, y, x + width, y + height};
    SendMessage(w, WM_SIZE, 0, static_cast<LParam>(width | (height << 16)));
    return true;
  }

  Rect GetClientRect(Hwnd w) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return {};
    const Rect& r = it->second.rect;
    return {0, 0, r.right - r.left, r.bottom - r.top};
  }

  bool SetWindowText(Hwnd w, const std::string& text) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return false;
    it->second.text = text;
    return true;
  }

  std::string GetWindowText(Hwnd w) override {
    auto it = windows_.find(w);
    return it == windows_.end() ? std::string() : it->second.text;
  }

  bool EnableWindow(Hwnd w, bool enable) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return false;
    it->second.enabled = enable;
    return true;
  }

  bool IsWindowEnabled(Hwnd w) override {
    auto it = windows_.find(w);
    return it != windows_.end() && it->second.enabled;
  }

  Hwnd SetFocus(Hwnd w) override {
    Hwnd old = focus_;
    focus_ = w;
    if (IsWindow(w)) SendMessage(w, WM_SETFOCUS, old, 0);
    return old;
  }
  Hwnd GetFocus() override { return focus_; }

  WndProc SetWindowProc(Hwnd w, WndProc proc) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return nullptr;
    WndProc old = it->second.proc;
    it->second.proc = proc;
    return old;
  }

  WndProc GetWindowProc(Hwnd w) override {
    auto it = windows_.find(w);
    return it == windows_.end() ? nullptr : it->second.proc;
  }

  int GetDlgCtrlID(Hwnd w) override {
    auto it = windows_.find(w);
    return it == windows_.end() ? 0 : it->second.id;
  }

  Hwnd GetParent(Hwnd w) override {
    auto it = windows_.find(w);
    return it == windows_.end() ? 0 : it->second.parent;
  }

  LResult SendMessage(Hwnd w, unsigned msg, WParam wp, LParam lp) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return 0;
    if (msg == BM_SETSTYLE) {
      it->second.defaultButton = wp == BS_DEFPUSHBUTTON;
      it->second.kind = it->second.defaultButton ? ControlKind::DefPushButton : ControlKind::PushButton;
    } else if (msg == BM_SETSTATE) {
      it->second.pressed = wp != 0;
    } else if ((msg == WM_KEYDOWN || msg == WM_KEYUP) && wp == VK_SPACE && IsButton(w)) {
      // A push button shows itself pressed while Space is held.
      it->second.pressed = msg == WM_KEYDOWN;
    }
    WndProc proc = it->second.proc;
    return proc ? proc(w, msg, wp, lp) : 0;
  }

  bool PostMessage(Hwnd w, unsigned msg, WParam wp, LParam lp) override {
    queue_.push_back({w, msg, wp, lp});
    return true;
  }

  void PostQuitMessage(int code) override { queue_.push_back({0, WM_QUIT, static_cast<WParam>(code), 0}); }

  bool PeekMessage(Msg& msg) override {
    ++peeks_;
    DeliverScript();
    MaybeDrawStatusLine();
    if (!queue_.empty()) {
      msg = queue_.front();
      queue_.pop_front();
      return true;
    }
    // The engine pumps several times per entry; the clock is read on every
    // sixteenth look (and the first one after a wait), which keeps timers
    // within microseconds of their time.
    if (!timers_.empty() && (clockCheck_++ & 15) == 0) {
      const auto now = Clock::now();
      for (Timer& t : timers_) {
        if (now >= t.next) {
          // Ticks that were due while nothing pumped merge into one.
          while (t.next <= now) t.next += std::chrono::milliseconds(t.period);
          msg = {t.hwnd, WM_TIMER, t.id, 0};
          return true;
        }
      }
    }
    return false;
  }

  bool GetMessage(Msg& msg) override {
    for (;;) {
      if (PeekMessage(msg)) return msg.message != WM_QUIT;
      WaitMessage(50);
    }
  }

  void WaitMessage(unsigned timeoutMs) override {
    clockCheck_ = 0;
    if (!queue_.empty()) return;
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const Timer& t : timers_) {
      if (t.next < until) until = t.next;
    }
    std::this_thread::sleep_until(until);
  }

  bool IsDialogMessage(Hwnd dlg, Msg& msg) override {
    if (!IsWindow(dlg)) return false;
    if (msg.message != WM_KEYDOWN) return false;
    if (msg.hwnd != dlg && GetParent(msg.hwnd) != dlg) return false;
    const Window& d = windows_[dlg];
    if (msg.wParam == VK_RETURN) {
      Hwnd target = 0;
      if (focus_ && GetParent(focus_) == dlg && IsButton(focus_)) target = focus_;
      for (Hwnd c : d.children) {
        if (!target && windows_[c].defaultButton) target = c;
      }
      if (target && windows_[target].enabled) SendMessage(dlg, WM_COMMAND, static_cast<WParam>(windows_[target].id), 0);
      return true;
    }
    if (msg.wParam == VK_ESCAPE) {
      SendMessage(dlg, WM_COMMAND, IDCANCEL, 0);
      return true;
    }
    if (msg.wParam == VK_TAB) {
      std::vector<Hwnd> stops;
      for (Hwnd c : d.children) {
        if (windows_[c].tabStop && windows_[c].enabled) stops.push_back(c);
      }
      if (!stops.empty()) {
        size_t i = 0;
        while (i < stops.size() && stops[i] != focus_) ++i;
        SetFocus(stops[(i + 1) % stops.size()]);
      }
      return true;
    }
    return false;
  }

  LResult DispatchMessage(const Msg& msg) override { return SendMessage(msg.hwnd, msg.message, msg.wParam, msg.lParam); }

  bool SetTimer(Hwnd w, unsigned id, unsigned ms) override {
    if (script_.refuseTimer) return false;
    for (Timer& t : timers_) {
      if (t.hwnd == w && t.id == id) {
        t.period = ms;
        t.next = Clock::now() + std::chrono::milliseconds(ms);
        return true;
      }
    }
    timers_.push_back({w, id, ms, Clock::now() + std::chrono::milliseconds(ms)});
    return true;
  }

  bool KillTimer(Hwnd w, unsigned id) override {
    for (auto t = timers_.begin(); t != timers_.end(); ++t) {
      if (t->hwnd == w && t->id == id) {
        timers_.erase(t);
        return true;
      }
    }
    return false;
  }

  void Notice(const std::string& line) override {
    EndStatusLine();
    std::fprintf(stderr, "%s\n", line.c_str());
    notices_.push_back(line);
  }

  int MessageBox(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags) override {
    EndStatusLine();
    std::string oneLine = text;
    for (char& c : oneLine) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), oneLine.c_str());
    boxes_.push_back(caption + " " + text);
    int answer = 0;
    if (script_.onBox) answer = script_.onBox(owner, text, caption, flags);
    if (answer != 0) {
    } else if (!script_.boxAnswers.empty()) {
      answer = script_.boxAnswers.front();
      script_.boxAnswers.erase(script_.boxAnswers.begin());
    } else {
      switch (flags & 0xF) {
        case MB_OKCANCEL: answer = IDOK; break;
        case MB_RETRYCANCEL: answer = IDCANCEL; break;  // nothing may loop
        case MB_YESNO: answer = IDNO; break;
        default: answer = IDOK; break;
      }
    }
    return answer;
  }

  void SetCursor(Cursor c) override { cursor_ = c; }

  Hfont CreateFont(const FontSpec& font) override {
    Hfont f = nextFont_++;
    fonts_[f] = font;
    return f;
  }
  bool DeleteFont(Hfont f) override { return fonts_.erase(f) != 0; }
  void SetWindowFont(Hwnd, Hfont, bool) override {}

  Rect BeginPaint(Hwnd w) override { return GetClientRect(w); }
  void EndPaint(Hwnd) override {}
  void SelectPen(Hwnd, Color) override {}
  void MoveTo(Hwnd, int, int) override {}
  void LineTo(Hwnd, int, int) override {}
  void FrameRect(Hwnd, const Rect&, Color) override {}
  Hfont SelectFont(Hwnd, Hfont f) override {
    Hfont old = selected_;
    selected_ = f;
    return old;
  }
  // Fixed metrics, so the report pane's arithmetic can be tested.
  TextMetrics GetTextMetrics(Hwnd) override { return {14, 2, 8}; }
  Size GetTextExtent(Hwnd, const std::string& text) override { return {static_cast<int>(text.size()) * 8, 14}; }
  void TextOut(Hwnd, int, int, const std::string&) override {}
  bool InvalidateRect(Hwnd w, const Rect*) override { return IsWindow(w); }
  bool UpdateWindow(Hwnd w) override {
    if (!IsWindow(w)) return false;
    SendMessage(w, WM_PAINT, 0, 0);
    return true;
  }
  bool ScrollWindow(Hwnd w, int, int) override { return IsWindow(w); }

  bool SetScrollRange(Hwnd w, ScrollBar bar, int min, int max, bool) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return false;
    it->second.scrollMin[bar] = min;
    it->second.scrollMax[bar] = max;
    return true;
  }
  int SetScrollPos(Hwnd w, ScrollBar bar, int pos, bool) override {
    auto it = windows_.find(w);
    if (it == windows_.end()) return 0;
    int old = it->second.scrollPos[bar];
    it->second.scrollPos[bar] = pos;
    return old;
  }
  int GetScrollPos(Hwnd w, ScrollBar bar) override {
    auto it = windows_.find(w);
    return it == windows_.end() ? 0 : it->second.scrollPos[bar];
  }
  void GetScrollRange(Hwnd w, ScrollBar bar, int& min, int& max) override {
    auto it = windows_.find(w);
    min = it == windows_.end() ? 0 : it->second.scrollMin[bar];
    max = it == windows_.end() ? 0 : it->second.scrollMax[bar];
  }

  bool OpenHelp(Hwnd, const std::string& path) override {
    // No viewer without a display: the page is named where the messages go.
    EndStatusLine();
    std::fprintf(stderr, "Help: %s\n", path.c_str());
    helpOpened_ = path;
    return true;
  }

  void SetClassIcon(Hwnd w, int icon) override {
    auto it = windows_.find(w);
    if (it != windows_.end()) it->second.classIcon = icon;
  }
  bool IsDefaultButton(Hwnd w) override {
    auto it = windows_.find(w);
    return it != windows_.end() && it->second.defaultButton;
  }
  Cursor CurrentCursor() override { return cursor_; }
  bool DrawsOwn3DFrames() const override { return script_.drawsOwn3DFrames; }

  size_t liveFonts() const { return fonts_.size(); }
  int classIcon(Hwnd w) const {
    auto it = windows_.find(w);
    return it == windows_.end() ? 0 : it->second.classIcon;
  }
  const std::string& helpOpened() const { return helpOpened_; }
  bool pressed(Hwnd w) const {
    auto it = windows_.find(w);
    return it != windows_.end() && it->second.pressed;
  }

  headless::Script& script() { return script_; }
  const std::vector<std::string>& boxes() const { return boxes_; }
  const std::vector<std::string>& notices() const { return notices_; }
  uint64_t peeks() const { return peeks_; }

 private:
  bool IsButton(Hwnd w) {
    auto k = windows_[w].kind;
    return k == ControlKind::PushButton || k == ControlKind::DefPushButton;
  }

  Hwnd NewDialog(const DialogTemplate& t, Hwnd owner, WndProc proc, bool modal) {
    Hwnd dlg = next_++;
    Window& d = windows_[dlg];
    d.parent = owner;
    d.isDialog = true;
    d.modal = modal;
    d.text = t.caption;
    d.proc = proc;
    d.rect = {t.x, t.y, t.x + t.cx, t.y + t.cy};
    for (const ControlTemplate& c : t.controls) {
      Hwnd h = next_++;
      Window& w = windows_[h];
      w.parent = dlg;
      w.id = c.id;
      w.kind = c.kind;
      w.text = c.text;
      w.tabStop = c.tabStop;
      w.defaultButton = c.kind == ControlKind::DefPushButton;
      w.proc = StaticProc;
      w.rect = {c.x, c.y, c.x + c.cx, c.y + c.cy};
      windows_[dlg].children.push_back(h);
    }
    if (!firstDialog_ && !modal) firstDialog_ = dlg;
    SendMessage(dlg, WM_INITDIALOG, 0, 0);
    return dlg;
  }

  void DeliverScript() {
    for (auto it = script_.commands.begin(); it != script_.commands.end();) {
      if (it->atPeek == peeks_ && firstDialog_) {
        script_.boxAnswers.insert(script_.boxAnswers.begin(), it->answer);
        queue_.push_back({firstDialog_, WM_COMMAND, static_cast<WParam>(it->controlId), 0});
        it = script_.commands.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One status line, redrawn in place a few times a second at most, only on
  // a terminal; nothing of it reaches a log.
  void MaybeDrawStatusLine() {
    if (!tty_ || !script_.statusLine || !firstDialog_) return;
    if ((peeks_ & 0xFF) != 0 && drawn_) return;
    const auto now = Clock::now();
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(250)) return;
    lastDraw_ = now;
    drawn_ = true;
    auto text = [&](int id) { return GetWindowText(GetDlgItem(firstDialog_, id)); };
    std::fprintf(stderr, "\r%s | copied %s, deleted %s, dirs %s, %s KB | %s\x1b[K",
                 text(mirrovel::kStatusActivity).c_str(), text(mirrovel::kStatusFilesCopied).c_str(),
                 text(mirrovel::kStatusFilesDeleted).c_str(), text(mirrovel::kStatusDirsProcessed).c_str(),
                 text(mirrovel::kStatusKBytesCopied).c_str(), text(mirrovel::kStatusElapsedTime).c_str());
    std::fflush(stderr);
  }

  void EndStatusLine() {
    if (drawn_) {
      std::fprintf(stderr, "\r\x1b[K");
      std::fflush(stderr);
      drawn_ = false;
    }
  }

  std::vector<std::string> notices_;
  std::map<Hwnd, Window> windows_;
  Hwnd lastDlg_ = 0, lastItem_ = 0;
  int lastId_ = 0;
  std::map<std::string, WindowClass> classes_;
  std::map<Hfont, FontSpec> fonts_;
  std::deque<Msg> queue_;
  std::vector<Timer> timers_;
  std::vector<std::string> boxes_;
  headless::Script script_;
  Hwnd next_ = 1;
  Hfont nextFont_ = 1;
  Hfont selected_ = 0;
  Hwnd focus_ = 0;
  Hwnd firstDialog_ = 0;
  uint64_t peeks_ = 0;
  uint32_t clockCheck_ = 0;
  Cursor cursor_ = Cursor::Arrow;
  std::string helpOpened_;
  bool tty_ = false;
  bool drawn_ = false;
  Clock::time_point lastDraw_;
};

Headless* ActiveHeadless() { return IsHeadless() ? static_cast<Headless*>(&Active()) : nullptr; }

}  // namespace

namespace headless {

std::unique_ptr<Backend> Make() { return std::make_unique<Headless>(); }

Script& ActiveScript() {
  static Script none;
  Headless* h = ActiveHeadless();
  return h ? h->script() : none;
}

const std::vector<std::string>& ShownBoxes() {
  static const std::vector<std::string> none;
  Headless* h = ActiveHeadless();
  return h ? h->boxes() : none;
}

const std::vector<std::string>& ShownNotices() {
  static const std::vector<std::string> none;
  Headless* h = ActiveHeadless();
  return h ? h->notices() : none;
}

uint64_t PeekCount() {
  Headless* h = ActiveHeadless();
  return h ? h->peeks() : 0;
}

size_t LiveFontCount() {
  Headless* h = ActiveHeadless();
  return h ? h->liveFonts() : 0;
}

int ClassIcon(Hwnd w) {
  Headless* h = ActiveHeadless();
  return h ? h->classIcon(w) : 0;
}

std::string LastHelpOpened() {
  Headless* h = ActiveHeadless();
  return h ? h->helpOpened() : std::string();
}

bool IsPressed(Hwnd w) {
  Headless* h = ActiveHeadless();
  return h && h->pressed(w);
}

namespace {
int AnswerFromWord(const std::string& w) {
  if (w == "yes") return IDYES;
  if (w == "no") return IDNO;
  if (w == "ok") return IDOK;
  if (w == "cancel") return IDCANCEL;
  if (w == "retry") return IDRETRY;
  return -1;
}
}  // namespace

bool ParseScript(const std::string& text, Script& out) {
  size_t pos = 0;
  bool ok = true;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    if (item == "timer=refuse") {
      out.refuseTimer = true;
    } else if (item == "statusline=off") {
      out.statusLine = false;
    } else if (item.rfind("box=", 0) == 0) {
      int a = AnswerFromWord(item.substr(4));
      if (a < 0) ok = false; else out.boxAnswers.push_back(a);
    } else {
      const size_t at = item.find('@');
      if (at == std::string::npos) { ok = false; continue; }
      const std::string verb = item.substr(0, at);
      std::string rest = item.substr(at + 1);
      int answer = IDYES;
      const size_t colon = rest.find(':');
      if (colon != std::string::npos) {
        answer = AnswerFromWord(rest.substr(colon + 1));
        rest = rest.substr(0, colon);
        if (answer < 0) { ok = false; continue; }
      }
      char* end = nullptr;
      const unsigned long long n = std::strtoull(rest.c_str(), &end, 10);
      if (end == rest.c_str() || *end != '\0' || n == 0) { ok = false; continue; }
      int control = 0;
      if (verb == "abort" || verb == "quit") control = mirrovel::kStatusAbortButton;
      else if (verb == "info") control = mirrovel::kStatusInfoButton;
      else if (verb == "help") control = mirrovel::kStatusHelpButton;
      else { ok = false; continue; }
      out.commands.push_back({n, control, answer});
    }
    if (comma == text.size()) break;
  }
  return ok;
}

}  // namespace headless

}  // namespace win
