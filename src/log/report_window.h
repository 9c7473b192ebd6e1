// The report window shown at the end of a run with Report on.
#pragma once

#include "platform/window.h"

namespace mirrovel {

// Shows the run report and returns when the user has closed the window.
void ShowReportWindow(win::Hwnd statusDialog);

}  // namespace mirrovel
