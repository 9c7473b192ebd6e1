// The widgets: top-level windows, controls, class windows and their scroll
// bars. Each knows its handle only and asks the backend for the rest.
#include "platform/fltk/screen.h"

namespace win::fltk {

// Mouse on a push button: pressed while held inside, a click on release.
int ScreenBackend::ButtonMouse(Fl_Widget* widget, Hwnd h, int event, bool& tracking) {
  Window* w = Find(h);
  if (!w || w->kind != Kind::Button) return 0;
  switch (event) {
    case FL_PUSH:
      // Other buttons and refused input still return 1, so the push is consumed, but tracking
      // stays false and the drag and release that follow change nothing.
      if (Fl::event_button() != FL_LEFT_MOUSE || !AcceptsInput(h)) return 1;
      tracking = true;
      SetFocus(h);
      SetPressed(h, true);
      return 1;
    case FL_DRAG:
      // Pressed follows the pointer: dragging off the button lifts it, dragging back presses it
      // again.
      if (tracking) SetPressed(h, Fl::event_inside(widget) != 0);
      return 1;
    case FL_RELEASE:
      if (!tracking) return 1;
      tracking = false;
      // Pressed is still set only if the pointer was last seen inside, so letting go outside
      // cancels the click. Input is checked again because the window may have been disabled while
      // the button was held.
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
  // Compared before the base call, which overwrites w() and h(). A pure move is not reported to
  // the backend.
  const bool sized = w != this->w() || h != this->h();
  Fl_Double_Window::resize(x, y, w, h);
  if (sized && theScreen) theScreen->TopResized(hwnd_, w, h);
}

int TopWindow::handle(int event) {
  switch (event) {
    // Returning 1 tells FLTK that the window accepts keyboard focus.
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
  // tracking_ is passed by reference because it must outlast this call: the push sets it, and
  // later drag and release events read it.
  return theScreen->ButtonMouse(this, hwnd_, event, tracking_);
}

void ChildGroup::draw() {
  if (theScreen) theScreen->DrawChild(this, hwnd_);
}

int ChildGroup::handle(int event) {
  // The children are offered the event first; only a push that none of them takes counts as a
  // click on the window itself.
  if (Fl_Group::handle(event)) return 1;
  if (theScreen && event == FL_PUSH) {
    theScreen->ChildClicked(hwnd_);
    return 1;
  }
  return 0;
}

// Turns a scroll position into the distance from the bar's start to the thumb's near edge. The
// track is what remains after two arrows and the thumb, each kBarSize long. With a track of 100
// and a range of 0 to 50, position 25 gives kBarSize + 50.
int BarWidget::ThumbOffset(int pos) const {
  int min = 0, max = 0, cur = 0;
  theScreen->GetScrollState(owner_, bar_, min, max, cur);
  const int track = Length() - 3 * kBarSize;
  // Also keeps the division below from dividing by zero when the range is empty.
  if (max <= min || track <= 0) return kBarSize;
  return kBarSize + static_cast<int>(static_cast<long long>(track) * (pos - min) / (max - min));
}

// The inverse of ThumbOffset, clamped so the result stays within min and max. Adding half the
// track rounds to the nearest position: with a track of 100 and a range of 0 to 50, 33 pixels
// along gives (1650 + 50) / 100 = 17, where plain division would give 16.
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
  // The arrows are tested before the thumb, so they win on a bar too short for all three. Offsets
  // beyond either end count as the arrow there.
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
  // Returning without re-arming ends the repetition, since an FLTK timeout fires once.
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
  // Re-armed even when nothing was sent, so scrolling resumes if the pointer comes back to the
  // pressed part.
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
          // Remembers where on the thumb it was gripped, so it does not jump to the pointer.
          // Gripped 6 pixels in, a pointer at 56 asks for the position at 50.
          grab_ = MouseAlong() - ThumbOffset(pos);
          break;
        }
        default: break;
      }
      // The first step was sent above; holding the button repeats it after 0.35 seconds, then
      // every 0.05.
      if (pressed_ != Thumb) Fl::add_timeout(0.35, Repeat, this);
      redraw();
      return 1;
    }
    case FL_DRAG:
      if (dragging_) {
        const int pos = PositionAt(MouseAlong() - grab_);
        // Several pixels can map to one position, so only a real change is sent.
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
        // The final position goes out before SB_ENDSCROLL, which closes every kind of scroll,
        // arrows and paging included.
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
  // During a drag the thumb follows dragPos_, so it keeps up with the mouse even if the owner has
  // not updated its scroll position.
  const int thumb = ThumbOffset(dragging_ ? dragPos_ : pos);
  if (Length() >= 3 * kBarSize) box(vertical ? x() : x() + thumb, vertical ? y() + thumb : y(), false);
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Layout: where a control's widget and a class window's scroll bars lie.

void ScreenBackend::NativeMoved(Hwnd h) {
  Window* w = Find(h);
  PlaceWidget(h);
  if (Window* t = Find(w->top)) Nat(*t).window->redraw();
  // The bars are placed from the window's rectangle, so even a pure move must lay them out again;
  // false keeps WM_SIZE from being sent here.
  if (w->kind == Kind::Child) Relayout(h, false);
}

void ScreenBackend::PlaceWidget(Hwnd h) {
  Window* w = Find(h);
  if (!w || !Nat(*w).widget) return;
  // A panel's widget is one pixel larger each way: a rectangle from 10 to 110 gives a width of
  // 101.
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
  // Must be measured before the bars are shown or hidden, because ClientSize subtracts only
  // visible bars.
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
  // Each bar spans only the remaining client area, so the corner where two visible bars meet stays
  // free.
  if (n.bars[SB_VERT]) n.bars[SB_VERT]->resize(x + after.cx, y, kBarSize, after.cy);
  if (n.bars[SB_HORZ]) n.bars[SB_HORZ]->resize(x, y + after.cy, after.cx, kBarSize);
  n.widget->redraw();
  if (notify && (before.cx != after.cx || before.cy != after.cy)) {
    // Width goes in the low 16 bits and height above them: 300 by 200 is sent as 300 + 200 * 65536
    // = 13107500. Sent last, so the handler finds the bars already in place.
    SendMessage(h, WM_SIZE, 0, static_cast<LParam>(after.cx | (after.cy << 16)));
  }
}

}  // namespace win::fltk
