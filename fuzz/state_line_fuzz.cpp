// The state-file entry line: ParseStateLine on any bytes, and two round
// trips through FormatStateLine.
//  1. A usable line, formatted again from what it says, reads back as the
//     same entry (sizes, last-write second, the five attributes, mark).
//  2. An entry made from the input bytes (any sizes, file time, attribute
//     bits, mark time) formats to a usable line that reads back as that
//     entry, its time cut to the whole second and clamped to the calendar.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "state/state_file.h"

namespace {

using mirrovel::ParsedStateLine;
using platform::FileTime;

constexpr uint32_t kRecordedBits = platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_HIDDEN |
                                   platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_SYSTEM |
                                   platform::FILE_ATTRIBUTE_ARCHIVE;
constexpr FileTime kTicksPerSecond = 10000000;

[[noreturn]] void Fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, line.c_str());
  std::abort();
}

// The latest instant a line can hold, where later times are clamped.
FileTime LastRecordableTime() {
  platform::SystemTime st;
  st.year = 30827, st.month = 12, st.day = 31, st.hour = 23, st.minute = 59, st.second = 59;
  FileTime ft = 0;
  if (!platform::SystemTimeToFileTime(st, ft)) std::abort();
  return ft;
}

void CheckReadsBack(const platform::FindData& e, bool deleted, int64_t now, FileTime expectedTime) {
  const std::string line = mirrovel::FormatStateLine(e, deleted, now);
  const ParsedStateLine q = mirrovel::ParseStateLine(line);
  if (!q.Usable()) Fail("a formatted line is not usable", line);
  if (q.converted != (deleted ? 10 : 9)) Fail("fields lost", line);
  if (q.sizeHigh != e.nFileSizeHigh || q.sizeLow != e.nFileSizeLow) Fail("sizes differ", line);
  if (q.lastWrite != expectedTime) Fail("time differs", line);
  if (q.attributes != (e.dwFileAttributes & kRecordedBits)) Fail("attributes differ", line);
  if (q.deleted != deleted) Fail("mark differs", line);
  if (deleted && q.markSeconds != static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now))))
    Fail("mark time differs", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FileTime kLast = LastRecordableTime();

  // Any bytes: parsed without a crash, with consistent fields.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParsedStateLine p = mirrovel::ParseStateLine(text);
  if (p.converted < 0 || p.converted > 10) Fail("field count out of range", text);
  if (p.Usable() && !p.Valid()) Fail("usable but not valid", text);
  if (p.timeValid && p.converted < 8) Fail("a time from fewer than eight numbers", text);
  if ((p.attributes & ~kRecordedBits) != 0) Fail("unrecorded attribute bits", text);
  if (p.deleted && p.converted != 10) Fail("a mark without its field", text);
  if (p.Usable()) {
    platform::FindData e;
    e.nFileSizeHigh = p.sizeHigh;
    e.nFileSizeLow = p.sizeLow;
    e.ftLastWriteTime = p.lastWrite;
    e.dwFileAttributes = p.attributes;
    CheckReadsBack(e, p.deleted, p.markSeconds, p.lastWrite);
  }

  // An entry derived from the bytes.
  FuzzedDataProvider in(data, size);
  platform::FindData e;
  e.nFileSizeHigh = in.ConsumeIntegral<uint32_t>();
  e.nFileSizeLow = in.ConsumeIntegral<uint32_t>();
  e.ftLastWriteTime = in.ConsumeIntegral<uint64_t>();
  e.dwFileAttributes = in.ConsumeIntegral<uint32_t>();
  const bool deleted = in.ConsumeBool();
  // Mark times are whole seconds that fit the field's twelve characters.
  const int64_t now = in.ConsumeIntegralInRange<int64_t>(-9999999999LL, 99999999999LL);
  e.cFileName = in.ConsumeRemainingBytesAsString();
  platform::SystemTime st;
  const FileTime expected = platform::FileTimeToSystemTime(e.ftLastWriteTime, st)
                                ? e.ftLastWriteTime - e.ftLastWriteTime % kTicksPerSecond
                                : kLast;
  CheckReadsBack(e, deleted, now, expected);
  return 0;
}
