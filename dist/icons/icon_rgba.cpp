// Writes the program's icon (resource 300) to standard output as raw RGBA,
// 32 x 32 pixels, row by row: the source of the icon files of the desktop.
#include <cstdio>

#include "platform/window.h"
#include "ui/resources.h"

int main() {
  mirrovel::StatusDialogTemplate();  // registers the icons
  const win::IconImage* icon = win::FindIcon(mirrovel::kIconResource);
  if (icon == nullptr) return 1;
  return std::fwrite(icon->rgba.data(), 1, icon->rgba.size(), stdout) == icon->rgba.size() ? 0 : 1;
}
