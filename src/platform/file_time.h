// File times and their conversions: pure arithmetic, no operating system.
#pragma once

#include <cstdint>

namespace platform {

// File times are 100-ns units since 1601-01-01 UTC.
using FileTime = uint64_t;
constexpr FileTime kFileTimeUnixEpoch = 116444736000000000ULL;

// Time conversions on file times, never through the local time zone: UTC,
// proleptic Gregorian calendar, years 1601 to 30827.
struct SystemTime {
  int year = 0, month = 0, dayOfWeek = 0, day = 0;  // dayOfWeek 0 = Sunday
  int hour = 0, minute = 0, second = 0, milliseconds = 0;
};
// False for a time past 30827 (file times from 2^63 on).
bool FileTimeToSystemTime(FileTime ft, SystemTime& out);
// False for any field out of range (month 13, 30 February, hour 24, second
// 60, milliseconds 1000, year before 1601 or after 30827); dayOfWeek is
// ignored.
bool SystemTimeToFileTime(const SystemTime& st, FileTime& out);
// False for times outside 1980-01-01..2107-12-31, which have no DOS date.
// date = (year-1980)<<9 | month<<5 | day; time = hour<<11 | minute<<5 | second/2.
bool FileTimeToDosDateTime(FileTime ft, uint16_t& dosDate, uint16_t& dosTime);
// Clamped to the file-time range (before 1601 gives 0).
FileTime UnixToFileTime(int64_t seconds, int64_t nanoseconds);
// Rounded down to the whole second.
int64_t FileTimeToUnixSeconds(FileTime ft);

}  // namespace platform
