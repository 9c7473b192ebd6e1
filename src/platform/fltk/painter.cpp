// Painting: fonts, the paint context procedures paint through, and the
// standard looks of statics, frame panels, icons and push buttons with
// their 3-D frames.
#include "platform/fltk/screen.h"

namespace win::fltk {

// Handles count up from nextFont_, which starts at 1, so 0 stays free to mean that no font is
// selected. FitSize leaves FLTK's current font at the last size it tried, so any measuring or
// drawing after this call has to go through UseFont again.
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
  // TextOut fills this list again as the paint goes on, so the dump shows the texts of the latest
  // paint instead of a list that grows with every redraw. A static keeps what it has.
  if (w && w->kind != Kind::Static) Nat(*w).painted.clear();
  return paint_.update;
}

// The pen lives in the paint context, which Paint makes anew, so each paint starts with a black
// one. A call for a window that is not being painted is ignored.
void ScreenBackend::SelectPen(Hwnd h, Color c) {
  if (paint_.hwnd == h) paint_.pen = c;
}

void ScreenBackend::MoveTo(Hwnd h, int x, int y) {
  if (paint_.hwnd == h) paint_.pos = {x, y};
}

void ScreenBackend::LineTo(Hwnd h, int x, int y) {
  if (paint_.hwnd != h) return;
  const Point from = paint_.pos;
  // The position moves to the full end point, before the line is shortened and even when nothing
  // gets drawn, so that a chain of LineTo calls joins up.
  paint_.pos = {x, y};
  fl_color(ToFl(paint_.pen));
  // The end point belongs to the next line, not to this one.
  int ex = x, ey = y;
  // fl_line draws both of its end pixels, so a level or upright line is pulled back by one: from
  // (2,5) to (10,5) it covers x 2 to 9. A slanted line is not shortened.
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
  // The right and bottom edges are exclusive: a rectangle of 0,0,10,5 puts its last lines at x 9
  // and y 4.
  fl_rect(paint_.ox + r.left, paint_.oy + r.top, r.right - r.left, r.bottom - r.top);
}

Hfont ScreenBackend::SelectFont(Hwnd h, Hfont f) {
  if (paint_.hwnd != h) return 0;
  const Hfont old = paint_.font;
  paint_.font = f;
  // The old handle is 0 when no font had been selected; selecting that 0 again brings
  // MeasuringFont back to the system font.
  return old;
}

TextMetrics ScreenBackend::GetTextMetrics(Hwnd h) {
  UseFont(MeasuringFont(h));
  const bool fixed = MeasuringFont(h).face == FL_COURIER;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Every letter of a fixed-pitch face is as wide as 'x'. For the other face the 52 letters are
  // averaged and rounded: 338 pixels make 6.5, which gives 7.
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
  // The caller's y is the top of the line, while fl_draw wants the baseline: with a height of 16
  // and a descent of 4 that is y + 12.
  fl_draw(text.data(), static_cast<int>(text.size()), paint_.ox + x, paint_.oy + y + fl_height() - fl_descent());
  if (Window* w = Find(h)) {
    // Kept in client coordinates, without the origin that the drawing adds.
    Nat(*w).painted.push_back({x, y, text});
    dirty_ = true;
  }
}

bool ScreenBackend::UpdateWindow(Hwnd h) {
  if (!IsWindow(h)) return false;
  // A flush during a paint would enter the drawing code again while the single paint context is in
  // use, so such a call does nothing and still returns true. Otherwise the redraws put off during
  // earlier paints are handed to FLTK first, so that this flush includes them.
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
  // With child damage alone the window's own surface is still good; filling it would wipe out
  // children that are not about to be redrawn.
  if (tw->damage() & ~FL_DAMAGE_CHILD) {
    fl_color(ToFl(w->background));
    fl_rectf(0, 0, tw->w(), tw->h());
    if (w->kind == Kind::Frame) Paint(tw->hwnd(), 0, 0, tw->w(), tw->h());
  }
  // Has to come after Paint has returned, as the children paint through the same context and Paint
  // refuses to nest.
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
    // With both scroll bars showing, the square where they meet belongs to neither bar nor to the
    // client area, so it is filled here.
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
  // The clip gets the extra pixel but the update rectangle does not: a 100 by 50 panel clips to
  // 101 by 51 and still reports 100 by 50.
  Paint(h, widget->x(), widget->y(), cw + extra, ch + extra, cw, ch);
}

