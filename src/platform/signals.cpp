/*
 * The handler only sets a flag, which is never cleared, so after one SIGINT or SIGTERM every later
 * poll reports the abort.
 */
#include "platform/signals.h"

#include <csignal>

namespace mirrovel {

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

}  // namespace mirrovel
