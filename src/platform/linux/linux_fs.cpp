// Linux side of the file-system door. The engine was designed around a file
// system that has DOS attributes and never lists links or devices; this file
// maps that view onto POSIX: ReadOnly is the owner's write bit, Hidden,
// System and Archive live in the user.DOSATTRIB extended attribute, and
// everything that is neither a regular file nor a directory is invisible.
// Nothing here reads the local time zone.

#include "platform/linux/linux_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/faults.h"
#include "platform/powercut.h"
#include "platform/release.h"

namespace platform::linuxfs {

namespace {

using faults::Op;

constexpr const char* kDosAttribName = "user.DOSATTRIB";
constexpr uint32_t kXattrBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr uint32_t kSettableBits = FILE_ATTRIBUTE_READONLY | kXattrBits;
constexpr const char* kTempMarker = ".mvtmp-";
constexpr size_t kTempRandomDigits = 12;

// True when a fault rule fails this call; errno is set as the real call
// would set it, so hooks read `if (Injected(...)) return failure;`.
bool Injected(Op op, const std::string& path) {
  int error = 0;
  if (!faults::ShouldFail(op, path, error)) return false;
  errno = error;
  return true;
}

bool Injected(Op op, const std::string& path, const std::string& other) {
  int error = 0;
  if (!faults::ShouldFail(op, path, other, error)) return false;
  errno = error;
  return true;
}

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

FileTime FromTimespec(int64_t seconds, int64_t nanoseconds) { return UnixToFileTime(seconds, nanoseconds); }

struct timespec ToTimespec(FileTime ft) {
  int64_t seconds = FileTimeToUnixSeconds(ft);
  FileTime whole = UnixToFileTime(seconds, 0);
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((ft - whole) * 100);
  return ts;
}

struct StatInfo {
  uint32_t mode = 0;  // full st_mode
  uint64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  FileTime creation = 0, access = 0, write = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;  // to the nanosecond, for FileIdentity
};

int64_t NanosOf(int64_t seconds, int64_t nanoseconds) { return seconds * 1000000000 + nanoseconds; }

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
  static bool noStatx = false;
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

bool IsListable(uint32_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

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

bool XattrsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// H/S/A from the text at the front of the attribute value: "0x" and hex
// digits, ending with the value or a NUL. Anything else reads as none.
uint32_t ParseDosAttrib(const char* value, size_t size) {
  if (size < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return 0;
  uint64_t bits = 0;
  size_t i = 2;
  for (; i < size && value[i] != '\0'; ++i) {
    char c = value[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    if (i >= 2 + 8) return 0;  // more than 32 bits: not ours
    bits = bits * 16 + uint64_t(digit);
  }
  if (i == 2) return 0;
  return static_cast<uint32_t>(bits) & kXattrBits;
}

// Where an operation takes place: below a trusted root, the parent directory
// opened handle by handle plus the last name (`trusted`); elsewhere the whole
// path against the current directory (dirfd AT_FDCWD), so that every *at call
// below behaves as its plain path form there.
struct At {
  int dirfd = AT_FDCWD;
  std::string name;
  bool trusted = false;
};

// The extended-attribute calls relative to a directory handle came late to
// Linux (6.13); before that the handle is reached through /proc, which names
// the very directory that was opened and follows no link after it.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__riscv)
constexpr long kSysSetxattrat = 463;
constexpr long kSysGetxattrat = 464;
constexpr long kSysRemovexattrat = 466;
constexpr long kSysFchmodat2 = 452;
constexpr bool kHaveAtSyscalls = true;
#else
constexpr long kSysSetxattrat = -1;
constexpr long kSysGetxattrat = -1;
constexpr long kSysRemovexattrat = -1;
constexpr long kSysFchmodat2 = -1;
constexpr bool kHaveAtSyscalls = false;
#endif

struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

bool noXattrAt = !kHaveAtSyscalls;
bool noFchmodat2 = !kHaveAtSyscalls;

std::string ProcPath(const At& at) {
  return "/proc/self/fd/" + std::to_string(at.dirfd) + "/" + at.name;
}

ssize_t GetXattrAt(const At& at, void* buffer, size_t size) {
  if (!at.trusted) return lgetxattr(at.name.c_str(), kDosAttribName, buffer, size);
  if (!noXattrAt) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buffer), static_cast<uint32_t>(size), 0};
    long rc = syscall(kSysGetxattrat, at.dirfd, at.name.c_str(), AT_SYMLINK_NOFOLLOW, kDosAttribName, &args,
                      sizeof args);
    if (rc >= 0 || errno != ENOSYS) return static_cast<ssize_t>(rc);
    noXattrAt = true;
  }
  return lgetxattr(ProcPath(at).c_str(), kDosAttribName, buffer, size);
}

int SetXattrAt(const At& at, const char* value, size_t size) {
  if (!at.trusted) return lsetxattr(at.name.c_str(), kDosAttribName, value, size, 0);
  if (!noXattrAt) {
    XattrArgs args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
    long rc = syscall(kSysSetxattrat, at.dirfd, at.name.c_str(), AT_SYMLINK_NOFOLLOW, kDosAttribName, &args,
                      sizeof args);
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    noXattrAt = true;
  }
  return lsetxattr(ProcPath(at).c_str(), kDosAttribName, value, size, 0);
}

int RemoveXattrAt(const At& at) {
  if (!at.trusted) return lremovexattr(at.name.c_str(), kDosAttribName);
  if (!noXattrAt) {
    long rc = syscall(kSysRemovexattrat, at.dirfd, at.name.c_str(), AT_SYMLINK_NOFOLLOW, kDosAttribName);
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    noXattrAt = true;
  }
  return lremovexattr(ProcPath(at).c_str(), kDosAttribName);
}

// chmod that never follows a link at the last name: fchmodat2 where the
// kernel has it, else the C library's emulation through an O_PATH handle.
int ChmodAt(const At& at, mode_t mode) {
  if (!at.trusted) return chmod(at.name.c_str(), mode);
  if (!noFchmodat2) {
    long rc = syscall(kSysFchmodat2, at.dirfd, at.name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    noFchmodat2 = true;
  }
  return fchmodat(at.dirfd, at.name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

// What reading the attribute found.
enum class DosRead { Bits, Absent, Unsupported, Unreadable };

// The raw attribute value of `at` (never through a link); `raw` is empty
// unless Bits.
DosRead ReadDosRaw(const At& at, std::string& raw) {
  raw.clear();
  char buffer[256];
  ssize_t n = GetXattrAt(at, buffer, sizeof buffer);
  if (n < 0 && errno == ERANGE) {
    // A long binary form; its text, if any, is still at the front.
    ssize_t size = GetXattrAt(at, nullptr, 0);
    if (size > 0) {
      raw.assign(static_cast<size_t>(size), '\0');
      n = GetXattrAt(at, raw.data(), raw.size());
      if (n >= 0) {
        raw.resize(static_cast<size_t>(n));
        return DosRead::Bits;
      }
      raw.clear();
    }
  }
  if (n >= 0) {
    raw.assign(buffer, static_cast<size_t>(n));
    return DosRead::Bits;
  }
  if (errno == ENODATA) return DosRead::Absent;
  if (XattrsUnsupported(errno)) return DosRead::Unsupported;
  return DosRead::Unreadable;  // no read permission, say: reads as clear
}

// Reads H/S/A of `at` into `bits` (0 unless Bits).
DosRead ReadDosAttrib(const At& at, uint32_t& bits) {
  bits = 0;
  char buffer[256];
  ssize_t n = GetXattrAt(at, buffer, sizeof buffer);
  if (n < 0 && errno == ERANGE) {
    std::string big;
    DosRead how = ReadDosRaw(at, big);
    if (how == DosRead::Bits) bits = ParseDosAttrib(big.data(), big.size());
    return how;
  }
  if (n >= 0) {
    bits = ParseDosAttrib(buffer, static_cast<size_t>(n));
    return DosRead::Bits;
  }
  if (errno == ENODATA) return DosRead::Absent;
  if (XattrsUnsupported(errno)) return DosRead::Unsupported;
  return DosRead::Unreadable;
}

// H/S/A of `at`; `unsupported`, when given, is set once the file system
// turns out to keep no user attributes.
uint32_t ReadDosBits(const At& at, bool* unsupported) {
  uint32_t bits = 0;
  DosRead how = ReadDosAttrib(at, bits);
  if (unsupported != nullptr && how == DosRead::Unsupported) *unsupported = true;
  return bits;
}

bool WriteDosBits(const At& at, uint32_t bits) {
  int rc;
  if (bits == 0) {
    rc = RemoveXattrAt(at);
    if (rc != 0 && errno == ENODATA) return true;
  } else {
    char text[16];
    int len = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(bits));
    // With its NUL, as Samba writes the text form.
    rc = SetXattrAt(at, text, static_cast<size_t>(len) + 1);
  }
  return rc == 0 || XattrsUnsupported(errno);
}

uint32_t AttributesOf(const StatInfo& info, uint32_t dosBits) {
  uint32_t attrs = dosBits & kXattrBits;
  if (S_ISDIR(info.mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
  if ((info.mode & S_IWUSR) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  return attrs;
}

void Fill(FindData& out, const StatInfo& info, uint32_t dosBits, std::string name) {
  out = FindData();
  out.dwFileAttributes = AttributesOf(info, dosBits);
  out.ftCreationTime = info.creation;
  out.ftLastAccessTime = info.access;
  out.ftLastWriteTime = info.write;
  out.nFileSizeHigh = static_cast<uint32_t>(info.size >> 32);
  out.nFileSizeLow = static_cast<uint32_t>(info.size);
  out.cFileName = std::move(name);
  out.mode = info.mode & 07777;
}

// Opened without blocking (a FIFO would wait for its other end); anything but
// a regular file is refused, then the descriptor is made blocking again.
// A find record from a stat of the entry itself (no DOS attribute read).
void FillFromStat(FindData& out, const struct stat& st, std::string name) {
  Fill(out, InfoFromStat(st), 0, std::move(name));
  out.dosLoaded = false;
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

int64_t Nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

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

// ------------------------------------------------------------- trusted roots

// "path" lies strictly below "root" (both without trailing slashes).
bool IsBelow(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path[root.size()] == '/' && path.compare(0, root.size(), root) == 0;
}

// A directory opened by ResolveDir, kept for the next operation there.
struct OpenDir {
  std::string path;
  int fd = -1;
  uint64_t used = 0;
};

// Enough for both sides' chains of parents at usual depths (a walk touches
// a level's parents again after each child; evicting them would reopen them
// every time); a lookup is a linear scan.
constexpr size_t kOpenDirCacheSize = 32;

struct Trust {
  std::string roots[2];
  int rootFds[2] = {-1, -1};
  size_t count = 0;
  std::vector<OpenDir> cache;
  uint64_t clock = 0;
  // The entries hit last: a walk works in two directories at a time. Only
  // hints; an entry moved since simply fails the comparison.
  size_t recent[2] = {SIZE_MAX, SIZE_MAX};
  // A new directory being filled under a hidden name beside its own (see
  // CreateStagedDirectory); `stagedFinal` is empty when there is none.
  std::string stagedFinal;
  std::string stagedHidden;
  size_t stagedRoot = SIZE_MAX;  // the root it is, if it is one
  dev_t stagedDev = 0;           // the directory made, to know it again
  ino_t stagedIno = 0;
};

Trust& TheTrust() {
  static Trust t;
  return t;
}

constexpr size_t kNoRoot = SIZE_MAX;

// Turns `p` (without trailing slashes) into where it is on disk: inside a
// staged directory, below its hidden name.
void MapStaged(std::string& p) {
  const Trust& t = TheTrust();
  if (t.stagedFinal.empty()) return;
  if (p == t.stagedFinal || IsBelow(p, t.stagedFinal)) p.replace(0, t.stagedFinal.size(), t.stagedHidden);
}

bool InsideStaged(const std::string& p) {
  const Trust& t = TheTrust();
  return !t.stagedFinal.empty() && IsBelow(p, t.stagedFinal);
}

// The root `path` lies strictly below, or kNoRoot.
size_t RootBelow(const std::string& path) {
  const Trust& t = TheTrust();
  for (size_t i = 0; i < t.count; ++i) {
    if (IsBelow(path, t.roots[i])) return i;
  }
  return kNoRoot;
}

size_t RootEqual(const std::string& path) {
  const Trust& t = TheTrust();
  for (size_t i = 0; i < t.count; ++i) {
    if (path == t.roots[i]) return i;
  }
  return kNoRoot;
}

// Forgets a staged directory without giving it its name: what reached it
// no longer does, and it stays under its hidden one.
void DropStaged() {
  Trust& t = TheTrust();
  if (t.stagedFinal.empty()) return;
  if (t.stagedRoot != kNoRoot) t.roots[t.stagedRoot] = t.stagedFinal;
  t.stagedFinal.clear();
  t.stagedHidden.clear();
  t.stagedRoot = kNoRoot;
  powercut::MapPaths(std::string(), std::string());
}

// Closes every kept handle, the roots' too (they are opened again by their
// paths): once one of them is found to lead somewhere else than its path,
// any other may lead there too, through it.
void ForgetAllHandles() {
  Trust& t = TheTrust();
  for (OpenDir& d : t.cache) close(d.fd);
  t.cache.clear();
  for (int& fd : t.rootFds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void CloseTrust() {
  DropStaged();
  ForgetAllHandles();
}

// Drops the open handles of `path` and of everything below it: after a
// rename or a removal they would name another directory than their path.
void ForgetBelow(const std::string& path) {
  Trust& t = TheTrust();
  if (t.cache.empty()) return;
  std::string p = StripTrailingSlashes(path);
  MapStaged(p);
  for (size_t i = 0; i < t.cache.size();) {
    if (t.cache[i].path == p || IsBelow(t.cache[i].path, p)) {
      close(t.cache[i].fd);
      t.cache[i] = std::move(t.cache.back());
      t.cache.pop_back();
    } else {
      ++i;
    }
  }
}

// The root's handle, opened when first needed (the right root may be made
// during the run). Its own last component is not followed, as a listing of
// it would not follow it either.
int RootFd(size_t index) {
  Trust& t = TheTrust();
  if (t.rootFds[index] < 0) {
    t.rootFds[index] = open(t.roots[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return t.rootFds[index];
}

// Opens the components of `dir` from `pos` on, each below the one before,
// starting at `cur`, never following a link nor climbing out with "..";
// `cur` is closed on the way when `ownCur`. Returns the last handle (`cur`
// itself when there was nothing left to open), or -1 with errno.
int OpenComponents(int cur, bool ownCur, const std::string& dir, size_t pos) {
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    const std::string component = dir.substr(pos, next - pos);
    pos = next + 1;
    if (component.empty() || component == ".") continue;
    int fd = -1;
    if (component == "..") {
      errno = ENOENT;  // never climbs out of what was resolved
    } else {
      fd = openat(cur, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (ownCur) CloseKeepingErrno(cur);
    if (fd < 0) return -1;
    cur = fd;
    ownCur = true;
  }
  return cur;
}

// An O_PATH handle of the directory `dir`, which is root `index` or lies
// below it, reached from the root (or the nearest open directory above) one
// component at a time without following a link; -1 with errno (ELOOP or
// ENOTDIR where a component is a link). The handle stays owned by the cache
// and is valid until the next ResolveDir or ForgetBelow; the two most recent
// ones are never closed by a resolution.
int ResolveDir(const std::string& dir, size_t index) {
  Trust& t = TheTrust();
  if (dir == t.roots[index]) return RootFd(index);
  auto hit = [&t](size_t i) {
    if (t.recent[0] != i) {
      t.recent[1] = t.recent[0];
      t.recent[0] = i;
    }
    t.cache[i].used = ++t.clock;
    return t.cache[i].fd;
  };
  for (size_t r : t.recent)
    if (r < t.cache.size() && t.cache[r].path == dir) return hit(r);
  OpenDir* best = nullptr;
  for (size_t i = 0; i < t.cache.size(); ++i) {
    OpenDir& d = t.cache[i];
    if (d.path == dir) return hit(i);
    if (IsBelow(dir, d.path) && (best == nullptr || d.path.size() > best->path.size())) best = &d;
  }
  int cur;
  size_t pos;
  if (best != nullptr) {
    best->used = ++t.clock;
    cur = best->fd;
    pos = best->path.size() + 1;
  } else {
    cur = RootFd(index);
    if (cur < 0) return -1;
    pos = t.roots[index] == "/" ? 1 : t.roots[index].size() + 1;
  }
  const int opened = OpenComponents(cur, false, dir, pos);
  if (opened < 0 || opened == cur) return opened;
  cur = opened;
  if (t.cache.size() >= kOpenDirCacheSize) {
    size_t oldest = 0;
    for (size_t i = 1; i < t.cache.size(); ++i) {
      if (t.cache[i].used < t.cache[oldest].used) oldest = i;
    }
    close(t.cache[oldest].fd);
    t.cache[oldest] = std::move(t.cache.back());
    t.cache.pop_back();
  }
  t.cache.push_back({dir, cur, ++t.clock});
  t.recent[1] = t.recent[0];
  t.recent[0] = t.cache.size() - 1;
  return cur;
}

// Kept handles found leading elsewhere than their paths, so far.
uint64_t movedDirectories = 0;
bool noOpenat2 = false;

// A new handle of `dir` (root `index` or below it), reached from the root's
// path without any kept handle and without following a link; -1 with errno.
int FreshDirFd(const std::string& dir, size_t index) {
  const std::string& root = TheTrust().roots[index];
  const int top = open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0 || dir == root) return top;
  size_t pos = root == "/" ? 1 : root.size() + 1;
  if (!noOpenat2) {
    // One call for the whole rest of the path, where the kernel has it.
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = syscall(SYS_openat2, top, dir.c_str() + pos, &how, sizeof how);
    if (fd >= 0 || errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      CloseKeepingErrno(top);
      return static_cast<int>(fd);
    }
    if (errno == ENOSYS) noOpenat2 = true;
    // Anything else (a path too long for one call, say): component by component.
  }
  return OpenComponents(top, true, dir, pos);
}

// True when the handle `held`, which the layer uses for `dir`, is the
// directory found under that path now. Otherwise every kept handle is
// forgotten, the finding is counted, and errno is ESTALE.
bool HeldInPlace(int held, const std::string& dir, size_t index) {
  const int fresh = FreshDirFd(dir, index);
  struct stat a {}, b {};
  const bool same = fresh >= 0 && fstat(held, &a) == 0 && fstat(fresh, &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino;
  if (fresh >= 0) close(fresh);
  if (same) return true;
  ForgetAllHandles();
  ++movedDirectories;
  errno = ESTALE;
  return false;
}

// Where to do an operation on `path`; false with errno when a directory on
// the way below a root is missing or is a link.
bool Locate(const std::string& path, At& at) {
  std::string p = StripTrailingSlashes(path);
  MapStaged(p);
  const size_t index = RootBelow(p);
  if (index == kNoRoot) {
    at.dirfd = AT_FDCWD;
    at.name = std::move(p);
    at.trusted = false;
    return true;
  }
  const size_t slash = p.rfind('/');
  std::string parent = StripTrailingSlashes(slash == 0 ? std::string("/") : p.substr(0, slash));
  std::string leaf = p.substr(slash + 1);
  if (leaf == "." || leaf == "..") {
    errno = EINVAL;
    return false;
  }
  const int fd = ResolveDir(parent, index);
  if (fd < 0) return false;
  at.dirfd = fd;
  at.name = std::move(leaf);
  at.trusted = true;
  return true;
}

// Locate for a deletion, which must happen in the directory that stands
// under the path now: one moved away keeps its handle, and a deletion
// through that would reach outside the trees. Costs a resolution from the
// root per deletion; false with ESTALE when the directory moved.
bool LocateForDeletion(const std::string& path, At& at) {
  if (!Locate(path, at)) return false;
  if (!at.trusted) return true;
  std::string p = StripTrailingSlashes(path);
  MapStaged(p);
  const size_t slash = p.rfind('/');
  return HeldInPlace(at.dirfd, StripTrailingSlashes(slash == 0 ? std::string("/") : p.substr(0, slash)), RootBelow(p));
}

// The handle of the directory `dir` itself when it is a root or below one;
// AT_FDCWD when it is neither; -1 with errno when it cannot be reached.
int LocateDir(const std::string& dir) {
  std::string p = StripTrailingSlashes(dir);
  MapStaged(p);
  size_t index = RootEqual(p);
  if (index == kNoRoot) index = RootBelow(p);
  if (index == kNoRoot) return AT_FDCWD;
  return ResolveDir(p, index);
}

// The directory a power-cut journal for `path` lives under: its root (the
// same file system, and a place no tree removal takes away), else its
// parent directory.
std::string JournalHome(const std::string& path) {
  std::string p = StripTrailingSlashes(path);
  MapStaged(p);
  const size_t index = RootBelow(p);
  if (index != kNoRoot) return TheTrust().roots[index];
  return ParentDir(p);
}

// The temporary name of `name` up to its random digits.
std::string TempStem(std::string name) {
  const size_t maxName = NAME_MAX - 1 - std::strlen(kTempMarker) - kTempRandomDigits;
  if (name.size() > maxName) name.resize(maxName);
  return "." + name + kTempMarker;
}

// Creates "<dir>/.<name>.mvtmp-<random>" exclusively beside `at`; returns the
// fd or -1. `tempName` gets the new name relative to at.dirfd, `tempPath`
// its full path.
// A fresh temporary name for the target: its directory part ("" or ending in
// "/") and ".<name>.mvtmp-<random>", the name cut so the whole still fits
// NAME_MAX.
void TempNameFor(const std::string& targetPath, std::string& dir, std::string& leaf) {
  const size_t slash = targetPath.rfind('/');
  dir = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
  leaf = TempStem(slash == std::string::npos ? targetPath : targetPath.substr(slash + 1)) + RandomHex();
}

int CreateTempFile(const std::string& targetPath, const At& at, mode_t mode, std::string& tempName,
                   std::string& tempPath) {
  std::string dir, leaf;
  for (int attempt = 0; attempt < 100; ++attempt) {
    TempNameFor(targetPath, dir, leaf);
    std::string candidate = at.trusted ? leaf : dir + leaf;
    int fd = openat(at.dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      tempPath = dir + leaf;
      tempName = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// rename that never replaces: renameat2 where the file system has it, else
// link + unlink for files and a checked rename for directories.
bool RenameNoReplace(const At& from, const At& to) {
  if (renameat2(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  struct stat st {};
  if (fstatat(from.dirfd, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (linkat(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str(), 0) == 0) {
      if (unlinkat(from.dirfd, from.name.c_str(), 0) == 0) return true;
      int error = errno;
      unlinkat(to.dirfd, to.name.c_str(), 0);
      errno = error;
      return false;
    }
    // EPERM: a file system without hard links; go on to the checked rename.
    if (errno != EPERM && !XattrsUnsupported(errno)) return false;
  }
  if (fstatat(to.dirfd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return renameat(from.dirfd, from.name.c_str(), to.dirfd, to.name.c_str()) == 0;
}

// What a power-cut journal needs to put a file's attributes back.
void NoteAttributesOf(const std::string& path, const At& at, mode_t mode) {
  std::string raw;
  const bool hadDos = ReadDosRaw(at, raw) == DosRead::Bits;
  powercut::NoteAttributes(path, mode, raw, hadDos);
}

// getdents64 records, read straight into one buffer: a directory stream
// would stat the directory and change its flags again on every listing.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  // The name, NUL-ended, runs on to the end of the record.
  const char* Name() const { return reinterpret_cast<const char*>(this) + kNameOffset; }
  static constexpr size_t kNameOffset = 19;
};

class DirectoryReader {
 public:
  explicit DirectoryReader(int fd) : fd_(fd) {}
  // The next record, or nullptr at the end (error 0) or on failure (error
  // holds errno).
  const Dirent64* Next(int& error) {
    if (pos_ >= end_) {
      long n;
      do {
        n = syscall(SYS_getdents64, fd_, buffer_, sizeof buffer_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        error = n < 0 ? errno : 0;
        return nullptr;
      }
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const auto* entry = reinterpret_cast<const Dirent64*>(buffer_ + pos_);
    pos_ += entry->d_reclen;
    return entry;
  }

 private:
  int fd_;
  size_t pos_ = 0, end_ = 0;
  alignas(8) char buffer_[32768];
};

// The file systems holding unflushed user data: one open directory per
// device, so DataBarrier flushes each exactly once.
struct PendingFs {
  uint64_t dev;
  int fd;
};

struct Durability {
  std::vector<PendingFs> pending;
  bool syncEverything = false;  // a change whose file system could not be opened
  // Most changes of a walk land in the two directories it stands in.
  std::string lastParents[2];
  size_t nextSlot = 0;
};

Durability& TheDurability() {
  static Durability d;
  return d;
}

}  // namespace

void SetTrustedRoots(const std::string& left, const std::string& right) {
  CloseTrust();
  Trust& t = TheTrust();
  t.count = 0;
  for (const std::string* root : {&left, &right}) {
    if (root->empty()) continue;
    t.roots[t.count++] = StripTrailingSlashes(*root);
  }
}

void ClearTrustedRoots() {
  CloseTrust();
  TheTrust().count = 0;
}

void UseAttributeAtCallsForTest(bool use) { noXattrAt = !use || !kHaveAtSyscalls; }

bool DirectoryStillInPlace(const std::string& dir) {
  std::string p = StripTrailingSlashes(dir);
  MapStaged(p);
  size_t index = RootEqual(p);
  if (index == kNoRoot) index = RootBelow(p);
  if (index == kNoRoot) return true;
  const int held = ResolveDir(p, index);
  if (held < 0) {
    // Not even reached through the kept handles: one of them may be stale.
    const int error = errno;
    ForgetAllHandles();
    ++movedDirectories;
    errno = error;
    return false;
  }
  return HeldInPlace(held, p, index);
}

uint64_t MovedDirectoriesFound() { return movedDirectories; }

// ---------------------------------------------------------------- listing

Listing ListDirectory(const std::string& dirPath, bool dosAttributes) {
  Listing result;
  if (Injected(Op::List, dirPath)) {
    result.error = ErrorFromErrno(errno);
    return result;
  }
  std::string dir = StripTrailingSlashes(dirPath);
  MapStaged(dir);
  const int base = LocateDir(dir);
  const bool trusted = base != AT_FDCWD;
  int dirfd;
  if (!trusted) {
    dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else if (base < 0) {
    dirfd = -1;
  } else {
    // A readable handle of its own: the cached one is O_PATH, and a stream
    // would share its offset.
    dirfd = openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dirfd < 0) {
    result.error = ErrorFromErrno(errno);
    return result;
  }
  // The device is needed only to learn once per file system that it keeps
  // no user attributes.
  struct stat dirStat {};
  if (dosAttributes && fstat(dirfd, &dirStat) != 0) {
    result.error = ErrorFromErrno(errno);
    close(dirfd);
    return result;
  }
  DirectoryReader reader(dirfd);

  // Below a root the attributes are read relative to the listed directory;
  // elsewhere by full path, as they always were. A kernel without the *at
  // attribute calls would go through /proc for each entry, which costs a
  // long lookup per file; the listed directory is made the current one for
  // the loop instead, so a bare name reaches the entry there.
  At at;
  at.trusted = trusted;
  at.dirfd = trusted ? dirfd : AT_FDCWD;
  int savedCwd = -1;
  if (trusted && noXattrAt) {
    savedCwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (savedCwd >= 0 && fchdir(dirfd) == 0) {
      at.dirfd = AT_FDCWD;
      at.trusted = false;
    } else if (savedCwd >= 0) {
      close(savedCwd);
      savedCwd = -1;
    }
  }
  std::string full = dir;
  if (full.back() != '/') full += '/';
  const size_t prefix = full.size();
  bool noXattrs = false;  // learnt from the first entry on this file system
  int error = 0;
  while (true) {
    const Dirent64* entry = reader.Next(error);
    if (entry == nullptr) break;
    const char* name = entry->Name();
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    // Links, FIFOs, sockets and devices are skipped without a stat where
    // the file system tells the type.
    if (entry->d_type != DT_REG && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    StatInfo info;
    int statError = StatAt(dirfd, name, info);
    if (statError == ENOENT) continue;  // vanished since readdir
    if (statError != 0) {
      // A listing with a hole would read as deletions; fail it whole.
      error = statError;
      break;
    }
    if (!IsListable(info.mode)) continue;
    uint32_t dosBits = 0;
    bool sameFs = info.dev == dirStat.st_dev;
    if (dosAttributes && !(noXattrs && sameFs)) {
      if (trusted) {
        at.name = name;  // relative to the listed directory, or the current one
      } else {
        full.resize(prefix);
        full += name;
        at.name = full;
      }
      bool unsupported = false;
      dosBits = ReadDosBits(at, &unsupported);
      if (unsupported && sameFs) noXattrs = true;
    }
    result.entries.emplace_back();
    Fill(result.entries.back(), info, dosBits, name);
    result.entries.back().dosLoaded = dosAttributes;
  }
  if (savedCwd >= 0) {
    // The engine resolves relative configured paths against the current
    // directory: it must be as it was.
    if (fchdir(savedCwd) != 0 && error == 0) error = errno;
    close(savedCwd);
  }
  close(dirfd);
  if (error != 0) {
    result.entries.clear();
    result.error = ErrorFromErrno(error);
    errno = error;
    return result;
  }
  result.ok = true;
  return result;
}

void LoadDosAttributes(const std::string& path, FindData& entry) {
  if (entry.dosLoaded) return;
  entry.dosLoaded = true;
  const uint32_t now = GetFileAttributes(path);
  if (now == INVALID_FILE_ATTRIBUTES) return;
  AddDosAttributes(entry, now);
}

bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity) {
  if (identity != nullptr) *identity = FileIdentity{};
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  At at;
  if (!Locate(path, at)) return false;
  StatInfo info;
  int error = StatAt(at.dirfd, at.name.c_str(), info);
  if (error != 0) {
    errno = error;
    return false;
  }
  if (!IsListable(info.mode)) {
    errno = EINVAL;
    return false;
  }
  Fill(out, info, ReadDosBits(at, nullptr), BaseName(StripTrailingSlashes(path)));
  if (identity != nullptr) *identity = IdentityOf(info);
  return true;
}

// ------------------------------------------------------------- attributes

uint32_t GetFileAttributes(const std::string& path) {
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  At at;
  if (!Locate(path, at)) return INVALID_FILE_ATTRIBUTES;
  struct stat st {};
  if (fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsListable(st.st_mode)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  StatInfo info;
  info.mode = st.st_mode;
  return AttributesOf(info, ReadDosBits(at, nullptr));
}

bool SetFileAttributes(const std::string& path, uint32_t attributes) {
  powercut::Step();
  if (Injected(Op::SetAttr, path)) return false;
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  At at;
  if (!Locate(path, at)) return false;
  struct stat st {};
  if (fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (!IsListable(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (powercut::active) NoteAttributesOf(StripTrailingSlashes(path), at, st.st_mode & 07777);
  // NORMAL and DIRECTORY carry nothing to set: NORMAL alone clears all.
  const uint32_t want = attributes & kSettableBits;
  const uint32_t wantDos = want & kXattrBits;
  const mode_t mode = st.st_mode & 07777;
  const mode_t newMode = (want & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);

  // The attribute is written only when it changes, which also keeps what
  // another program (Samba) stored beside the bits when they are the same.
  uint32_t haveDos = 0;
  DosRead how = ReadDosAttrib(at, haveDos);
  bool writeDos;
  switch (how) {
    case DosRead::Bits: writeDos = haveDos != wantDos || wantDos == 0; break;
    case DosRead::Absent: writeDos = wantDos != 0; break;
    case DosRead::Unsupported: writeDos = false; break;
    default: writeDos = true; break;
  }
  // Writing a user attribute needs write permission on the file even for
  // its owner, so a file without the owner's write bit gets it for the
  // moment of the write; the final mode is set last.
  mode_t current = mode;
  if (writeDos && (mode & S_IWUSR) == 0) {
    if (ChmodAt(at, mode | S_IWUSR) != 0) return false;
    current = mode | S_IWUSR;
  }
  if (writeDos && !WriteDosBits(at, wantDos)) {
    int error = errno;
    if (current != mode) ChmodAt(at, mode);
    errno = error;
    return false;
  }
  if (newMode != current && ChmodAt(at, newMode) != 0) return false;
  return true;
}

// ---------------------------------------------------- names and directories

bool DeleteFile(const std::string& path) {
  powercut::Step();
  if (Injected(Op::Delete, path)) return false;
  At at;
  if (!LocateForDeletion(path, at)) return false;
  // The handle keeps the file until Release, which frees its blocks off
  // this thread; without a handle to spare (no descriptor left, say) the
  // file is looked at by name and freed by the unlink itself.
  const int held = HoldForRelease(at.dirfd, at.name.c_str());
  struct stat st {};
  auto refuse = [&](int error) {
    errno = error;
    CloseKeepingErrno(held);
    return false;
  };
  if (held >= 0 ? fstat(held, &st) != 0 : fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return refuse(errno);
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(EPERM);
  std::string saved;
  if (powercut::active) saved = powercut::Preserve(StripTrailingSlashes(path), JournalHome(path));
  // unlinkat removes a name and never follows one: a link put here since the
  // stat goes itself, and a directory fails.
  if (unlinkat(at.dirfd, at.name.c_str(), 0) != 0) {
    if (powercut::active) powercut::Discard(saved);
    return refuse(errno);
  }
  Release(held);
  if (powercut::active) powercut::NoteDeleted(StripTrailingSlashes(path), saved);
  NoteDataChange(path);
  return true;
}

bool MoveFile(const std::string& from, const std::string& to) {
  powercut::Step();
  if (Injected(Op::Rename, from, to)) return false;
  At a, b;
  if (!Locate(from, a) || !Locate(to, b)) return false;
  if (!RenameNoReplace(a, b)) return false;
  ForgetBelow(from);
  ForgetBelow(to);
  if (powercut::active) powercut::NoteRenamed(StripTrailingSlashes(from), StripTrailingSlashes(to), "");
  NoteDataChange(from);
  NoteDataChange(to);
  return true;
}

bool CreateDirectory(const std::string& path) {
  powercut::Step();
  if (Injected(Op::Mkdir, path)) return false;
  At at;
  if (!Locate(path, at)) return false;
  if (mkdirat(at.dirfd, at.name.c_str(), 0777) != 0) return false;
  if (powercut::active) powercut::NoteMadeDirectory(StripTrailingSlashes(path));
  NoteDataChange(path);
  return true;
}

bool CreateStagedDirectory(const std::string& path) {
  Trust& t = TheTrust();
  const std::string p = StripTrailingSlashes(path);
  if (!t.stagedFinal.empty() || p == "/" || p == ".") return false;
  std::string dir, leaf;
  TempNameFor(p, dir, leaf);
  const std::string hidden = dir + leaf;
  powercut::Step();
  if (Injected(Op::Mkdir, path)) return false;
  At at;
  if (!Locate(hidden, at)) return false;
  if (mkdirat(at.dirfd, at.name.c_str(), 0777) != 0) return false;
  if (powercut::active) powercut::NoteMadeDirectory(hidden);
  struct stat st {};
  if (fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  NoteDataChange(hidden);
  t.stagedDev = st.st_dev;
  t.stagedIno = st.st_ino;
  t.stagedFinal = p;
  t.stagedHidden = hidden;
  t.stagedRoot = RootEqual(p);
  // A root's handle is opened by its path when first needed.
  if (t.stagedRoot != kNoRoot) t.roots[t.stagedRoot] = hidden;
  powercut::MapPaths(p, hidden);
  return true;
}

bool PublishStagedDirectory(std::string* hiddenPath) {
  Trust& t = TheTrust();
  if (t.stagedFinal.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string finalPath = t.stagedFinal, hidden = t.stagedHidden;
  if (hiddenPath != nullptr) *hiddenPath = hidden;
  const size_t root = t.stagedRoot;
  const dev_t dev = t.stagedDev;
  const ino_t ino = t.stagedIno;
  DropStaged();
  // Open handles follow the directories, but their paths change.
  ForgetBelow(hidden);
  auto fail = [&]() {
    const int error = errno;
    // The root's handle would lead into the hidden directory.
    if (root != kNoRoot && t.rootFds[root] >= 0) {
      close(t.rootFds[root]);
      t.rootFds[root] = -1;
    }
    errno = error;
    return false;
  };
  powercut::Step();
  if (Injected(Op::Rename, hidden, finalPath)) return fail();
  At a, b;
  if (!Locate(hidden, a) || !Locate(finalPath, b)) return fail();
  // Only the directory made for the copy takes the name, never what may
  // have been put in its place.
  struct stat st {};
  if (fstatat(a.dirfd, a.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  if (!S_ISDIR(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
    errno = ENOTDIR;
    return fail();
  }
  if (!RenameNoReplace(a, b)) return fail();
  if (powercut::active) powercut::NoteRenamed(hidden, finalPath, "");
  NoteDataChange(finalPath);
  return true;
}

bool StagedDirectoryInUse() { return !TheTrust().stagedFinal.empty(); }

namespace {

// Removes the directory `name` in `parentFd` with all it holds, never
// following a link: each level is opened from the one above it without
// following one, and a link met inside goes itself. With `onlyDirectory`, a
// name that is no directory (any more) is left alone. False with errno of
// the first failure; the rest is still tried.
bool RemoveTreeAt(int parentFd, const std::string& name, bool onlyDirectory) {
  const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno != ENOTDIR && errno != ELOOP) return false;
    if (onlyDirectory) return true;
    return unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  // Read whole before anything goes: a directory changed while it is read
  // may list some names twice or not at all.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  int error = 0;
  {
    auto reader = std::make_unique<DirectoryReader>(fd);
    while (const Dirent64* entry = reader->Next(error)) {
      const char* n = entry->Name();
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(n, isDir);
    }
  }
  for (const auto& [entryName, isDir] : entries) {
    const bool gone =
        isDir ? RemoveTreeAt(fd, entryName, false) : unlinkat(fd, entryName.c_str(), 0) == 0 || errno == ENOENT;
    if (!gone && error == 0) error = errno;
  }
  close(fd);
  if (unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0) error = errno;
  if (error == 0) return true;
  errno = error;
  return false;
}

}  // namespace

std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) {
  std::vector<PathError> failures;
  const std::string p = StripTrailingSlashes(top);
  if (p.empty() || p == "/" || p.find('/') == std::string::npos) return failures;
  const std::string parent = ParentDir(p);
  const std::string stem = TempStem(BaseName(p));
  const int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return failures;  // no parent, nothing staged in it
  std::vector<std::string> stale;
  {
    auto reader = std::make_unique<DirectoryReader>(dirfd);
    int error = 0;
    while (const Dirent64* entry = reader->Next(error)) {
      const char* n = entry->Name();
      // Most names differ from the stem in their first bytes.
      if (std::strncmp(n, stem.c_str(), stem.size()) != 0) continue;
      if (std::strlen(n) != stem.size() + kTempRandomDigits || !IsTempName(n)) continue;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      stale.emplace_back(n);
    }
    // A listing that failed part way: the next run meets the rest.
  }
  for (const std::string& name : stale) {
    const std::string path = (parent == "/" ? parent : parent + "/") + name;
    if (Injected(Op::Rmdir, path) || !RemoveTreeAt(dirfd, name, true)) failures.push_back({path, ErrorFromErrno(errno)});
  }
  close(dirfd);
  return failures;
}

std::string PathOnDisk(const std::string& path) {
  if (TheTrust().stagedFinal.empty()) return path;
  std::string p = StripTrailingSlashes(path);
  MapStaged(p);
  return p;
}

bool InsideTrustedRoot(const std::string& path) { return RootBelow(StripTrailingSlashes(path)) != kNoRoot; }

bool RemoveDirectory(const std::string& path) {
  powercut::Step();
  if (Injected(Op::Rmdir, path)) return false;
  At at;
  if (!LocateForDeletion(path, at)) return false;
  struct stat st {};
  std::string raw;
  bool hadDos = false;
  if (powercut::active && fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    hadDos = ReadDosRaw(at, raw) == DosRead::Bits;
  }
  if (unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR) != 0) return false;
  ForgetBelow(path);
  if (powercut::active) powercut::NoteRemovedDirectory(StripTrailingSlashes(path), st.st_mode & 07777, raw, hadDos);
  NoteDataChange(path);
  return true;
}

namespace {
// What stands at `path` itself (a link is not followed); false with errno.
bool StatAt(const std::string& path, struct stat& st) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  At at;
  return Locate(path, at) && fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}
}  // namespace

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return StatAt(path, st) && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return StatAt(path, st);
}

bool SetCurrentDirectory(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // chdir itself refuses anything but a directory (ENOTDIR); below a root the
  // directory is the one reached without links.
  std::string p = StripTrailingSlashes(path);
  MapStaged(p);
  const size_t index = RootBelow(p);
  if (index == kNoRoot) return chdir(p.c_str()) == 0;
  const int fd = ResolveDir(p, index);
  return fd >= 0 && fchdir(fd) == 0;
}

std::string GetFullPathName(const std::string& name) {
  if (name.empty()) return std::string();
  std::string joined;
  if (name[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return std::string();
    joined = cwd;
    std::free(cwd);
    joined += '/';
  }
  joined += name;

  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  result.reserve(joined.size());
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  if (result.empty()) return "/";
  if (name.back() == '/') result += '/';
  return result;
}

// ------------------------------------------------------------------- files

bool LinuxOpenFile::CloseRaw() {
  int rc = close(fd_);
  fd_ = -1;
  // After EINTR the descriptor is gone on Linux; retrying would close another.
  return rc == 0 || errno == EINTR;
}

long LinuxOpenFile::ReadRaw(void* buffer, size_t size, size_t expected) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  // Filled to the end or to the end of the file, so a short count means the
  // end and nothing else.
  while (done < size) {
    ssize_t n = read(fd_, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Opened without blocking (see OpenForRead): blocking from here on.
        if (StopNonBlocking(fd_)) continue;
        errno = EAGAIN;
      }
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (done == expected) break;
  }
  return static_cast<long>(done);
}

long LinuxOpenFile::WriteRaw(const File& file, const void* data, size_t size) {
  powercut::Step();
  if (Injected(Op::Write, file.path())) return -1;
  struct stat before {};
  // A file without a name appears whole with its name or not at all.
  const bool journal = powercut::active && !file.unnamed() && !file.inStagedDirectory() && fstat(fd_, &before) == 0;
  if (!WriteAll(fd_, static_cast<const char*>(data), size)) return -1;
  if (journal) powercut::NoteGrown(file.path(), before.st_size);
  return static_cast<long>(size);
}

File OpenForRead(const std::string& path, FindData* entry) {
  if (Injected(Op::Open, path)) return File();
  At at;
  if (!Locate(path, at)) return File();
  // O_NONBLOCK keeps a FIFO from blocking the open; File::Read copes with
  // the rare file system that honours it for a regular file.
  int fd = openat(at.dirfd, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (fd < 0 || !StatRegular(fd, st)) return File();
  // Larger read-ahead pays only on large files.
  if (st.st_size >= (off_t(1) << 20)) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (entry != nullptr) FillFromStat(*entry, st, BaseName(StripTrailingSlashes(path)));
  return MakeFile(fd, path);
}

bool StatOpenFile(const File& file, FindData& out) {
  struct stat st {};
  if (!file.IsOpen() || fstat(FdOf(file), &st) != 0) return false;
  FillFromStat(out, st, BaseName(StripTrailingSlashes(file.path())));
  return true;
}

void LoadDosAttributes(const File& file, FindData& entry) {
  if (entry.dosLoaded) return;
  entry.dosLoaded = true;
  char buffer[256];
  const ssize_t n = file.IsOpen() ? fgetxattr(FdOf(file), kDosAttribName, buffer, sizeof buffer) : -1;
  if (n < 0) {
    // A long binary value keeps its text at the front; read it the long way.
    if (errno == ERANGE) {
      entry.dosLoaded = false;
      linuxfs::LoadDosAttributes(file.path(), entry);
    }
    return;
  }
  AddDosAttributes(entry, ParseDosAttrib(buffer, static_cast<size_t>(n)));
}

bool SetDosAttributesOfNewFile(File& file, uint32_t attributes) {
  powercut::Step();
  if (Injected(Op::SetAttr, file.path())) return false;
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  const uint32_t bits = attributes & kXattrBits;
  if (bits == 0) return true;
  if (powercut::active && !file.unnamed() && !file.inStagedDirectory()) {
    struct stat st {};
    if (fstat(FdOf(file), &st) == 0) powercut::NoteAttributes(file.path(), st.st_mode & 07777, std::string(), false);
  }
  char text[16];
  const int len = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(bits));
  // With its NUL, as Samba writes the text form. The file is new and its
  // owner's: no earlier value to keep, no write bit to lend.
  if (fsetxattr(FdOf(file), kDosAttribName, text, static_cast<size_t>(len) + 1, 0) == 0) return true;
  return XattrsUnsupported(errno);
}

File OpenForAppend(const std::string& path, bool refuseLinks) {
  powercut::Step();
  if (Injected(Op::Open, path)) return File();
  At at;
  if (!Locate(path, at)) return File();
  // Inside a tree a log that is a link is refused, never written through.
  const int noFollow = at.trusted || refuseLinks ? O_NOFOLLOW : 0;
  struct stat st {};
  const bool existed = powercut::active && fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = openat(at.dirfd, at.name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow,
                  0666);
  struct stat opened {};
  if (fd < 0 || !KeepOnlyRegular(fd, opened)) return File();
  if (refuseLinks && opened.st_nlink > 1) {
    // Its other name may be anybody's file, outside the trees even.
    close(fd);
    errno = EMLINK;
    return File();
  }
  if (powercut::active && !existed) powercut::NoteCreated(StripTrailingSlashes(path));
  return MakeFile(fd, path);
}

File CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  powercut::Step();
  if (Injected(Op::Create, targetPath)) return File();
  At at;
  if (!Locate(targetPath, at)) return File();
  std::string name, made;
  int fd = CreateTempFile(targetPath, at, 0600, name, made);
  if (fd < 0) return File();
  if (powercut::active) powercut::NoteCreated(made);
  tempPath = made;
  return MakeFile(fd, std::move(made));
}

bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  powercut::Step();
  if (Injected(Op::SetAttr, file.path())) return false;
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  if (powercut::active && !file.unnamed() && !file.inStagedDirectory()) {
    struct stat st {};
    if (fstat(FdOf(file), &st) == 0) {
      struct timespec old[2] = {st.st_atim, st.st_mtim};
      powercut::NoteTimesAndMode(file.path(), st.st_mode & 07777, old);
    }
  }
  struct timespec times[2] = {ToTimespec(source.ftLastAccessTime), ToTimespec(source.ftLastWriteTime)};
  if (futimens(FdOf(file), times) != 0) return false;
  if (file.madeMode() == static_cast<int>(mode & 07777)) return true;
  return fchmod(FdOf(file), static_cast<mode_t>(mode & 07777)) == 0;
}

namespace {
// ReplaceFile, and with `expected` ReplaceFileIfUnchanged.
ReplaceResult RenameOver(const std::string& from, const std::string& to, const FileIdentity* expected) {
  powercut::Step();
  if (Injected(Op::Rename, from, to)) return ReplaceResult::Failed;
  At a, b;
  if (!Locate(from, a) || !Locate(to, b)) return ReplaceResult::Failed;
  std::string saved;
  if (powercut::active) saved = powercut::Preserve(StripTrailingSlashes(to), JournalHome(to));
  const int replaced = HoldForRelease(b.dirfd, b.name.c_str());
  auto undo = [&](ReplaceResult result) {
    const int error = errno;
    if (replaced >= 0) close(replaced);
    if (powercut::active) powercut::Discard(saved);
    errno = error;
    return result;
  };
  if (expected != nullptr) {
    // The last look at the target, through the handle the rename uses,
    // with nothing but the rename after it: what is saved there later than
    // this cannot be told from here.
    StatInfo now;
    const int error = StatAt(b.dirfd, b.name.c_str(), now);
    if (error != 0 && error != ENOENT && error != ENOTDIR) {
      errno = error;
      return undo(ReplaceResult::Failed);
    }
    if (error != 0 || !S_ISREG(now.mode) || now.dev != expected->dev || now.ino != expected->ino ||
        now.size != expected->size || now.mtimeNs != expected->mtimeNs || now.ctimeNs != expected->ctimeNs) {
      errno = error != 0 ? error : ESTALE;
      return undo(ReplaceResult::Changed);
    }
  }
  if (renameat(a.dirfd, a.name.c_str(), b.dirfd, b.name.c_str()) != 0) return undo(ReplaceResult::Failed);
  Release(replaced);
  ForgetBelow(to);
  if (powercut::active) powercut::NoteRenamed(StripTrailingSlashes(from), StripTrailingSlashes(to), saved);
  NoteDataChange(to);
  return ReplaceResult::Done;
}
}  // namespace

bool ReplaceFile(const std::string& from, const std::string& to) {
  return RenameOver(from, to, nullptr) == ReplaceResult::Done;
}

ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to, const FileIdentity& expected) {
  if (!expected.known) {
    errno = EINVAL;
    return ReplaceResult::Failed;
  }
  return RenameOver(from, to, &expected);
}

namespace {
// Cleared for good once a file system refuses files without a name.
bool tryUnnamedFiles = true;

bool UnnamedUnsupported(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}
}  // namespace

File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) {
  tempPath.clear();
  if (!tryUnnamedFiles) return CreateTempBeside(targetPath, tempPath);
  powercut::Step();
  if (Injected(Op::Create, targetPath)) return File();
  At at;
  if (!Locate(targetPath, at)) return File();
  // Nobody can open a file without a name, so it may have its final bits
  // from the start; the umask still applies to them.
  const mode_t made = (mode & S_IWUSR) != 0 ? static_cast<mode_t>(mode & 0777) : 0600;
  const std::string target = StripTrailingSlashes(targetPath);
  if (InsideStaged(target)) {
    // Nobody sees a staged directory either: the file may take its name at
    // once, which costs the file system less than a file without one.
    const int fd = openat(at.dirfd, at.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, made);
    if (fd < 0) return File();
    tempPath = target;  // what to remove if the copy fails
    std::string dir, leaf;
    TempNameFor(target, dir, leaf);
    File file = MakeFile(fd, dir + leaf);
    file.SetInStagedDirectory(true);
    struct stat st {};
    if (fstat(fd, &st) == 0) file.SetMadeMode(static_cast<int>(st.st_mode & 07777));
    if (powercut::active) powercut::NoteCreated(target);
    return file;
  }
  const std::string parent = at.trusted ? std::string(".") : ParentDir(target);
  const int fd = openat(at.dirfd, parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, made);
  if (fd < 0) {
    if (!UnnamedUnsupported(errno)) return File();
    tryUnnamedFiles = false;
    return CreateTempBeside(targetPath, tempPath);
  }
  // Named for fault rules as a temporary file would be: the bytes of every
  // copy are written under such a name.
  std::string dir, leaf;
  TempNameFor(StripTrailingSlashes(targetPath), dir, leaf);
  File file = MakeFile(fd, dir + leaf);
  file.SetUnnamed(true);
  // What the umask left of them: one look costs less than a change of mode.
  struct stat st {};
  if (fstat(fd, &st) == 0) file.SetMadeMode(static_cast<int>(st.st_mode & 07777));
  return file;
}

bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) {
  if (file.inStagedDirectory()) {
    // Named already; it appears with its directory.
    powercut::Step();
    if (Injected(Op::Rename, targetPath, targetPath)) return false;
    file.SetInStagedDirectory(false);
    NoteDataChange(targetPath);
    return true;
  }
  if (!file.unnamed()) return MoveFile(tempPath, targetPath);  // never replaces
  powercut::Step();
  if (Injected(Op::Rename, targetPath, targetPath)) return false;
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  At at;
  if (!Locate(targetPath, at)) return false;
  // The handle itself needs a privilege; its /proc name does not.
  int rc = linkat(FdOf(file), "", at.dirfd, at.name.c_str(), AT_EMPTY_PATH);
  if (rc != 0 && errno != EEXIST) {
    const std::string proc = "/proc/self/fd/" + std::to_string(FdOf(file));
    rc = linkat(AT_FDCWD, proc.c_str(), at.dirfd, at.name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno != EEXIST) tryUnnamedFiles = false;  // later copies take a temporary name
  }
  if (rc != 0) return false;
  file.SetUnnamed(false);
  if (powercut::active) powercut::NoteCreated(StripTrailingSlashes(targetPath));
  NoteDataChange(targetPath);
  return true;
}

bool IsTempName(const std::string& nameOrPath) {
  constexpr size_t markerLen = std::char_traits<char>::length(kTempMarker);
  // Every listed name comes here: most are told apart by their length or
  // by the byte where the marker would begin.
  if (nameOrPath.size() < 1 + markerLen + kTempRandomDigits ||
      nameOrPath[nameOrPath.size() - kTempRandomDigits - markerLen] != '.')
    return false;
  size_t slash = nameOrPath.rfind('/');
  std::string_view name(nameOrPath);
  if (slash != std::string::npos) name.remove_prefix(slash + 1);
  if (name.size() < 1 + markerLen + kTempRandomDigits || name[0] != '.') return false;
  size_t marker = name.size() - kTempRandomDigits - markerLen;
  if (marker < 1 || name.substr(marker, markerLen) != kTempMarker) return false;
  for (char c : name.substr(marker + markerLen)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// -------------------------------------------------------------- durability

namespace {

// Adds the file system of the directory `fd` (owned: closed here unless
// kept) to the pending ones; false when it cannot be told.
bool NotePendingFs(int fd, bool owned) {
  Durability& d = TheDurability();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (owned) close(fd);
    return false;
  }
  for (const PendingFs& p : d.pending) {
    if (p.dev == st.st_dev) {
      if (owned) close(fd);
      return true;
    }
  }
  // syncfs wants a real descriptor; a cached handle is O_PATH.
  int keep = owned ? fd : openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (keep < 0) return false;
  d.pending.push_back({static_cast<uint64_t>(st.st_dev), keep});
  return true;
}

}  // namespace

void NoteDataChange(const std::string& path) {
  Durability& d = TheDurability();
  std::string parent = ParentDir(path);
  MapStaged(parent);
  if ((!d.pending.empty() || d.syncEverything) && (parent == d.lastParents[0] || parent == d.lastParents[1])) return;
  d.lastParents[d.nextSlot] = parent;
  d.nextSlot ^= 1;
  // The nearest directory that still exists and can be opened is on the
  // same file system as the change (a removed directory's parent, say).
  // Inside a tree it is reached as every operation there reaches it.
  std::string dir = parent;
  while (true) {
    const int cached = LocateDir(dir);
    if (cached >= 0 && cached != AT_FDCWD) {
      if (NotePendingFs(cached, false)) return;
    } else if (cached == AT_FDCWD) {
      int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && NotePendingFs(fd, true)) return;
    }
    if (dir == "/" || dir == ".") break;
    dir = ParentDir(dir);
  }
  d.syncEverything = true;
}

void DataBarrier() {
  powercut::Step();
  Durability& d = TheDurability();
  for (const PendingFs& p : d.pending) {
    syncfs(p.fd);
    close(p.fd);
  }
  if (d.syncEverything) sync();
  d.pending.clear();
  d.syncEverything = false;
  d.lastParents[0].clear();
  d.lastParents[1].clear();
  if (powercut::active) powercut::NoteDurable();
}

bool DataPending() {
  const Durability& d = TheDurability();
  return !d.pending.empty() || d.syncEverything;
}

size_t PendingFileSystemCount() { return TheDurability().pending.size(); }

bool FlushFile(File& file) {
  powercut::Step();
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  if (fsync(FdOf(file)) != 0) return false;
  if (powercut::active) powercut::NoteFlushed(file.path());
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) {
  powercut::Step();
  if (Injected(Op::StateWrite, path)) return false;
  At at;
  if (!Locate(path, at)) return false;
  // The old file is held until it is replaced, so its blocks are freed off
  // this thread (see Release).
  const int replaced = HoldForRelease(at.dirfd, at.name.c_str());
  struct stat old {};
  const bool oldExists = (replaced >= 0 ? fstat(replaced, &old) : fstatat(at.dirfd, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW)) == 0;
  const bool keepMode = oldExists && S_ISREG(old.st_mode);
  if (oldExists && !keepMode) {
    // A link (even one that leads nowhere) or anything else but a file in
    // its place is not ours to replace: the rename would delete it.
    if (replaced >= 0) close(replaced);
    errno = S_ISLNK(old.st_mode) ? ELOOP : EEXIST;
    return false;
  }
  std::string tempName, tempPath;
  int fd = CreateTempFile(path, at, 0666, tempName, tempPath);
  auto fail = [&](bool open) {
    int error = errno;
    if (open) close(fd);
    if (fd >= 0) unlinkat(at.dirfd, tempName.c_str(), 0);
    if (replaced >= 0) close(replaced);
    errno = error;
    return false;
  };
  if (fd < 0) return fail(false);
  if (keepMode && fchmod(fd, old.st_mode & 07777) != 0) return fail(true);
  if (!WriteAll(fd, data.data(), data.size())) return fail(true);
  // The data reaches the disk before the name does, so a crash leaves the
  // old file or the whole new one.
  if (flush && fsync(fd) != 0) return fail(true);
  if (close(fd) != 0) return fail(false);
  std::string saved;
  if (powercut::active) saved = powercut::Preserve(StripTrailingSlashes(path), JournalHome(path));
  if (renameat(at.dirfd, tempName.c_str(), at.dirfd, at.name.c_str()) != 0) {
    if (powercut::active) powercut::Discard(saved);
    return fail(false);
  }
  Release(replaced);
  if (powercut::active) {
    // Without a flush neither the bytes nor the name are durable: the file
    // falls back to its old content.
    powercut::NoteCreated(tempPath);
    powercut::NoteRenamed(tempPath, StripTrailingSlashes(path), saved);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) {
  data.clear();
  if (identity != nullptr) *identity = FileIdentity{};
  At at;
  if (!Locate(path, at)) return false;
  // Inside a tree a state file that is a link reads as missing. O_NONBLOCK
  // keeps a FIFO from blocking the open; anything but a regular file is
  // refused.
  const int noFollow = at.trusted ? O_NOFOLLOW : 0;
  int fd = openat(at.dirfd, at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow);
  struct stat st {};
  if (fd < 0 || !StatRegular(fd, st)) return false;
  int error = 0;
  // One read takes the whole file; the byte to spare shows whether it grew.
  size_t length = 0;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  while (true) {
    if (length == data.size()) data.resize(data.size() * 2);
    ssize_t n = read(fd, data.data() + length, data.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Reads of regular files ignore O_NONBLOCK almost everywhere; where a
      // file system honours it, it is turned off.
      if (errno == EAGAIN && StopNonBlocking(fd)) continue;
      error = errno;
      close(fd);
      data.clear();
      errno = error;
      return false;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
    // Exactly the size just seen, short of the spare byte: the end, without
    // the read that would return nothing.
    if (length == static_cast<size_t>(st.st_size) && length < data.size()) break;
  }
  close(fd);
  data.resize(length);
  if (identity != nullptr && length == static_cast<size_t>(st.st_size)) {
    identity->known = true;
    identity->dev = st.st_dev;
    identity->ino = st.st_ino;
    identity->size = static_cast<uint64_t>(st.st_size);
    identity->mtimeNs = Nanos(st.st_mtim);
    identity->ctimeNs = Nanos(st.st_ctim);
  }
  return true;
}

namespace {

// Also refused: a file with a second name, which a rewrite would have
// split from this one and a patch would change under that name too.
bool SameFile(const struct stat& st, const FileIdentity& id) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && uint64_t(st.st_dev) == id.dev && uint64_t(st.st_ino) == id.ino &&
         uint64_t(st.st_size) == id.size &&
         Nanos(st.st_mtim) == id.mtimeNs && Nanos(st.st_ctim) == id.ctimeNs;
}

}  // namespace

PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected,
                             const std::vector<Patch>& patches, bool flush, const std::string& append) {
  if (!expected.known || (patches.empty() && append.empty())) return PatchResult::NotApplicable;
  for (const Patch& p : patches) {
    const uint64_t last = p.offset + p.bytes.size() - 1;
    if (p.bytes.empty() || last >= expected.size || p.offset / kSectorSize != last / kSectorSize)
      return PatchResult::NotApplicable;
  }
  At at;
  if (!Locate(path, at)) return PatchResult::NotApplicable;
  const int noFollow = at.trusted ? O_NOFOLLOW : 0;
  int fd = openat(at.dirfd, at.name.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow);
  if (fd < 0) return PatchResult::NotApplicable;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !SameFile(st, expected)) {
    close(fd);
    return PatchResult::NotApplicable;
  }
  auto fail = [fd]() {
    CloseKeepingErrno(fd);
    return PatchResult::Failed;
  };
  // The same hook as the whole-file write: a test that fails state writes
  // fails this one too.
  if (Injected(Op::StateWrite, path)) return fail();
  powercut::Step();
  const std::string journalPath = powercut::active ? StripTrailingSlashes(path) : std::string();
  // The new lines go first: until they are there, the old lines they
  // replace stay live, and a crash in between leaves the old record.
  for (size_t done = 0; done < append.size();) {
    ssize_t n = pwrite(fd, append.data() + done, append.size() - done, off_t(expected.size + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      const int error = errno;
      // A part of a line must not be left to be read as a record. Should the
      // cut fail too, the file no longer matches `expected` and is written
      // whole next time.
      [[maybe_unused]] const bool cut = done == 0 || ftruncate(fd, off_t(expected.size)) == 0;
      errno = error;
      return fail();
    }
    done += static_cast<size_t>(n);
  }
  if (!append.empty() && powercut::active) powercut::NoteGrown(journalPath, off_t(expected.size));
  for (const Patch& p : patches) {
    std::string old;
    if (powercut::active) {
      old.resize(p.bytes.size());
      const int rfd = openat(at.dirfd, at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      const bool ok = rfd >= 0 && pread(rfd, old.data(), old.size(), off_t(p.offset)) == ssize_t(old.size());
      if (rfd >= 0) close(rfd);
      if (!ok) return fail();
    }
    size_t done = 0;
    while (done < p.bytes.size()) {
      ssize_t n = pwrite(fd, p.bytes.data() + done, p.bytes.size() - done, off_t(p.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return fail();
      }
      done += static_cast<size_t>(n);
    }
    if (powercut::active) powercut::NoteOverwritten(journalPath, off_t(p.offset), old);
  }
  if (flush) {
    if (fdatasync(fd) != 0) return fail();
    if (powercut::active) powercut::NoteFlushed(journalPath);
  }
  if (fstat(fd, &st) == 0 && uint64_t(st.st_size) == expected.size + append.size()) {
    expected.size = uint64_t(st.st_size);
    expected.mtimeNs = Nanos(st.st_mtim);
    expected.ctimeNs = Nanos(st.st_ctim);
  } else {
    expected.known = false;
  }
  close(fd);
  return PatchResult::Done;
}

}  // namespace platform::linuxfs
