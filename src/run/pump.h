// Message pumping and the abort flag.
#pragma once

#include "platform/window.h"

namespace mirrovel {

struct PumpState {
  bool abortRequested = false;
  win::Hwnd statusDialog = 0;
};
extern PumpState pumpState;

// Dispatches at most one pending message, never waits; nothing once
// abortRequested is set. A SIGINT or SIGTERM received since the last pump is
// taken as a confirmed Abort here.
void PumpMessages();
// The same step without the abort test, for the finishing wait.
void PumpMessagesAlways(win::Hwnd dialog);

// Makes SIGINT and SIGTERM request an abort at the next pump.
void InstallSignalHandlers();
// True once a signal asked for an abort (tests).
bool SignalAbortPending();

}  // namespace mirrovel