void ScreenBackend::Paint(Hwnd h, int ox, int oy, int clipW, int clipH, int clientW, int clientH) {
  Window* w = Find(h);
  // There is one context for the whole backend, so a paint that starts inside another is dropped
  // rather than overwriting the outer one's origin, pen and font.
  if (!w || paint_.hwnd != 0) return;
  paint_ = PaintContext{};
  paint_.hwnd = h;
  paint_.ox = ox;
  paint_.oy = oy;
  // A negative client size, the default, means that the client area is as large as the clip.
  paint_.update = {0, 0, clientW < 0 ? clipW : clientW, clientH < 0 ? clipH : clientH};
  fl_push_clip(ox, oy, clipW, clipH);
  SendMessage(h, WM_PAINT, 0, 0);
  fl_pop_clip();
  // The line style is FLTK's global state and would carry over into the next widget's drawing.
  fl_line_style(0);
  // Clearing hwnd turns later drawing calls into no-ops and lets the next Paint begin.
  paint_ = PaintContext{};
}

const Font& ScreenBackend::MeasuringFont(Hwnd h) {
  // A paint uses the font selected into it; any other measurement sees a
  // fresh display context, which holds the system font.
  if (paint_.hwnd == h && paint_.font != 0) {
    auto it = fonts_.find(paint_.font);
    // The reference points into fonts_ and holds until DeleteFont erases that entry. A handle
    // already erased falls through to the system font.
    if (it != fonts_.end()) return it->second;
  }
  return systemFont_;
}

const Font& ScreenBackend::ControlFont(const Window& w) {
  // The window's own font wins, then the font of the dialog it sits in, then the system font.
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
    // The last match wins, so the table must stay in ascending order: a cell of 22 gives 20, and
    // one of 10 keeps the first entry, 13.
    if (c <= cell) chosen = c;
  }
  return chosen;
}

// The largest FLTK size whose line height fits the cell.
int ScreenBackend::FitSize(Fl_Font face, int cell) {
  // Also the answer when even size 6 is taller than the cell.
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
  // The light lines stop one pixel short, leaving the upper right and lower left corners to the
  // dark ones: in a 10 by 10 frame at 0 they run from 0 to 8, and the dark lines lie at 9.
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
    // Checked after drawing, so the first line always appears and a last one that fits only in
    // part is drawn and clipped.
    if (ty >= y + ch) break;
  }
}

// Fills each line with as many words as fit, measured in FLTK's current font, so the caller must
// set that first. A word wider than the width stays whole on a line of its own, and an empty
// paragraph still yields one empty line, which keeps blank lines in the text.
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
    // Built on the first draw and kept with the window. Fl_RGB_Image refers to the pixels without
    // copying them, so the icon's rgba data must outlive it.
    if (!Nat(w).iconImage) Nat(w).iconImage = std::make_unique<Fl_RGB_Image>(icon->rgba.data(), icon->width, icon->height, 4);
    Nat(w).iconImage->draw(x, y);
    return;
  }
  // Icons that are not positive are the message box signs, drawn by hand in a 32 by 32 square
  // whose centre is 16 pixels in.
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
    // The black ring takes one pixel on each side, so the frame inside a 75 by 23 button becomes
    // 73 by 21.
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
    // "&Save" becomes "Save" with its first letter underlined, "A && B" becomes "A & B" with no
    // underline, and a lone '&' at the very end is kept as text.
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
  // Centres the line, then goes down to its baseline: with a button height of 23, a line height of
  // 14 and a descent of 3, that is 4 + 14 - 3 = 15 below the top.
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
    // The white copy, one pixel right and down, goes first so that the grey one covers it and
    // leaves only an engraved edge.
    drawLabel(1, FL_WHITE);
    drawLabel(0, ToFl(kShadow));
  }
  if (GetFocus() == h && w.enabled) {
    fl_color(FL_BLACK);
    fl_line_style(FL_DOT, 1);
    // Measured from the button's outer edges, so it stays put when the button is pressed or gains
    // the default ring.
    fl_rect(x + 4, y + 4, cw - 8, ch - 8);
    fl_line_style(0);
  }
}

}  // namespace win::fltk
