// Dialogs built from their templates (dialog units become pixels through
// the dialog font's base units), controls, class windows, frames and
// message boxes: the widgets of each.
#include "platform/fltk/screen.h"

namespace win::fltk {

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
  const size_t defaultButton = BoxDefaultButton(flags);
  Hwnd focused = 0;
  for (size_t i = 0; i < buttons.size(); ++i) {
    const Hwnd h = AddControl(box, Kind::Button, buttons[i].id, buttons[i].label,
                              {bx, buttonY, bx + buttonW, buttonY + buttonH});
    Find(h)->tabStop = true;
    Find(h)->defaultStyle = i == defaultButton;
    if (i == defaultButton) focused = h;
    bx += buttonW + gap;
  }
  const Hwnd label = AddControl(box, Kind::Static, -1, text, {textX, textY, textX + textW + 8, textY + textH});
  (void)label;
  if (hasIcon) {
    const Hwnd icon = AddControl(box, Kind::Icon, -1, "", {margin, margin, margin + iconSize, margin + iconSize});
    Find(icon)->icon = -static_cast<int>(iconFlag);
  }
  SetFocus(focused);
  tw->show();
  return box;
}

}  // namespace win::fltk
