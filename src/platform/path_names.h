// Names and paths as the doors held in memory keep them (the dry run's,
// and the test doors): normalised absolute paths, and the temporary names
// the Linux door gives its files, cut to fit a name's length the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/file_time.h"

namespace platform {

constexpr const char* kTempNameMarker = ".mvtmp-";
constexpr size_t kTempNameRandomDigits = 12;
constexpr size_t kFileNameMax = 255;

// Records `code` as the last error; false, for a failing operation to
// return.
inline bool FailWith(ErrorCode code) {
  SetLastError(ErrorFor(code));
  return false;
}

// "/a/b//" -> "/a/b"; "/" stays.
inline std::string StripTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// The last component of a path without trailing slashes ("/" for "/").
inline std::string BaseName(const std::string& stripped) {
  const size_t slash = stripped.rfind('/');
  if (slash == std::string::npos || stripped.size() == 1) return stripped;
  return stripped.substr(slash + 1);
}

// The directory of a normalised absolute path ("/" for "/x" and "/").
inline std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// `path` lies strictly below `dir` (both normalised).
inline bool IsBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1;
  return path.size() > dir.size() + 1 && path[dir.size()] == '/' && path.compare(0, dir.size(), dir) == 0;
}

// The temporary name of `name` up to its random digits, cut so that the
// whole fits a name's length.
inline std::string TempStem(std::string name) {
  const size_t maxName = kFileNameMax - 1 - std::char_traits<char>::length(kTempNameMarker) - kTempNameRandomDigits;
  if (name.size() > maxName) name.resize(maxName);
  return "." + name + kTempNameMarker;
}

// The clock's time now, as a file time.
inline FileTime FileTimeNow() {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return UnixToFileTime(since / 1000000000, since % 1000000000);
}

}  // namespace platform
