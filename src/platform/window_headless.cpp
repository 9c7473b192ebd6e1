// The headless backend: windows exist as data in the shared window manager,
// message boxes are one line on standard error answered at once, and tests
// can script what a user would click.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/dialog_controls.h"
#include "platform/window.h"
#include "platform/window_manager.h"

namespace win {

namespace {

// A backend whose paint calls draw nothing; most window state sits in the base class. What it adds
// is a peek counter that scripted clicks are keyed to, answers for boxes and modal dialogs that
// need no user, and records that the accessors below expose. firstDialog_ is the modeless dialog
// that scripted clicks go to and the status line reads from.
class Headless final : public WindowManager {
 public:
  Headless() {
#if MIRROVEL_TEST_HOOKS
    // The result of ParseScript is dropped here: items it rejects are skipped and the good ones
    // still take effect.
    if (const char* s = std::getenv("MIRROVEL_HEADLESS_SCRIPT")) headless::ParseScript(s, script_);
#endif
    tty_ = isatty(2) != 0;
  }
  ~Headless() override { EndStatusLine(); }

  const char* Name() const override { return "headless"; }

  intptr_t DialogBoxParam(const DialogTemplate& t, Hwnd owner, WndProc proc, LParam init) override {
    // Read and cleared by NativeDialog while the base class builds the dialog, so that a modal
    // dialog isn't taken for firstDialog_.
    nextIsModal_ = true;
    return WindowManager::DialogBoxParam(t, owner, proc, init);
  }

  // The counter goes up before the script is looked at, so the first call is peek 1. Queued
  // messages win; timers are looked at only when the queue is empty, and a due one reaches the
  // caller by way of Tick and the second Pop. If two are due, one comes back now and the other on
  // the next call.
  bool PeekMessage(Msg& msg) override {
    ++peeks_;
    DeliverScript();
    MaybeDrawStatusLine();
    if (Pop(msg)) return true;
    // The engine pumps several times per entry; the clock is read on every
    // sixteenth look (and the first one after a wait), which keeps timers
    // within microseconds of their time.
    if (!Timers().empty() && (clockCheck_++ & 15) == 0) {
      const auto now = Clock::now();
      for (size_t i = 0; i < Timers().size(); ++i) {
        if (now >= Timers()[i].due) Tick(Timers()[i].key);
      }
      return Pop(msg);
    }
    return false;
  }

  bool GetMessage(Msg& msg) override {
    for (;;) {
      if (PeekMessage(msg)) return msg.message != WM_QUIT;
      // The wait is capped at 50 ms so that peeks_ keeps growing while nothing happens and
      // scripted commands still come due.
      WaitMessage(50);
    }
  }

  void WaitMessage(unsigned timeoutMs) override {
    // Makes the next PeekMessage with an empty queue read the clock at once instead of up to
    // fifteen looks later.
    clockCheck_ = 0;
    if (HasPending()) return;
    // Sleeps until the timeout or the earliest timer, whichever is sooner: with a timeout of 50 ms
    // and a timer due in 20, it sleeps 20.
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const Timer& t : Timers()) {
      if (t.due < until) until = t.due;
    }
    std::this_thread::sleep_until(until);
  }

  bool SetTimer(Hwnd w, unsigned id, unsigned ms) override {
    if (script_.refuseTimer) return false;
    return WindowManager::SetTimer(w, id, ms);
  }

  void Notice(const std::string& line) override {
    EndStatusLine();
    std::fprintf(stderr, "%s\n", line.c_str());
    notices_.push_back(line);
  }

