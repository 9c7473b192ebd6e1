#include "platform/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/errors.h"

namespace platform {

uint32_t GetTickCount() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

LocalTime GetLocalTime() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  // It reads the zone file each time, so it runs only when TZ differs from
  // what it last saw.
  static bool zoneSet = false;
  static std::string lastZone;
  const char* zone = std::getenv("TZ");
  const bool haveZone = zone != nullptr;
  static bool lastHadZone = false;
  if (!zoneSet || haveZone != lastHadZone || (haveZone && lastZone != zone)) {
    tzset();
    zoneSet = true;
    lastHadZone = haveZone;
    lastZone = haveZone ? zone : "";
  }
  time_t seconds = ts.tv_sec;
  struct tm tm {};
  localtime_r(&seconds, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
  return lt;
}

int64_t CurrentTimeSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

namespace {
bool ConvertLocalTime(const LocalTime& t, int64_t& seconds);

// The last few answers: a run asks for the same few stamps at every level,
// and each conversion costs mktime two looks at the zone file.
struct LocalTimeMemo {
  bool used = false, ok = false;
  LocalTime t;
  bool haveZone = false;
  std::string zone;
  int64_t seconds = 0;
};
bool SameFields(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}
}  // namespace

bool LocalTimeToUtcSeconds(const LocalTime& t, int64_t& seconds) {
  static LocalTimeMemo memo[4];
  static size_t next = 0;
  const char* zone = std::getenv("TZ");
  for (const LocalTimeMemo& m : memo) {
    if (!m.used || !SameFields(m.t, t) || m.haveZone != (zone != nullptr) || (zone && m.zone != zone)) continue;
    if (m.ok) seconds = m.seconds;
    return m.ok;
  }
  LocalTimeMemo& m = memo[next];
  next = (next + 1) % 4;
  m.used = true;
  m.t = t;
  m.haveZone = zone != nullptr;
  m.zone = zone ? zone : "";
  m.ok = ConvertLocalTime(t, m.seconds);
  if (m.ok) seconds = m.seconds;
  return m.ok;
}

namespace {
bool ConvertLocalTime(const LocalTime& t, int64_t& seconds) {
  // Each reading of the time, as standard and as daylight-saving time, that
  // converts back to the same fields is a moment the time names.
  bool any = false, exact = false;
  int64_t best = 0;
  for (int dst : {0, 1}) {
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = dst;
    const time_t r = mktime(&tm);
    struct tm back {};
    if (localtime_r(&r, &back) == nullptr) continue;
    const bool same = back.tm_year == t.year - 1900 && back.tm_mon == t.month - 1 && back.tm_mday == t.day &&
                      back.tm_hour == t.hour && back.tm_min == t.minute && back.tm_sec == t.second;
    // mktime gives -1 for failure, and for the one second it names.
    if (r == time_t(-1) && !same) continue;
    if (same && !exact) {
      exact = true;
      best = r;
    } else if (same == exact && (!any || r < best)) {
      best = r;
    }
    any = true;
  }
  if (!any) return false;
  seconds = best;
  return true;
}
}  // namespace

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

std::string NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string HomeDirectory() {
  std::string home = NonEmptyEnv("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

std::string MirrovelHome() {
  std::string home = NonEmptyEnv("MIRROVEL_HOME");
  if (!home.empty()) return home;
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string config = NonEmptyEnv("XDG_CONFIG_HOME");
  if (!config.empty() && config[0] == '/') return config.append("/mirrovel");
  std::string user = HomeDirectory();
  if (user.empty()) user.assign(1, '.');  // no home at all: the current directory
  while (!user.empty() && user.back() == '/') user.pop_back();
  return user.append("/.config/mirrovel");
}

uint64_t CurrentProcessId() { return static_cast<uint64_t>(getpid()); }

std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t got = readlink("/proc/self/exe", path.data(), path.size());
    if (got < 0) return std::string();
    if (static_cast<size_t>(got) < path.size()) {
      path.resize(static_cast<size_t>(got));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string ProgramDataFile(const std::string& name) {
  // Without /proc the program's directory is unknown; the names below are
  // then taken from the root and usually found wanting.
  const std::string exe = ExecutablePath();
  const std::string dir = exe.substr(0, std::min(exe.rfind('/'), exe.size()));
  // The program's path has no links left, so "../" takes off a component.
  std::string installed = dir;
  std::string_view rest = MIRROVEL_DATA_FROM_BINDIR;
  while (rest.substr(0, 3) == "../" || rest == "..") {
    installed.resize(std::min(installed.rfind('/'), installed.size()));
    rest.remove_prefix(std::min<size_t>(3, rest.size()));
  }
  if (!rest.empty()) installed.append("/").append(rest);
  installed.append("/").append(name);
  if (access(installed.c_str(), R_OK) == 0) return installed;
  const std::string beside = dir + "/" + name;
  if (access(beside.c_str(), R_OK) == 0) return beside;
  return installed;
}

FileLock::Result FileLock::TryLock(const std::string& path, std::string& note, Error& error) {
  Release();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    error = linuxfs::ErrorFromErrno(errno);
    return Result::Failed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = linuxfs::ErrorFromErrno(errno != 0 ? errno : EINVAL);
    close(fd);
    return Result::Failed;
  }
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB); while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) {
      std::string text;
      char buffer[512];
      const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
      if (got > 0) text.assign(buffer, static_cast<size_t>(got));
      note = text;
      close(fd);
      return Result::Busy;
    }
    error = linuxfs::ErrorFromErrno(e);
    close(fd);
    return Result::Failed;
  }
  // What an earlier holder wrote goes first; a note that cannot be written
  // leaves the lock as good as ever.
  if (ftruncate(fd, 0) == 0) {
    ssize_t ignored = pwrite(fd, note.data(), note.size(), 0);
    (void)ignored;
  }
  fd_ = fd;
  return Result::Held;
}

void FileLock::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace platform
