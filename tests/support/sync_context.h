// A pair's context for tests that call the engine, the file operations or
// the state layer directly: default options, an empty level, a progress
// that shows nothing and a run report that keeps its lines.
#pragma once

#include "base/path.h"
#include "base/progress.h"
#include "log/context.h"
#include "log/log.h"

namespace testsupport {

struct TestContext {
  TestContext() { report.report = 1; }
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  mirrovel::PairOptions options;
  mirrovel::Level level;
  mirrovel::NullProgress progress;
  mirrovel::RunReport report;
  mirrovel::SyncContext ctx{options, level, progress, report};
};

}  // namespace testsupport
