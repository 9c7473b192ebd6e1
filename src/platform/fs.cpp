// Linux side of the file-system door. The engine was designed around a file
// system that has DOS attributes and never lists links or devices; this file
// maps that view onto POSIX: ReadOnly is the owner's write bit, Hidden,
// System and Archive live in the user.DOSATTRIB extended attribute, and
// everything that is neither a regular file nor a directory is invisible.
// Nothing here reads the local time zone.

#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/faults.h"

namespace platform {

namespace {

using faults::Op;

constexpr const char* kDosAttribName = "user.DOSATTRIB";
constexpr uint32_t kXattrBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr uint32_t kSettableBits = FILE_ATTRIBUTE_READONLY | kXattrBits;
constexpr const char* kTempMarker = ".mvtmp-";
constexpr size_t kTempRandomDigits = 12;

constexpr uint64_t kTicksPerSecond = 10000000;  // 100-ns units
constexpr uint64_t kTicksPerMilli = 10000;
constexpr int64_t kMillisPerDay = 86400000;
constexpr int64_t kDaysFrom1601To1970 = 134774;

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
  FileTime creation = 0, access = 0, write = 0;
};

// Examines `name` relative to `dirfd` without following a link. Returns 0
// or the errno.
int StatAt(int dirfd, const char* name, StatInfo& out) {
  static bool noStatx = false;
  if (!noStatx) {
    struct statx sx {};
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) == 0) {
      out.mode = sx.stx_mode;
      out.size = sx.stx_size;
      out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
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
  out.mode = st.st_mode;
  out.size = static_cast<uint64_t>(st.st_size);
  out.dev = st.st_dev;
  out.access = FromTimespec(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  out.write = FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.creation = out.write;
  return 0;
}

bool IsListable(uint32_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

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

// What reading the attribute found.
enum class DosRead { Bits, Absent, Unsupported, Unreadable };

// Reads H/S/A of `path` (never through a link) into `bits` (0 unless Bits).
DosRead ReadDosAttrib(const std::string& path, uint32_t& bits) {
  bits = 0;
  char buffer[256];
  ssize_t n = lgetxattr(path.c_str(), kDosAttribName, buffer, sizeof buffer);
  if (n < 0 && errno == ERANGE) {
    // A long binary form; its text, if any, is still at the front.
    ssize_t size = lgetxattr(path.c_str(), kDosAttribName, nullptr, 0);
    if (size > 0) {
      std::string big(static_cast<size_t>(size), '\0');
      n = lgetxattr(path.c_str(), kDosAttribName, big.data(), big.size());
      if (n >= 0) {
        bits = ParseDosAttrib(big.data(), static_cast<size_t>(n));
        return DosRead::Bits;
      }
    }
  }
  if (n >= 0) {
    bits = ParseDosAttrib(buffer, static_cast<size_t>(n));
    return DosRead::Bits;
  }
  if (errno == ENODATA) return DosRead::Absent;
  if (XattrsUnsupported(errno)) return DosRead::Unsupported;
  return DosRead::Unreadable;  // no read permission, say: reads as clear
}

// H/S/A of `path`; `unsupported`, when given, is set once the file system
// turns out to keep no user attributes.
uint32_t ReadDosBits(const std::string& path, bool* unsupported) {
  uint32_t bits = 0;
  DosRead how = ReadDosAttrib(path, bits);
  if (unsupported != nullptr && how == DosRead::Unsupported) *unsupported = true;
  return bits;
}

bool WriteDosBits(const std::string& path, uint32_t bits) {
  int rc;
  if (bits == 0) {
    rc = lremovexattr(path.c_str(), kDosAttribName);
    if (rc != 0 && errno == ENODATA) return true;
  } else {
    char text[16];
    int len = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(bits));
    // With its NUL, as Samba writes the text form.
    rc = lsetxattr(path.c_str(), kDosAttribName, text, static_cast<size_t>(len) + 1, 0);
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
bool KeepOnlyRegular(int fd) {
  struct stat st {};
  int error = 0;
  if (fstat(fd, &st) != 0) error = errno;
  else if (S_ISDIR(st.st_mode)) error = EISDIR;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  else {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error == 0) return true;
  close(fd);
  errno = error;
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

// Creates "<dir>/.<name>.mvtmp-<random>" exclusively; returns the fd or -1.
int CreateTempFile(const std::string& targetPath, mode_t mode, std::string& tempPath) {
  size_t slash = targetPath.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
  // A long target name is cut so the temporary name still fits NAME_MAX.
  const size_t maxName = NAME_MAX - 1 - std::strlen(kTempMarker) - kTempRandomDigits;
  if (name.size() > maxName) name.resize(maxName);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = dir + "." + name + kTempMarker + RandomHex();
    int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      tempPath = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// rename that never replaces: renameat2 where the file system has it, else
// link + unlink for files and a checked rename for directories.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (link(from.c_str(), to.c_str()) == 0) {
      if (unlink(from.c_str()) == 0) return true;
      int error = errno;
      unlink(to.c_str());
      errno = error;
      return false;
    }
    // EPERM: a file system without hard links; go on to the checked rename.
    if (errno != EPERM && !XattrsUnsupported(errno)) return false;
  }
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return rename(from.c_str(), to.c_str()) == 0;
}

// The file systems holding unflushed user data: one open directory per
// device, so DataBarrier flushes each exactly once.
struct PendingFs {
  uint64_t dev;
  int fd;
};

struct Durability {
  std::vector<PendingFs> pending;
  bool syncEverything = false;  // a change whose file system could not be opened
  std::string lastParent;       // most changes of a walk land in one directory
};

Durability& TheDurability() {
  static Durability d;
  return d;
}

}  // namespace

// ---------------------------------------------------------------- listing

Listing ListDirectory(const std::string& dirPath) {
  Listing result;
  if (Injected(Op::List, dirPath)) {
    result.error = errno;
    return result;
  }
  const std::string dir = StripTrailingSlashes(dirPath);
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) {
    result.error = errno;
    return result;
  }
  struct stat dirStat {};
  if (fstat(dirfd, &dirStat) != 0) {
    result.error = errno;
    close(dirfd);
    return result;
  }
  DIR* stream = fdopendir(dirfd);
  if (stream == nullptr) {
    result.error = errno;
    close(dirfd);
    return result;
  }

  std::string full = dir;
  if (full.back() != '/') full += '/';
  const size_t prefix = full.size();
  bool noXattrs = false;  // learnt from the first entry on this file system
  int error = 0;
  while (true) {
    errno = 0;
    struct dirent* entry = readdir(stream);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const char* name = entry->d_name;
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
    if (!(noXattrs && sameFs)) {
      full.resize(prefix);
      full += name;
      bool unsupported = false;
      dosBits = ReadDosBits(full, &unsupported);
      if (unsupported && sameFs) noXattrs = true;
    }
    result.entries.emplace_back();
    Fill(result.entries.back(), info, dosBits, name);
  }
  closedir(stream);
  if (error != 0) {
    result.entries.clear();
    result.error = error;
    errno = error;
    return result;
  }
  result.ok = true;
  return result;
}

bool GetEntry(const std::string& path, FindData& out) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string p = StripTrailingSlashes(path);
  StatInfo info;
  int error = StatAt(AT_FDCWD, p.c_str(), info);
  if (error != 0) {
    errno = error;
    return false;
  }
  if (!IsListable(info.mode)) {
    errno = EINVAL;
    return false;
  }
  Fill(out, info, ReadDosBits(p, nullptr), BaseName(p));
  return true;
}

