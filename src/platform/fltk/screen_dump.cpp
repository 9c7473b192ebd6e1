// Test hook (MIRROVEL_TEST_HOOKS builds only): MIRROVEL_SCREEN_DUMP=path
// makes the backend rewrite that file (atomically) whenever what it shows
// changes: every window, control, text, state, scroll bar and the texts last
// painted into class windows.
#include "platform/fltk/screen.h"

#include <FL/x.H>

#include <cstdio>

namespace win::fltk {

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
    if (flags.empty()) flags.push_back('-');  // not = "-": GCC 12 -O3 warns falsely (-Wrestrict)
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

}  // namespace win::fltk
