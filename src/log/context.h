// What the work on a pair is handed: the pair's options, the level it works
// on, where it reports progress, and the run report.
#pragma once

#include "base/path.h"
#include "base/progress.h"
#include "log/log.h"

namespace mirrovel {

struct SyncContext {
  const PairOptions& options;
  Level& level;
  Progress& progress;
  RunReport& report;

  // The same pair and run, working on `other`.
  SyncContext At(Level& other) const { return SyncContext{options, other, progress, report}; }
};

inline void AddReportLine(SyncContext& ctx, const std::string& text) {
  AddReportLine(ctx.report, ctx.progress, text);
}
inline bool ReportWanted(const SyncContext& ctx) { return ReportWanted(ctx.report); }
inline void LogEvent(SyncContext& ctx, const std::string& text, const platform::Error& error = platform::Error()) {
  LogEvent(ctx.report, ctx.progress, ctx.level, text, error);
}

// The counts, told to the progress as they change.
inline void CountCopiedFile(SyncContext& ctx) { ctx.progress.FileCopied(++ctx.report.counts.filesCopied); }
inline void CountDeletedFile(SyncContext& ctx) { ctx.progress.FileDeleted(++ctx.report.counts.filesDeleted); }
inline void CountProcessedDirectory(SyncContext& ctx) {
  ctx.progress.DirectoryDone(++ctx.report.counts.dirsProcessed);
}
inline void AddCopiedBytes(SyncContext& ctx, uint32_t count) {
  ctx.progress.BytesCopied(ctx.report.counts.bytesCopied += count);
}

}  // namespace mirrovel
