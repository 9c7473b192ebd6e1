/*
 * Supplies the program icon and the two dialog layouts as data made in code. Each template is a
 * function-local static, built on the first call and handed out by reference from then on. Both
 * getters register the icon before anything else, so its number is known by the time a dialog made
 * from a template asks for it.
 */
#include "ui/resources.h"

#include <string>

namespace mirrovel {

using win::Align;
using win::ControlKind;

namespace {

// Icon 300: two folders, an arrow from the left one to the right one above
// them and one back below them.
win::IconImage MakeProgramIcon() {
  win::IconImage icon;
  // All bytes start at 0, alpha included, so pixels the drawing leaves out stay transparent.
  icon.rgba.assign(static_cast<size_t>(icon.width * icon.height * 4), 0);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    // Pixels outside the icon are dropped, as they would land in a neighbouring row or past the
    // buffer. The drawing below reaches x = 30 and y = 31.
    if (x < 0 || y < 0 || x >= icon.width || y >= icon.height) return;
    uint8_t* p = &icon.rgba[static_cast<size_t>((y * icon.width + x) * 4)];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  auto folder = [&](int x0, int y0) {
    for (int y = 0; y < 14; ++y) {
      for (int x = 0; x < 13; ++x) {
        const bool tab = y < 3 && x < 6;
        const bool body = y >= 3;
        if (!tab && !body) continue;
        // Row 3 gets its outline only from x = 5 on, apart from the left border, so the tab opens
        // into the body without a line between them.
        const bool edge = x == 0 || x == 12 || y == 13 || (tab && y == 0) || (body && y == 3 && x >= 5) ||
                          (tab && x == 5);
        if (edge) {
          put(x0 + x, y0 + y, 128, 96, 0);
        } else {
          put(x0 + x, y0 + y, 255, 214, 72);
        }
      }
    }
  };
  // The shaft covers rows y and y + 1 and stops short of `to`; the head is four columns stepping
  // back from `to`, 2, 4, 6 and 8 pixels high. For arrow(3, 6, 25) the tip is column 25, rows 3
  // and 4, and the tallest column is 22, rows 0 to 7.
  auto arrow = [&](int y, int from, int to, uint8_t r, uint8_t g, uint8_t b) {
    const int step = to > from ? 1 : -1;
    for (int x = from; x != to; x += step) {
      put(x, y, r, g, b);
      put(x, y + 1, r, g, b);
    }
    for (int k = 0; k < 4; ++k) {
      for (int d = -k; d <= k + 1; ++d) put(to - step * k, y + d, r, g, b);
    }
  };
  folder(1, 9);
  folder(18, 9);
  arrow(3, 6, 25, 0, 128, 0);
  arrow(27, 25, 6, 0, 0, 192);
  return icon;
}

// The system and processor this binary was built for, as the about box
// names them.
std::string PlatformText() {
#if defined(_WIN64)
  // _WIN32 is defined for 64-bit Windows targets too, so _WIN64 has to be tested first.
  return "Platform: Windows 64-bit";
#elif defined(_WIN32)
  return "Platform: Windows 32-bit";
#elif defined(__linux__) && defined(__x86_64__)
  return "Platform: Linux x86-64";
#elif defined(__linux__) && defined(__aarch64__)
  return "Platform: Linux ARM64";
#elif defined(__linux__) && defined(__i386__)
  return "Platform: Linux x86";
#elif defined(__linux__)
  return "Platform: Linux";
#else
  return "Platform: unknown";
#endif
}

void RegisterIcons() {
  // The initialiser of a local static runs once, even with several threads, so later calls
  // register nothing.
  static const bool done = [] {
    win::RegisterIcon(kIconResource, MakeProgramIcon());
    return true;
  }();
  (void)done;
}

}  // namespace

const win::DialogTemplate& StatusDialogTemplate() {
  RegisterIcons();
  // The dialog code reaches these controls by id, so an id and its constant must change together.
  // Panels are placed by hand around their controls: 404 spans y 170 to 195 and holds the buttons
  // at 175 to 190.
  static const win::DialogTemplate t{
      kStatusDialogResource, "Mirrovel 1.1a", 20, 20, 220, 205, "MS Sans Serif", 6,
      {
          {101, ControlKind::Static, "Current Status:", 10, 15, 55, 10},
          {103, ControlKind::Static, "", 65, 15, 145, 8},
          {201, ControlKind::Static, "Left directory:", 10, 45, 50, 8},
          {202, ControlKind::Static, "Right directory:", 10, 70, 55, 8},
          {105, ControlKind::Static, "", 10, 55, 200, 8},
          {106, ControlKind::Static, "", 10, 80, 200, 8},
          {203, ControlKind::Static, "Files copied:", 10, 112, 55, 8},
          {108, ControlKind::Static, "", 85, 112, 25, 8},
          {204, ControlKind::Static, "Directories processed:", 10, 122, 75, 8},
          {109, ControlKind::Static, "", 85, 122, 25, 8},
          {205, ControlKind::Static, "Time elapsed:", 10, 132, 50, 8},
          {110, ControlKind::Static, "", 85, 132, 30, 8},
          {206, ControlKind::Static, "Configuration:", 10, 142, 45, 8},
          {112, ControlKind::Static, "", 85, 142, 125, 8},
          {100, ControlKind::PushButton, "&Info...", 10, 175, 40, 15, true},
          {998, ControlKind::PushButton, "&Help", 90, 175, 40, 15, true},
          {3, ControlKind::DefPushButton, "&Abort", 170, 175, 40, 15, true},
          {207, ControlKind::Static, "Files deleted:", 120, 112, 45, 8},
          {111, ControlKind::Static, "", 172, 112, 25, 8},
          {208, ControlKind::Static, "KBytes copied:", 120, 122, 52, 10},
          {113, ControlKind::Static, "", 172, 122, 30, 8},
          {401, ControlKind::FramePanel, "", 5, 10, 210, 20},
          {402, ControlKind::FramePanel, "", 5, 40, 210, 55},
          {403, ControlKind::FramePanel, "", 5, 105, 210, 55},
          {404, ControlKind::FramePanel, "", 5, 170, 210, 25},
      }};
  return t;
}

const win::DialogTemplate& AboutDialogTemplate() {
  RegisterIcons();
  // PlatformText is evaluated once, when the template is first built.
  static const win::DialogTemplate t{
      kAboutDialogResource, "About Mirrovel", 18, 16, 196, 141, "MS Sans Serif", 6,
      {
          {100, ControlKind::Static,
           "Mirrovel 1.1a - Directory Tree Mirrovel\nTwo-way synchronisation of directory trees\n"
           "for Linux",
           12, 10, 172, 42, false, Align::Center},
          {1, ControlKind::DefPushButton, "&Ok", 149, 112, 35, 14, true},
          {-1, ControlKind::Icon, "", 9, 109, 18, 20, false, Align::Left, kIconResource},
          {401, ControlKind::FramePanel, "", 4, 104, 30, 30},
          {402, ControlKind::FramePanel, "", 144, 104, 45, 30},
          {102, ControlKind::Static, PlatformText(), 12, 56, 84, 8},
          {103, ControlKind::Static, "Build: 11aP32B050396", 100, 56, 84, 9, false, Align::Right},
          {403, ControlKind::FramePanel, "", 8, 4, 180, 91},
      }};
  return t;
}

}  // namespace mirrovel
