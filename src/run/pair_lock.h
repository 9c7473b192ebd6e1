// Keeps two runs off one pair, whichever profiles name it and however its
// directories are spelled.
#pragma once

#include <string>

#include "base/progress.h"
#include "log/log.h"
#include "platform/system.h"

namespace mirrovel {

// The lock file of the pair whose tops are `left` and `right` (full paths),
// in `home`: named from the two canonical top paths, in either order, so
// that "a=b" and "b/=a" share one lock.
std::string PairLockPath(const std::string& home, const std::string& left, const std::string& right);

// Takes the pair's lock for the run; the lock file then names this process.
// False when another run holds it: the pair must be left alone. Either
// refusal is told (standard error, the global log, the run report) and
// counted; a lock file that cannot be made at all is told too, but the pair
// goes ahead (true), since nothing else could keep it from being synchronised.
bool LockPair(RunReport& report, Progress& progress, const std::string& home, const std::string& left,
              const std::string& right, platform::FileLock& lock);

}  // namespace mirrovel
