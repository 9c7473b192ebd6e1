// Time stamps, the run report, the activity logs and the global log.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace mirrovel {

constexpr size_t kMaxMessage = 1023;  // every formatted text is cut here

struct RunReport {
  std::vector<std::string> lines;
};
extern RunReport runReport;
void ResetRunReport();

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
void AddReportLine(const std::string& text);
// Whether AddReportLine keeps lines, so that a line written for every file
// need not be formatted for nothing.
bool ReportWanted();
// Failures: the run report and the activity logs of both current directories.
// Each one counts toward the run's exit code (CountFailure). Headless, the
// line also goes to standard error, followed by the system's reason for
// `error` (none when the system gave none).
void LogEvent(const std::string& text, const platform::Error& error = platform::Error());
// A failure of the run itself rather than of a directory (a pair left
// alone): counted, on standard error when headless, in the run report, and
// in the global log whatever AlwaysWriteLog says, as the activity logs of
// the pair's directories are not the place for it.
void LogRunEvent(const std::string& text);
// Appends the run report to the LogFile; a box when it cannot be opened.
void WriteGlobalLog();
// Appends the report lines to `path`; false when it cannot be opened.
bool AppendReportTo(const std::string& path);

}  // namespace mirrovel