// ------------------------------------------------------------- attributes

uint32_t GetFileAttributes(const std::string& path) {
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  std::string p = StripTrailingSlashes(path);
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0 || !IsListable(st.st_mode)) return INVALID_FILE_ATTRIBUTES;
  StatInfo info;
  info.mode = st.st_mode;
  return AttributesOf(info, ReadDosBits(p, nullptr));
}

bool SetFileAttributes(const std::string& path, uint32_t attributes) {
  if (Injected(Op::SetAttr, path)) return false;
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string p = StripTrailingSlashes(path);
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (!IsListable(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // NORMAL and DIRECTORY carry nothing to set: NORMAL alone clears all.
  const uint32_t want = attributes & kSettableBits;
  const uint32_t wantDos = want & kXattrBits;
  const mode_t mode = st.st_mode & 07777;
  const mode_t newMode = (want & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);

  // The attribute is written only when it changes, which also keeps what
  // another program (Samba) stored beside the bits when they are the same.
  uint32_t haveDos = 0;
  DosRead how = ReadDosAttrib(p, haveDos);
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
    if (chmod(p.c_str(), mode | S_IWUSR) != 0) return false;
    current = mode | S_IWUSR;
  }
  if (writeDos && !WriteDosBits(p, wantDos)) {
    int error = errno;
    if (current != mode) chmod(p.c_str(), mode);
    errno = error;
    return false;
  }
  if (newMode != current && chmod(p.c_str(), newMode) != 0) return false;
  return true;
}

// ---------------------------------------------------- names and directories

bool DeleteFile(const std::string& path) {
  if (Injected(Op::Delete, path)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EPERM;
    return false;
  }
  if (unlink(path.c_str()) != 0) return false;
  NoteDataChange(path);
  return true;
}

bool MoveFile(const std::string& from, const std::string& to) {
  if (Injected(Op::Rename, from, to)) return false;
  if (!RenameNoReplace(from, to)) return false;
  NoteDataChange(from);
  NoteDataChange(to);
  return true;
}

bool CreateDirectory(const std::string& path) {
  if (Injected(Op::Mkdir, path)) return false;
  if (mkdir(path.c_str(), 0777) != 0) return false;
  NoteDataChange(path);
  return true;
}

bool RemoveDirectory(const std::string& path) {
  if (Injected(Op::Rmdir, path)) return false;
  if (rmdir(path.c_str()) != 0) return false;
  NoteDataChange(path);
  return true;
}

bool DirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return lstat(StripTrailingSlashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SetCurrentDirectory(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // chdir itself refuses anything but a directory (ENOTDIR).
  return chdir(path.c_str()) == 0;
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

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

bool File::Close() {
  if (fd_ < 0) return true;
  int rc = close(fd_);
  fd_ = -1;
  path_.clear();
  // After EINTR the descriptor is gone on Linux; retrying would close another.
  return rc == 0 || errno == EINTR;
}

long File::Read(void* buffer, size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  // Filled to the end or to the end of the file, so a short count means the
  // end and nothing else.
  while (done < size) {
    ssize_t n = read(fd_, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long File::Write(const void* data, size_t size) {
  if (Injected(Op::Write, path_)) return -1;
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (!WriteAll(fd_, static_cast<const char*>(data), size)) return -1;
  return static_cast<long>(size);
}

File OpenForRead(const std::string& path) {
  if (Injected(Op::Open, path)) return File();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || !KeepOnlyRegular(fd)) return File();
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return File(fd, path);
}

File OpenForAppend(const std::string& path) {
  if (Injected(Op::Open, path)) return File();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0 || !KeepOnlyRegular(fd)) return File();
  return File(fd, path);
}

File CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  if (Injected(Op::Create, targetPath)) return File();
  std::string made;
  int fd = CreateTempFile(targetPath, 0600, made);
  if (fd < 0) return File();
  tempPath = made;
  return File(fd, std::move(made));
}

bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  if (Injected(Op::SetAttr, file.path())) return false;
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  struct timespec times[2] = {ToTimespec(source.ftLastAccessTime), ToTimespec(source.ftLastWriteTime)};
  if (futimens(file.fd(), times) != 0) return false;
  return fchmod(file.fd(), static_cast<mode_t>(mode & 07777)) == 0;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  if (Injected(Op::Rename, from, to)) return false;
  if (rename(from.c_str(), to.c_str()) != 0) return false;
  NoteDataChange(to);
  return true;
}

bool IsTempName(const std::string& nameOrPath) {
  size_t slash = nameOrPath.rfind('/');
  std::string_view name(nameOrPath);
  if (slash != std::string::npos) name.remove_prefix(slash + 1);
  const size_t markerLen = std::strlen(kTempMarker);
  if (name.size() < 1 + markerLen + kTempRandomDigits || name[0] != '.') return false;
  size_t marker = name.size() - kTempRandomDigits - markerLen;
  if (marker < 1 || name.substr(marker, markerLen) != kTempMarker) return false;
  for (char c : name.substr(marker + markerLen)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// -------------------------------------------------------------- durability

void NoteDataChange(const std::string& path) {
  Durability& d = TheDurability();
  std::string parent = ParentDir(path);
  if ((!d.pending.empty() || d.syncEverything) && parent == d.lastParent) return;
  // The nearest directory that still exists and can be opened is on the
  // same file system as the change (a removed directory's parent, say).
  std::string dir = parent;
  int fd = -1;
  while (true) {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || dir == "/" || dir == ".") break;
    dir = ParentDir(dir);
  }
  d.lastParent = parent;
  if (fd < 0) {
    d.syncEverything = true;
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    d.syncEverything = true;
    return;
  }
  for (const PendingFs& p : d.pending) {
    if (p.dev == st.st_dev) {
      close(fd);
      return;
    }
  }
  d.pending.push_back({static_cast<uint64_t>(st.st_dev), fd});
}

void DataBarrier() {
  Durability& d = TheDurability();
  for (const PendingFs& p : d.pending) {
    syncfs(p.fd);
    close(p.fd);
  }
  if (d.syncEverything) sync();
  d.pending.clear();
  d.syncEverything = false;
  d.lastParent.clear();
}

bool DataPending() {
  const Durability& d = TheDurability();
  return !d.pending.empty() || d.syncEverything;
}

size_t PendingFileSystemCount() { return TheDurability().pending.size(); }

bool FlushFile(File& file) {
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  return fsync(file.fd()) == 0;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) {
  if (Injected(Op::StateWrite, path)) return false;
  struct stat old {};
  bool keepMode = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temp;
  int fd = CreateTempFile(path, 0666, temp);
  if (fd < 0) return false;
  auto fail = [&](bool open) {
    int error = errno;
    if (open) close(fd);
    unlink(temp.c_str());
    errno = error;
    return false;
  };
  if (keepMode && fchmod(fd, old.st_mode & 07777) != 0) return fail(true);
  if (!WriteAll(fd, data.data(), data.size())) return fail(true);
  // The data reaches the disk before the name does, so a crash leaves the
  // old file or the whole new one.
  if (flush && fsync(fd) != 0) return fail(true);
  if (close(fd) != 0) return fail(false);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail(false);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  data.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 || !KeepOnlyRegular(fd)) return false;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      data.clear();
      errno = error;
      return false;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// ------------------------------------------------------------------- times

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t y, int m, int d) {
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
  const uint64_t millis = ft / kTicksPerMilli;
  const int64_t days = static_cast<int64_t>(millis / kMillisPerDay);
  int64_t msOfDay = static_cast<int64_t>(millis % kMillisPerDay);
  SystemTime st;
  CivilFromDays(days - kDaysFrom1601To1970, st.year, st.month, st.day);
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
  if (!FileTimeToSystemTime(ft, st) || st.year < 1980 || st.year > 2107) return false;
  dosDate = static_cast<uint16_t>(((st.year - 1980) << 9) | (st.month << 5) | st.day);
  dosTime = static_cast<uint16_t>((st.hour << 11) | (st.minute << 5) | (st.second / 2));
  return true;
}

FileTime UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kMinSeconds = -11644473600LL;  // 1601-01-01
  constexpr int64_t kMaxSeconds = static_cast<int64_t>((UINT64_MAX - kFileTimeUnixEpoch) / kTicksPerSecond) - 1;
  constexpr int64_t kBillion = 1000000000;
  constexpr int64_t kSlack = 10000000000LL;  // more than any nanosecond carry
  // Clamp first so that the nanosecond carry cannot overflow.
  if (seconds < kMinSeconds - kSlack) return 0;
  if (seconds > kMaxSeconds + kSlack) return UINT64_MAX;
  int64_t carry = nanoseconds / kBillion;
  nanoseconds %= kBillion;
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
  return -static_cast<int64_t>((kFileTimeUnixEpoch - ft + kTicksPerSecond - 1) / kTicksPerSecond);
}

}  // namespace platform
