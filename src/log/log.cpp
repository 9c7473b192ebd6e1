#include "log/log.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "platform/fs.h"
#include "platform/system.h"
#include "platform/window.h"

namespace mirrovel {

namespace {
const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

std::string Cut(std::string text) {
  if (text.size() > kMaxMessage) text.resize(kMaxMessage);
  return text;
}

std::string ReportLine(const std::string& text) { return Cut(FormatNow() + ": " + text); }

void AppendActivityLog(RunReport& report, Progress& progress, const std::string& directory,
                       const std::string& text) {
  if (directory.empty()) return;
  progress.Cancelled();
  const std::string path = JoinPath(directory, kActivityLogName);
  platform::File file = platform::OpenForAppend(path, true);
  if (!file.IsOpen()) {
    // A log that cannot be opened gets nothing. One that is a link (its
    // other name may be anybody's file) is told once in the report, as a
    // refusal: the failure being logged is counted already, and telling
    // it through LogEvent would only come back here.
    const platform::ErrorCode error = platform::LastError().code;
    if ((error == platform::ErrorCode::IsALink || error == platform::ErrorCode::TooManyLinks) &&
        report.refusedLogs.insert(path).second)
      AddReportLine(report, progress, FormatMessage("Did not write activity log %s (is a link).", path.c_str()));
    return;
  }
  const std::string line = ReportLine(text) + "\n";
  file.Write(line.data(), line.size());
}
}  // namespace

std::string FormatNow() { return FormatStamp(platform::GetLocalTime()); }

std::string FormatStamp(const platform::LocalTime& t) {
  const int month = (t.month >= 1 && t.month <= 12) ? t.month - 1 : 0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d-%s-%02d; %02d:%02d:%02d", t.day, kMonths[month],
                t.year % 100, t.hour, t.minute, t.second);
  return buffer;
}

// Letter case aside, the same ASCII text (month names are plain letters).
bool SameLettersIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if ((*a | 0x20) != (*b | 0x20)) return false;
  return *a == *b;
}

bool ParseStamp(const std::string& text, int referenceYear, platform::LocalTime& out) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  char name[4] = {};
  if (std::sscanf(text.c_str(), "%2d-%3[A-Za-z]-%2d; %2d:%2d:%2d%n", &day, name, &year, &hour, &minute,
                  &second, &used) != 6 ||
      static_cast<size_t>(used) != text.size())
    return false;
  int month = 0;
  for (int m = 0; m < 12; ++m)
    if (SameLettersIgnoringCase(name, kMonths[m])) month = m + 1;
  if (month == 0 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return false;
  // The latest year of that century at or before the reference, or the one
  // a hundred years on when that is nearer.
  int full = referenceYear - (((referenceYear - year) % 100) + 100) % 100;
  if (full + 100 - referenceYear < referenceYear - full) full += 100;
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (full % 4 == 0 && full % 100 != 0) || full % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
  out = platform::LocalTime{};
  out.year = full, out.month = month, out.day = day;
  out.hour = hour, out.minute = minute, out.second = second;
  return true;
}

std::string FormatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  return Cut(std::move(text));
}

bool ReportWanted(const RunReport& report) {
  return report.plan || report.report != 0 || report.alwaysWriteLog != 0;
}

void AddReportLine(RunReport& report, Progress& progress, const std::string& text) {
  progress.Cancelled();
  if (!ReportWanted(report)) return;
  // A plan tells what would be done, not when.
  report.lines.push_back(report.plan ? Cut(text) : ReportLine(text));
}

void LogEvent(RunReport& report, Progress& progress, const Level& level, const std::string& text, const platform::Error& error) {
  ++report.counts.failures;
  if (!report.quiet) win::Notice(error.failed() ? text + " (" + error.message + ")" : text);
  AddReportLine(report, progress, text);
  AppendActivityLog(report, progress, level.leftPath, text);
  AppendActivityLog(report, progress, level.rightPath, text);
}

void LogRunEvent(RunReport& report, Progress& progress, const std::string& text) {
  ++report.counts.failures;
  if (!report.quiet) win::Notice(text);
  AddReportLine(report, progress, text);
  // With AlwaysWriteLog the run report, this line in it, reaches the global
  // log at the end of the run.
  if (report.plan || report.alwaysWriteLog != 0 || report.logFile.empty()) return;
  platform::File file = platform::OpenForAppend(report.logFile);
  if (!file.IsOpen()) return;  // told on standard error all the same
  const std::string line = ReportLine(text) + "\n";
  file.Write(line.data(), line.size());
}

bool AppendReportTo(const RunReport& report, const std::string& path) {
  platform::File file = platform::OpenForAppend(path);
  if (!file.IsOpen()) return false;
  std::string block;
  for (const std::string& line : report.lines) {
    block += line;
    block += '\n';
    if (block.size() >= (1u << 16)) {
      file.Write(block.data(), block.size());
      block.clear();
    }
  }
  if (!block.empty()) file.Write(block.data(), block.size());
  return true;
}

void WriteGlobalLog(const RunReport& report) {
  if (!AppendReportTo(report, report.logFile)) {
    win::MessageBox(0, "Report file could not be saved.", "Mirrovel - Report Save",
                    win::MB_OK | win::MB_ICONERROR);
  }
}

}  // namespace mirrovel
