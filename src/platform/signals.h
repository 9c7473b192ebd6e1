// SIGINT and SIGTERM as a request to abort the run.
#pragma once

namespace mirrovel {

// Makes SIGINT and SIGTERM request an abort at the next pump.
void InstallSignalHandlers();
// True once a signal asked for an abort.
bool SignalAbortPending();

}  // namespace mirrovel
