/*
 * Holds the one active backend and a flag that changes with it; asking for the backend when there
 * is none makes a headless one.
 */
#include "platform/window.h"

#include <cstdlib>
#include <cstring>

namespace win {

namespace {
std::unique_ptr<Backend> backend;
bool headlessActive = true;
}  // namespace

void InitWindowing() {
  const char* ui = std::getenv("MIRROVEL_UI");
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset: DISPLAY="" without WAYLAND_DISPLAY means headless.
  const bool wantHeadless = (ui && std::strcmp(ui, "headless") == 0) ||
                            !((display && *display) || (wayland && *wayland));
#ifdef MIRROVEL_HAVE_SCREEN
  if (!wantHeadless) {
    if (auto screenBackend = screen::Make()) {
      backend = std::move(screenBackend);
      headlessActive = false;
      return;
    }
  }
#else
  (void)wantHeadless;
#endif
  backend = headless::Make();
  headlessActive = true;
}

void SetBackend(std::unique_ptr<Backend> b) {
  // Must come before the move, which leaves `b` null.
  headlessActive = b && std::strcmp(b->Name(), "headless") == 0;
  backend = std::move(b);
}

Backend& Active() {
  if (!backend) {
    backend = headless::Make();
    headlessActive = true;
  }
  return *backend;
}

bool IsHeadless() {
  // After SetBackend(nullptr) the flag is false until this call installs the headless backend.
  Active();
  return headlessActive;
}

}  // namespace win
