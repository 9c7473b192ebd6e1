#include "log/report_window.h"

namespace mirrovel {

// Without a screen there is nobody to read the window: the report reaches
// the user through the global log instead.
void ShowReportWindow(win::Hwnd) {}

}  // namespace mirrovel
