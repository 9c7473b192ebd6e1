/*
 * Holds the program's one run state and resets it whole.
 */
#include "run/run_state.h"

namespace mirrovel {

RunState runState;

void ResetRunState() { runState = RunState{}; }

}  // namespace mirrovel
