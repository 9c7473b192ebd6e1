// File-time arithmetic: UTC, proleptic Gregorian calendar, never the local
// time zone.

#include "platform/file_time.h"

namespace platform {

namespace {

// Converts file times to and from calendar fields and Unix seconds, and packs them into DOS date
// and time words. Both calendar directions go through a day count from 1970-01-01, shifted by
// kDaysFrom1601To1970; the Unix conversions skip the calendar and only shift and scale. Nothing is
// stored between calls.
constexpr uint64_t kTicksPerSecond = 10000000;  // 100-ns units
constexpr uint64_t kTicksPerMilli = 10000;
constexpr int64_t kMillisPerDay = 86400000;
constexpr int64_t kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end and month lengths follow one
  // formula. 1970-01-01 becomes year 1969, day 306, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of a
  // 400-year era: 146096 gives 145999 / 365 = 399, where without it the year would come out as
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

constexpr int kFirstYear = 1601;
constexpr int kLastYear = 30827;

}  // namespace

bool FileTimeToSystemTime(FileTime ft, SystemTime& out) {
  // Ticks below a millisecond are dropped here, so a round trip through SystemTime does not
  // restore them.
  const uint64_t millis = ft / kTicksPerMilli;
  const int64_t days = static_cast<int64_t>(millis / kMillisPerDay);
  int64_t msOfDay = static_cast<int64_t>(millis % kMillisPerDay);
  SystemTime st;
  CivilFromDays(days - kDaysFrom1601To1970, st.year, st.month, st.day);
  // Work is done in a local copy, so out stays untouched on failure.
  if (st.year > kLastYear) return false;
  st.dayOfWeek = static_cast<int>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.milliseconds = static_cast<int>(msOfDay % 1000);
  msOfDay /= 1000;
  st.second = static_cast<int>(msOfDay % 60);
  msOfDay /= 60;
  st.minute = static_cast<int>(msOfDay % 60);
  st.hour = static_cast<int>(msOfDay / 60);
  out = st;
  return true;
}

bool SystemTimeToFileTime(const SystemTime& st, FileTime& out) {
  // The month is checked before DaysInMonth uses it as an array index; keep that order.
  if (st.year < kFirstYear || st.year > kLastYear || st.month < 1 || st.month > 12 || st.day < 1 ||
      st.day > DaysInMonth(st.year, st.month) || st.hour < 0 || st.hour > 23 || st.minute < 0 ||
      st.minute > 59 || st.second < 0 || st.second > 59 || st.milliseconds < 0 || st.milliseconds > 999) {
    return false;
  }
  const int64_t days = DaysFromCivil(st.year, st.month, st.day) + kDaysFrom1601To1970;
  const int64_t millis =
      days * kMillisPerDay + ((int64_t(st.hour) * 60 + st.minute) * 60 + st.second) * 1000 + st.milliseconds;
  out = static_cast<FileTime>(millis) * kTicksPerMilli;
  return true;
}

bool FileTimeToDosDateTime(FileTime ft, uint16_t& dosDate, uint16_t& dosTime) {
  SystemTime st;
  // The range is what seven bits of year can hold: 2107 - 1980 = 127.
  if (!FileTimeToSystemTime(ft, st) || st.year < 1980 || st.year > 2107) return false;
  dosDate = static_cast<uint16_t>(((st.year - 1980) << 9) | (st.month << 5) | st.day);
  dosTime = static_cast<uint16_t>((st.hour << 11) | (st.minute << 5) | (st.second / 2));
  return true;
}

FileTime UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kMinSeconds = -11644473600LL;  // 1601-01-01
  // One second below the limit, leaving room for the fraction added at the end.
  constexpr int64_t kMaxSeconds = static_cast<int64_t>((UINT64_MAX - kFileTimeUnixEpoch) / kTicksPerSecond) - 1;
  constexpr int64_t kBillion = 1000000000;
  constexpr int64_t kSlack = 10000000000LL;  // more than any nanosecond carry
  // Clamp first so that the nanosecond carry cannot overflow.
  if (seconds < kMinSeconds - kSlack) return 0;
  if (seconds > kMaxSeconds + kSlack) return UINT64_MAX;
  int64_t carry = nanoseconds / kBillion;
  nanoseconds %= kBillion;
  // Division truncates toward zero, so a negative remainder borrows a second: 0 s and -1 ns become
  // -1 s and 999999999 ns, one tick before the epoch.
  if (nanoseconds < 0) {
    nanoseconds += kBillion;
    --carry;
  }
  seconds += carry;
  if (seconds < kMinSeconds) return 0;
  if (seconds > kMaxSeconds) return UINT64_MAX;
  return static_cast<uint64_t>(seconds - kMinSeconds) * kTicksPerSecond + static_cast<uint64_t>(nanoseconds / 100);
}

int64_t FileTimeToUnixSeconds(FileTime ft) {
  if (ft >= kFileTimeUnixEpoch) return static_cast<int64_t>((ft - kFileTimeUnixEpoch) / kTicksPerSecond);
  // Unsigned division cannot go below zero, so the distance is rounded up and then negated: one
  // tick before the epoch gives -1, not 0.
  return -static_cast<int64_t>((kFileTimeUnixEpoch - ft + kTicksPerSecond - 1) / kTicksPerSecond);
}

}  // namespace platform
