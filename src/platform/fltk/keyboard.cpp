// The keyboard: FLTK's keys become virtual keys, and key messages for the
// window with the focus; FLTK's own use of keys (Escape closing a window)
// is kept away.
#include "platform/fltk/screen.h"

namespace win::fltk {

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

}  // namespace win::fltk