  // The answer comes from the first source that has one: the onBox hook if it returns nonzero,
  // then the front of boxAnswers, then a default by button set. It never waits.
  int MessageBox(Hwnd owner, const std::string& text, const std::string& caption, unsigned flags) override {
    EndStatusLine();
    std::string oneLine = text;
    for (char& c : oneLine) {
      if (c == '\n') c = ' ';
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), oneLine.c_str());
    // Kept with its line breaks, unlike the printed line, and stored before onBox runs, so a hook
    // can already find this box in ShownBoxes.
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
    // Handles start at 1, which leaves 0, the initial value of selected_, to mean that no font was
    // selected yet.
    Hfont f = nextFont_++;
    fonts_[f] = font;
    return f;
  }
  bool DeleteFont(Hfont f) override { return fonts_.erase(f) != 0; }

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
  // Eight pixels per byte and one fixed height: "abc" measures 24 by 14. Bytes are counted, not
  // characters.
  Size GetTextExtent(Hwnd, const std::string& text) override { return {static_cast<int>(text.size()) * 8, 14}; }
  void TextOut(Hwnd, int, int, const std::string&) override {}
  bool UpdateWindow(Hwnd w) override {
    if (!IsWindow(w)) return false;
    // Paints synchronously: the window procedure has run through its drawing calls, which do
    // nothing here, before this returns.
    SendMessage(w, WM_PAINT, 0, 0);
    return true;
  }

  bool OpenHelp(Hwnd, const std::string& path) override {
    // No viewer without a display: the page is named where the messages go.
    EndStatusLine();
    std::fprintf(stderr, "Help: %s\n", path.c_str());
    helpOpened_ = path;
    return true;
  }

  void SetClassIcon(Hwnd w, int icon) override {
    if (IsWindow(w)) classIcons_[w] = icon;
  }
  Cursor CurrentCursor() override { return cursor_; }
  bool DrawsOwn3DFrames() const override { return script_.drawsOwn3DFrames; }

  size_t liveFonts() const { return fonts_.size(); }
  int classIcon(Hwnd w) const {
    auto it = classIcons_.find(w);
    return it == classIcons_.end() ? 0 : it->second;
  }
  const std::string& helpOpened() const { return helpOpened_; }
  bool pressed(Hwnd w) {
    const ManagedWindow* m = Find(w);
    return m && m->pressed;
  }

  headless::Script& script() { return script_; }
  const std::vector<std::string>& boxes() const { return boxes_; }
  const std::vector<std::string>& notices() const { return notices_; }
  uint64_t peeks() const { return peeks_; }

 protected:
  // The base class calls this before it adds controls or sends WM_INITDIALOG, so the flag is
  // already clear if the dialog's procedure creates further dialogs.
  void NativeDialog(Hwnd dlg, const DialogTemplate&) override {
    if (!firstDialog_ && !nextIsModal_) firstDialog_ = dlg;
    nextIsModal_ = false;
  }

  // Runs while a window is being erased. Clearing firstDialog_ lets the next modeless dialog take
  // its place.
  void Forget(Hwnd w) override {
    classIcons_.erase(w);
    if (w == firstDialog_) {
      EndStatusLine();
      firstDialog_ = 0;
    }
  }

  // Nobody sits at a headless dialog: it is answered with its Ok at once.
  intptr_t RunModal(Hwnd dlg) override {
    // Looks the dialog up anew each time, because the hook or a message handler may have destroyed
    // it. A dialog that is gone counts as ended.
    const auto ended = [&] {
      const ManagedWindow* d = Find(dlg);
      return !d || d->ended;
    };
    if (script_.whileModal && !ended()) script_.whileModal(dlg);
    // Ok first, then a close, which the shared SendMessage turns into IDCANCEL if the dialog's
    // procedure returns 0. If neither ends the dialog, its current result is returned and nothing
    // blocks.
    if (!ended()) SendMessage(dlg, WM_COMMAND, IDOK, 0);
    if (!ended()) SendMessage(dlg, WM_CLOSE, 0, 0);
    const ManagedWindow* d = Find(dlg);
    return d ? d->result : 0;
  }

