// Shared by the crash and power-cut tests: a synchronised pair with changes
// on both sides since, the versions the test wrote (so a recovery can be
// checked for lost or torn files), and runs of the real executable that are
// cut short.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace safety {

// Every content the test wrote, and the ones a correct synchroniser must
// keep somewhere on one side: each new or changed version (the newer one
// where a change meets a deletion, both where both sides changed a name) and
// every unchanged file nobody deleted.
struct History {
  std::set<std::string> allVersions;
  std::map<std::string, std::string> mustSurvive;  // label -> content
};

// A file's content that no other version starts with or equals: a torn or
// truncated copy matches none of them.
std::string Version(const std::string& label, int version, size_t size);

// A small pair in `left` and `right` (the configuration in `home`), first
// synchronised and then changed on both sides: edits, new files and
// directories, deletions of files and trees, a change beating a deletion on
// either side, a name changed on both sides, a name new on both sides, and a
// file of several copy blocks.
History BuildSmallHistory(const std::string& left, const std::string& right, const std::string& home);

// The same kinds of change over a generated tree of about `files` files in
// two levels of directories, chosen by `seed`.
History BuildGeneratedHistory(const std::string& left, const std::string& right, const std::string& home,
                              size_t files, uint64_t seed);

// Problems found, one line each (empty when all is well):
// every user file of both trees holds one of the versions written (never a
// torn or mixed one); with `survivors`, every version that must survive is
// on one of the sides in full.
std::vector<std::string> CheckVersions(const std::string& left, const std::string& right, const History& h,
                                       bool survivors);
// Both trees hold the same names and contents.
std::vector<std::string> CheckSameTrees(const std::string& left, const std::string& right);
// Nothing but state files, activity logs and temporary copies (which the
// snapshots ignore) is left under a dot name or bookkeeping name, and no
// temporary copy of one side was carried to the other. `temps` counts the
// temporary copies found.
std::vector<std::string> CheckLeftovers(const std::string& left, const std::string& right, size_t* temps);

// Everything about a directory a stray operation could change: names,
// contents, modes, the DOS attribute, link targets (not times). Names that
// are temporary copies are left out with `skipTemps`.
std::map<std::string, std::string> Fingerprint(const std::string& root, bool skipTemps = false);

// cp -a, so a baseline is made once and copied for every cut.
void CopyTree(const std::string& from, const std::string& to);

// Runs the executable; with `killAfterMicros` > 0 it is sent SIGKILL after
// that delay (if still running).
testsupport::RunResult RunMirrovelKilledAfter(const std::string& home, const std::vector<std::string>& env,
                                              int64_t killAfterMicros);

// The step count a run printed ("mirrovel: N platform operations"); 0 when
// it printed none.
uint64_t OperationCount(const std::string& stderrText);

// A recovery: one clean run that must converge, then (with `thirdRun`) a
// third that must do nothing (its global log stays as it was). Problems as
// above.
std::vector<std::string> CheckRecovery(const std::string& left, const std::string& right, const std::string& home,
                                       const History& h, bool thirdRun = true);

// Runs `work(i)` for i in [0, count) on `threads` threads (each call must use
// its own directories) and returns the problems in index order.
std::vector<std::string> RunSpread(size_t count, unsigned threads,
                                   const std::function<std::vector<std::string>(size_t)>& work);

// MIRROVEL_LONG_TESTS=1 asks for the long plans.
bool LongTests();

}  // namespace safety
