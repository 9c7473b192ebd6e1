/*
 * Turns signals and window messages into steps of the running loop. The handler just sets a flag,
 * and the next PumpMessages call acts on it through ConfirmAbort, outside signal context.
 * Otherwise a message goes to the dialog first and is dispatched only if the dialog declines it.
 */
#include "run/pump.h"

#include <csignal>

#include "ui/status_dialog.h"

namespace mirrovel {

PumpState pumpState;

namespace {
volatile std::sig_atomic_t signalAbort = 0;

extern "C" void OnTerminationSignal(int) { signalAbort = 1; }
}  // namespace

void InstallSignalHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool SignalAbortPending() { return signalAbort != 0; }

void PumpMessages() {
  if (pumpState.abortRequested) return;
  if (signalAbort) {
    // A signal is a confirmed Abort: the walk unwinds and records what it did.
    ConfirmAbort();
    return;
  }
  win::Msg msg;
  if (!win::Active().PeekMessage(msg)) return;
  if (pumpState.statusDialog != 0 && win::Active().IsDialogMessage(pumpState.statusDialog, msg)) return;
  win::Active().DispatchMessage(msg);
}

// The signal flag is not read here, so a signal stays pending.
void PumpMessagesAlways(win::Hwnd dialog) {
  win::Msg msg;
  if (!win::Active().PeekMessage(msg)) return;
  if (dialog != 0 && win::Active().IsDialogMessage(dialog, msg)) return;
  win::Active().DispatchMessage(msg);
}

}  // namespace mirrovel