 private:
  void DeliverScript() {
    for (auto it = script_.commands.begin(); it != script_.commands.end();) {
      // The match is exact, so a command whose peek passes while there is no first dialog is not
      // delivered later.
      if (it->atPeek == peeks_ && firstDialog_) {
        // The answer goes in front of those from box= items, so that a box raised by this click
        // takes it first.
        script_.boxAnswers.insert(script_.boxAnswers.begin(), it->answer);
        PostMessage(firstDialog_, WM_COMMAND, static_cast<WParam>(it->controlId), 0);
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
    // Once a line is drawn, only every 256th peek goes on to read the clock, and the 250 ms limit
    // applies after that. With no line on screen it is drawn at once.
    if ((peeks_ & 0xFF) != 0 && drawn_) return;
    const auto now = Clock::now();
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(250)) return;
    lastDraw_ = now;
    drawn_ = true;
    auto text = [&](int id) { return GetWindowText(GetDlgItem(firstDialog_, id)); };
    // The carriage return goes back to the first column and the escape sequence clears what a
    // longer earlier line left behind.
    std::fprintf(stderr, "\r%s | copied %s, deleted %s, dirs %s, %s KB | %s\x1b[K",
                 text(mirrovel::kStatusActivity).c_str(), text(mirrovel::kStatusFilesCopied).c_str(),
                 text(mirrovel::kStatusFilesDeleted).c_str(), text(mirrovel::kStatusDirsProcessed).c_str(),
                 text(mirrovel::kStatusKBytesCopied).c_str(), text(mirrovel::kStatusElapsedTime).c_str());
    std::fflush(stderr);
  }

  // Has to run before anything else is printed to standard error, or the text would land on the
  // status line. Does nothing if no line is drawn.
  void EndStatusLine() {
    if (drawn_) {
      std::fprintf(stderr, "\r\x1b[K");
      std::fflush(stderr);
      drawn_ = false;
    }
  }

  std::vector<std::string> notices_;
  std::map<Hfont, FontSpec> fonts_;
  std::map<Hwnd, int> classIcons_;
  std::vector<std::string> boxes_;
  headless::Script script_;
  Hfont nextFont_ = 1;
  Hfont selected_ = 0;
  Hwnd firstDialog_ = 0;
  bool nextIsModal_ = false;
  uint64_t peeks_ = 0;
  uint32_t clockCheck_ = 0;
  Cursor cursor_ = Cursor::Arrow;
  std::string helpOpened_;
  bool tty_ = false;
  bool drawn_ = false;
  Clock::time_point lastDraw_;
};

// The cast relies on IsHeadless() being true only when the active backend is this class.
Headless* ActiveHeadless() { return IsHeadless() ? static_cast<Headless*>(&Active()) : nullptr; }

}  // namespace

namespace headless {

std::unique_ptr<Backend> Make() { return std::make_unique<Headless>(); }

Script& ActiveScript() {
  // Stands in when another backend is active: callers can still write to it, but no backend reads
  // it.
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
// Returns -1 for an unknown word; callers test for a negative value.
int AnswerFromWord(const std::string& w) {
  if (w == "yes") return IDYES;
  if (w == "no") return IDNO;
  if (w == "ok") return IDOK;
  if (w == "cancel") return IDCANCEL;
  if (w == "retry") return IDRETRY;
  return -1;
}
}  // namespace

// Reads comma-separated items into out and returns false if any was bad, while still applying the
// rest. Take "box=no,quit@40:yes": the first item queues IDNO, the second splits into verb "quit",
// peek 40 and answer IDYES, and presses the abort button at the 40th peek. Without a colon the
// answer is IDYES.
bool ParseScript(const std::string& text, Script& out) {
  size_t pos = 0;
  bool ok = true;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(pos, comma - pos);
    // Moved on before any continue below, so a bad last item leaves pos beyond the end of the text
    // and the loop stops.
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
      // Refuses a missing number, trailing characters as in "12x", and 0, which could never match
      // because peeks are counted from 1.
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
