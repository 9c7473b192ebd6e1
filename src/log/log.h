// Time stamps, the run report, the activity logs and the global log.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/progress.h"
#include "platform/error.h"
#include "platform/system.h"

namespace mirrovel {

constexpr size_t kMaxMessage = 1023;  // every formatted text is cut here

// Each directory's activity log.
constexpr const char* kActivityLogName = "!MIRROVE.LOG";

// What a run did, in numbers.
struct RunCounts {
  uint32_t filesCopied = 0;
  uint32_t filesDeleted = 0;
  uint32_t dirsProcessed = 0;
  uint32_t bytesCopied = 0;
  // Files renamed to make room for the other side's version, and the
  // conflicts that did so.
  uint32_t filesRenamed = 0;
  uint32_t conflicts = 0;
  // For each side of the pair (DirectoryBox order: left, right), the files
  // the state files read this run record as agreed, and the files deleted
  // there: what MaxDeletePercent weighs.
  uint32_t filesRecordedOn[2] = {0, 0};
  uint32_t filesDeletedOn[2] = {0, 0};
  // What could not be synchronised (failed or refused operations, unread
  // directories, skipped pairs): a run with any ends with exit code 4.
  uint32_t failures = 0;
};

// The run report: its lines, the settings that say whether it is kept and
// where it goes, and the run's counts.
struct RunReport {
  std::vector<std::string> lines;
  int32_t report = 0;          // Report: shown at the end of the run
  int32_t alwaysWriteLog = 0;  // AlwaysWriteLog: appended to logFile
  std::string logFile;
  RunCounts counts;
  // A dry run: the lines are the plan, kept whatever Report and
  // AlwaysWriteLog say and without time stamps, and nothing is written.
  bool plan = false;
  // A plan the run makes for itself (MaxDeletePercent): its failures are
  // counted but not told, since the real run that follows tells its own.
  bool quiet = false;
  // Activity logs refused this run for being links, each told once.
  std::set<std::string> refusedLogs;
};

// "05-MAR-96; 13:49:33", local time.
std::string FormatNow();
std::string FormatStamp(const platform::LocalTime& t);
// The fields of a stamp as FormatStamp writes it (month names in any letter
// case); false for any other text or a date that does not exist. The
// two-digit year is taken in the century that puts it nearest to
// `referenceYear`. Milliseconds are 0.
bool ParseStamp(const std::string& text, int referenceYear, platform::LocalTime& out);

// printf-style formatting, cut at 1,023 characters.
std::string FormatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Routine actions and refusals: the run report only (while Report or
// AlwaysWriteLog is on).
void AddReportLine(RunReport& report, Progress& progress, const std::string& text);
// Whether AddReportLine keeps lines, so that a line written for every file
// need not be formatted for nothing.
bool ReportWanted(const RunReport& report);
// Failures: the run report and the activity logs of both current directories.
// Each one counts toward the run's exit code (counts.failures). Headless,
// the line also goes to standard error, followed by the system's reason for
// `error` (none when the system gave none). The current directories are
// those of `level`; an empty one gets nothing.
void LogEvent(RunReport& report, Progress& progress, const Level& level, const std::string& text,
              const platform::Error& error = platform::Error());
// A failure of the run itself rather than of a directory (a pair left
// alone): counted, on standard error when headless, in the run report, and
// in the global log whatever AlwaysWriteLog says, as the activity logs of
// the pair's directories are not the place for it.
void LogRunEvent(RunReport& report, Progress& progress, const std::string& text);
// Appends the run report to the LogFile; a box when it cannot be opened.
void WriteGlobalLog(const RunReport& report);
// Appends the report lines to `path`; false when it cannot be opened.
bool AppendReportTo(const RunReport& report, const std::string& path);

}  // namespace mirrovel
