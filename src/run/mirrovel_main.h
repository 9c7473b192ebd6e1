// The whole of one run: start-up, job loop, end of run.
#pragma once

#include <string>

#include "log/log.h"
#include "platform/window.h"
#include "run/command_line.h"
#include "ui/status_dialog.h"

namespace mirrovel {

// `commandLine` is the profile name as typed (the words after the options,
// joined by one blank).
// Returns the exit code: 0 done, 1 stopped, 2 no configuration or empty
// profile, 3 invalid entry, 4 done but not everything could be
// synchronised, 255 no timer.
int MirrovelMain(const std::string& commandLine);
// The same, leaving the run's report and counts in `report`.
int MirrovelMain(const std::string& commandLine, RunReport& report);
// The run the command line asks for: its profile, a dry run, --force.
int MirrovelMain(const CommandLine& commandLine, RunReport& report);

// Resets every piece of process-wide state (tests run many scenarios).
void ResetProcessState();

// The finishing wait's test: the clock has reached FinishWait, or the status
// dialog is gone.
bool FinishingWaitOver(const StatusDialog& status);

}  // namespace mirrovel
