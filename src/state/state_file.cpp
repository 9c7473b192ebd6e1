// The state file: directory identities and entry lines.
#include "state/state_file.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "log/log.h"
#include "platform/system.h"
#include "store/profile.h"

namespace mirrovel {

bool EqualsIgnoreCaseAscii(const std::string& a, const char* b) {
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

bool IsBookkeepingName(const std::string& name) {
  return EqualsIgnoreCaseAscii(name, kStateFileName) || EqualsIgnoreCaseAscii(name, kActivityLogName);
}


namespace {

constexpr const char* kGeneralSection = "General";
constexpr const char* kIdKey = "ID";
constexpr const char* kCreatedKey = "Created";
constexpr size_t kIdLimit = 40;

// The five recorded attributes, in the order of their letters.
struct AttributeLetter {
  char letter;
  uint32_t bit;
};
constexpr AttributeLetter kLetters[5] = {
    {'D', platform::FILE_ATTRIBUTE_DIRECTORY}, {'H', platform::FILE_ATTRIBUTE_HIDDEN},
    {'R', platform::FILE_ATTRIBUTE_READONLY},  {'S', platform::FILE_ATTRIBUTE_SYSTEM},
    {'A', platform::FILE_ATTRIBUTE_ARCHIVE},
};

// A hand-written reader for the line format, with the conversion rules of
// the C library's scanf but defined results for every input: numbers wrap
// instead of overflowing, so a damaged line can never reach undefined code.
class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool AtEnd() const { return p_ >= end_; }
  char Peek() const { return AtEnd() ? '\0' : *p_; }

  // A blank directive: any run of white space, also none.
  void SkipSpace() {
    const char* p = p_;
    while (p < end_ && IsSpace(*p)) ++p;
    p_ = p;
  }

  // An ordinary character of the format must be the next input character.
  bool Literal(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // %lu / %hu: white space, one optional sign, then at least one digit. The
  // value is taken modulo 2^32 and a minus sign negates it, as the unsigned
  // conversions do; the caller narrows it further for %hu.
  bool Unsigned(uint32_t& out) {
    SkipSpace();
    const char* p = p_;
    const char* const end = end_;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      ++p;
    }
    if (p >= end || !IsDigit(*p)) return false;
    uint32_t value = 0;
    while (p < end && IsDigit(*p)) {
      value = value * 10u + uint32_t(*p - '0');
      ++p;
    }
    p_ = p;
    out = negative ? uint32_t(0u - value) : value;
    return true;
  }

  // %N[^, ]: one to `width` characters other than comma and blank; no
  // leading white space is skipped.
  bool ScanSetNoCommaBlank(size_t width, std::string_view& out) {
    const char* const start = p_;
    const char* p = start;
    while (p < end_ && size_t(p - start) < width && *p != ',' && *p != ' ' && *p != '\0') ++p;
    if (p == start) return false;
    out = std::string_view(start, size_t(p - start));
    p_ = p;
    return true;
  }

  // %Ns: white space, then one to `width` characters that are not white space.
  bool Word(size_t width, std::string_view& out) {
    SkipSpace();
    const char* const start = p_;
    const char* p = start;
    while (p < end_ && size_t(p - start) < width && !IsSpace(*p) && *p != '\0') ++p;
    if (p == start) return false;
    out = std::string_view(start, size_t(p - start));
    p_ = p;
    return true;
  }

 private:
  const char* p_;
  const char* const end_;
};

// atol's reading, kept to 32 bits with wrap-around: leading white space, one
// sign, digits up to the first non-digit; no digit reads 0.
int32_t ReadLongWrapping(std::string_view text, size_t from) {
  size_t p = from;
  while (p < text.size() && LineScanner::IsSpace(text[p])) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  uint32_t value = 0;
  while (p < text.size() && LineScanner::IsDigit(text[p])) {
    value = value * 10u + uint32_t(text[p] - '0');
    ++p;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

bool IsLeapYear(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The calendar range a file time can take, checked here so that a damaged
// line never depends on how lenient the conversion below is.
bool CalendarFieldsValid(const ParsedStateLine& p) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.year < 1601 || p.year > 30827) return false;
  if (p.month < 1 || p.month > 12) return false;
  unsigned days = kDays[p.month - 1] + ((p.month == 2 && IsLeapYear(p.year)) ? 1 : 0);
  if (p.day < 1 || p.day > days) return false;
  return p.hour < 24 && p.minute < 60 && p.second < 60;
}

}  // namespace

std::string FormatDirectoryId(const platform::LocalTime& t, uint32_t tick, unsigned addend) {
  // Every part is an unsigned 32-bit number and wraps as one.
  uint32_t date = 372u * uint32_t(t.year) + 744u * uint32_t(t.month) + uint32_t(t.day);
  uint32_t ms = ((uint32_t(t.hour) * 60u + uint32_t(t.minute)) * 60u + uint32_t(t.second)) * 1000u +
                uint32_t(t.milliseconds);
  uint32_t ticks = tick + (addend & 0xFFu);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%011" PRIu32 "%011" PRIu32 "%011" PRIu32, date, ms, ticks);
  return buffer;
}

namespace {
// Identities this process has made. A tree copy makes one per directory,
// dozens within one millisecond and one tick; two directories sharing one
// would take each other's records for agreement with their partner (a
// directory renamed onto a sibling's name, say, would pass for it). The
// n-th identity adds 256 * n to its tick, above any addend, so that while
// the clock stands still the last number still climbs.
uint32_t identitiesMade = 0;
}  // namespace

std::string MakeDirectoryId(unsigned addend) {
  uint32_t tick = platform::GetTickCount();
  platform::LocalTime now = platform::GetLocalTime();
  const uint32_t spread = identitiesMade++ * 256u;
  return FormatDirectoryId(now, tick + spread, addend);
}

std::string StateFilePath(const std::string& directory) {
  return JoinPath(directory, kStateFileName);
}

std::string EnsureDirectoryId(const std::string& directory, unsigned addend) {
  std::string path = StateFilePath(directory);
  std::string id = platform::GetPrivateProfileString(kGeneralSection, kIdKey, "", kIdLimit, path,
                                                     platform::KeyMatch::Exact);
  if (!id.empty()) return id;
  id = MakeDirectoryId(addend);
  platform::WritePrivateProfileString(kGeneralSection, kIdKey, id, path, platform::KeyMatch::Exact);
  platform::WritePrivateProfileString(kGeneralSection, kCreatedKey, FormatNow(), path,
                                      platform::KeyMatch::Exact);
  return id;
}

std::string FormatStateLine(const platform::FindData& entry, bool deleted, int64_t nowSeconds) {
  char letters[6] = "-----";
  for (int i = 0; i < 5; ++i)
    if (entry.dwFileAttributes & kLetters[i].bit) letters[i] = kLetters[i].letter;

  // UTC fields, never local time: the line must read back as the same
  // instant wherever and whenever it is read.
  platform::SystemTime st;
  if (!platform::FileTimeToSystemTime(entry.ftLastWriteTime, st)) {
    // Beyond the calendar's last year: record its last second rather than
    // fields that would make the line unreadable and stop the next run.
    st = platform::SystemTime{};
    st.year = 30827, st.month = 12, st.day = 31, st.hour = 23, st.minute = 59, st.second = 59;
  }

  // Formatted by hand: this runs twice for every file a run copies. Every
  // padded field is a calendar field, never negative.
  char line[96];
  char* out = line;
  auto number = [&out](int64_t value, int width) {
    char digits[24];
    const char* last = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out = std::fill_n(out, std::max<ptrdiff_t>(0, width - (last - digits)), '0');
    out = std::copy(static_cast<const char*>(digits), last, out);
  };
  number(entry.nFileSizeHigh, 0);
  *out++ = ' ';
  number(entry.nFileSizeLow, 0);
  *out++ = ',';
  number(st.day, 2);
  *out++ = '-';
  number(st.month, 2);
  *out++ = '-';
  number(st.year, 4);
  *out++ = ',';
  number(st.hour, 2);
  *out++ = ':';
  number(st.minute, 2);
  *out++ = ':';
  number(st.second, 2);
  *out++ = ',';
  out = std::copy(letters, letters + 5, out);
  if (deleted) {
    *out++ = ',';
    *out++ = 'D';
    number(nowSeconds, 0);
  }
  return std::string(line, out);
}

ParsedStateLine ParseStateLine(const std::string& value) {
  // "%lu %lu , %hu-%hu-%hu , %hu:%hu:%hu, %5[^, ] , %12s"
  ParsedStateLine r;
  LineScanner in(value);
  uint32_t n = 0;
  auto half = [](uint32_t v) { return unsigned(uint16_t(v)); };

  if (!in.Unsigned(n)) return r;
  r.sizeHigh = n, r.converted = 1;
  in.SkipSpace();
  if (!in.Unsigned(n)) return r;
  r.sizeLow = n, r.converted = 2;
  in.SkipSpace();
  if (!in.Literal(',')) return r;
  in.SkipSpace();
  if (!in.Unsigned(n)) return r;
  r.day = half(n), r.converted = 3;
  if (!in.Literal('-')) return r;
  if (!in.Unsigned(n)) return r;
  r.month = half(n), r.converted = 4;
  if (!in.Literal('-')) return r;
  if (!in.Unsigned(n)) return r;
  r.year = half(n), r.converted = 5;
  in.SkipSpace();
  if (!in.Literal(',')) return r;
  in.SkipSpace();
  if (!in.Unsigned(n)) return r;
  r.hour = half(n), r.converted = 6;
  if (!in.Literal(':')) return r;
  if (!in.Unsigned(n)) return r;
  r.minute = half(n), r.converted = 7;
  if (!in.Literal(':')) return r;
  if (!in.Unsigned(n)) return r;
  r.second = half(n), r.converted = 8;

  // The time fields are only meaningful once all eight numbers are there.
  if (CalendarFieldsValid(r)) {
    platform::SystemTime st;
    st.year = int(r.year), st.month = int(r.month), st.day = int(r.day);
    st.hour = int(r.hour), st.minute = int(r.minute), st.second = int(r.second);
    st.milliseconds = 0;
    r.timeValid = platform::SystemTimeToFileTime(st, r.lastWrite);
    if (!r.timeValid) r.lastWrite = 0;
  }

  if (!in.Literal(',')) return r;
  in.SkipSpace();
  std::string_view letters;
  if (!in.ScanSetNoCommaBlank(5, letters)) return r;
  r.converted = 9;
  r.haveAttributes = true;
  for (size_t i = 0; i < letters.size(); ++i)
    if (letters[i] == kLetters[i].letter) r.attributes |= kLetters[i].bit;

  in.SkipSpace();
  if (!in.Literal(',')) return r;
  in.SkipSpace();
  std::string_view mark;
  if (!in.Word(12, mark)) return r;
  r.converted = 10;
  if (mark[0] == 'D') {
    r.deleted = true;
    r.markSeconds = ReadLongWrapping(mark, 1);
  }
  return r;
}

bool WriteStateEntry(SyncContext& ctx, const std::string& section, const platform::FindData& entry, int deleted,
                     const std::string& directory) {
  // A vanished read-only entry keeps the line it had.
  if (deleted == 1 && (entry.dwFileAttributes & platform::FILE_ATTRIBUTE_READONLY)) return false;
  // Without option A system entries are never recorded.
  if (!ctx.options.overrideProtection && (entry.dwFileAttributes & platform::FILE_ATTRIBUTE_SYSTEM))
    return false;
  ctx.progress.Cancelled();
  ctx.progress.Cancelled();
  std::string path = StateFilePath(directory);
  std::string line = FormatStateLine(entry, deleted == 1, platform::CurrentTimeSeconds());
  return platform::WritePrivateProfileString(section, entry.cFileName, line, path,
                                             platform::KeyMatch::Exact);
}

}  // namespace mirrovel
