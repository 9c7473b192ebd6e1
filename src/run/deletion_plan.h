// MaxDeletePercent: a pair's run is planned first (the dry run's pass), and
// a plan that would delete too large a share of what a side holds is put
// to the user before anything is done.
#pragma once

#include <cstdint>
#include <string>

#include "base/path.h"
#include "base/progress.h"
#include "log/log.h"

namespace mirrovel {

struct DeletionPlan {
  bool stopped = false;  // the user aborted while the plan was made
  bool tooMany = false;  // some side would lose more than the share allows
  // The side that would lose the largest share, with its numbers.
  DirectoryBox side = DirectoryBox::Left;
  uint32_t deleted = 0;
  uint32_t recorded = 0;
};

// Plans the pair job of leftName and rightName as RunPairJob would run it
// now, through a door that keeps every change to itself, and weighs the
// files it would delete on each side against the files the side's state
// files record: tooMany when more than `percent` % of one side's would go.
// Nothing is shown, logged or counted; the earlier pairs' deletions count
// toward MaxDelete as in the run.
DeletionPlan PlanPairDeletions(const std::string& leftName, const std::string& rightName,
                               const PairOptions& options, uint32_t percent, Progress& progress,
                               const RunReport& report);

}  // namespace mirrovel
