// What the pieces of the Linux file system share: path names, stat records,
// descriptors and random temporary names.

#include <atomic>

#include "platform/linux/internal.h"

namespace platform::linuxfs {

// "a/b//" -> "a/b", so that lstat and O_NOFOLLOW see the last component
// itself rather than what a link there points to. "/" stays "/".
std::string StripTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

std::string BaseName(const std::string& stripped) {
  size_t slash = stripped.rfind('/');
  if (slash == std::string::npos || stripped.size() == 1) return stripped;
  return stripped.substr(slash + 1);
}

// The directory whose entry `path` is: "." for a bare name.
std::string ParentDir(const std::string& path) {
  std::string p = StripTrailingSlashes(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && p[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

struct timespec ToTimespec(FileTime ft) {
  int64_t seconds = FileTimeToUnixSeconds(ft);
  FileTime whole = UnixToFileTime(seconds, 0);
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((ft - whole) * 100);
  return ts;
}

// From a plain stat, which knows no creation time: the write time stands in.
StatInfo InfoFromStat(const struct stat& st) {
  StatInfo info;
  info.mode = st.st_mode;
  info.size = static_cast<uint64_t>(st.st_size);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.access = FromTimespec(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  info.write = FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.creation = info.write;
  info.mtimeNs = NanosOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.ctimeNs = NanosOf(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return info;
}

// Examines `name` relative to `dirfd` without following a link. Returns 0
// or the errno.
int StatAt(int dirfd, const char* name, StatInfo& out) {
  // Also read by the threads that read listings ahead.
  static std::atomic<bool> noStatx{false};
  if (!noStatx) {
    struct statx sx {};
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME | STATX_INO |
                  STATX_CTIME,
              &sx) == 0) {
      out.mode = sx.stx_mode;
      out.size = sx.stx_size;
      out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      out.ino = sx.stx_ino;
      out.mtimeNs = NanosOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
      out.ctimeNs = NanosOf(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
      out.access = FromTimespec(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
      out.write = FromTimespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
      out.creation = (sx.stx_mask & STATX_BTIME) ? FromTimespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                  : out.write;
      return 0;
    }
    if (errno != ENOSYS) return errno;
    noStatx = true;  // an old kernel: fall back for good
  }
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return errno;
  out = InfoFromStat(st);
  return 0;
}

FileIdentity IdentityOf(const StatInfo& info) {
  FileIdentity id;
  id.known = true;
  id.dev = info.dev;
  id.ino = info.ino;
  id.size = info.size;
  id.mtimeNs = info.mtimeNs;
  id.ctimeNs = info.ctimeNs;
  return id;
}

// close() on a failure path: errno stays the failure's.
void CloseKeepingErrno(int fd) {
  const int error = errno;
  if (fd >= 0) close(fd);
  errno = error;
}

// Turns O_NONBLOCK off, for a file opened without blocking (so that a FIFO
// could not block the open) once it is known to be regular. False when it
// was off already or cannot be changed: then a read's EAGAIN is real.
bool StopNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// The fstat of a descriptor opened without blocking; anything but a regular
// file is refused: the descriptor is closed and errno set.
bool StatRegular(int fd, struct stat& st) {
  int error = 0;
  if (fstat(fd, &st) != 0) error = errno;
  else if (S_ISDIR(st.st_mode)) error = EISDIR;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  if (error == 0) return true;
  close(fd);
  errno = error;
  return false;
}

bool KeepOnlyRegular(int fd, struct stat& st) {
  if (!StatRegular(fd, st)) return false;
  if (StopNonBlocking(fd)) return true;
  CloseKeepingErrno(fd);
  return false;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// 48 random bits as 12 hex digits. Seeded once from the kernel; a splitmix
// step per call keeps two names from one process apart.
std::string RandomHex() {
  static uint64_t state = [] {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      struct timespec ts {};
      clock_gettime(CLOCK_REALTIME, &ts);
      seed = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 20) ^ (uint64_t(getpid()) << 40);
    }
    return seed;
  }();
  state += 0x9E3779B97F4A7C15ULL;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  char text[kTempRandomDigits + 1];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(z & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace platform::linuxfs
