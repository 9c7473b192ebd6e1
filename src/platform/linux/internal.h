// What the pieces of the Linux file system share (private to
// src/platform/linux/). The engine was designed around a file system that
// has DOS attributes and never lists links or devices; these files map that
// view onto POSIX: ReadOnly is the owner's write bit, Hidden, System and
// Archive live in the user.DOSATTRIB extended attribute, and everything that
// is neither a regular file nor a directory is invisible. Nothing here reads
// the local time zone.
#pragma once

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

#include "platform/release.h"
#include "platform/linux/linux_fs.h"

namespace platform::linuxfs {

constexpr const char* kDosAttribName = "user.DOSATTRIB";
constexpr uint32_t kXattrBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr uint32_t kSettableBits = FILE_ATTRIBUTE_READONLY | kXattrBits;
constexpr const char* kTempMarker = ".mvtmp-";
constexpr size_t kTempRandomDigits = 12;

inline FileTime FromTimespec(int64_t seconds, int64_t nanoseconds) { return UnixToFileTime(seconds, nanoseconds); }

struct StatInfo {
  uint32_t mode = 0;  // full st_mode
  uint64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  FileTime creation = 0, access = 0, write = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;  // to the nanosecond, for FileIdentity
};

inline int64_t NanosOf(int64_t seconds, int64_t nanoseconds) { return seconds * 1000000000 + nanoseconds; }

inline bool IsListable(uint32_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

inline bool XattrsUnsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// Where an operation takes place: below a trusted root, the parent directory
// opened handle by handle plus the last name (`trusted`); elsewhere the whole
// path against the current directory (dirfd AT_FDCWD), so that every *at call
// below behaves as its plain path form there.
struct At {
  int dirfd = AT_FDCWD;
  std::string name;
  bool trusted = false;
};

// What reading the attribute found.
enum class DosRead { Bits, Absent, Unsupported, Unreadable };

inline int64_t Nanos(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// common.cpp
std::string StripTrailingSlashes(const std::string& path);
std::string BaseName(const std::string& stripped);
std::string ParentDir(const std::string& path);
struct timespec ToTimespec(FileTime ft);
StatInfo InfoFromStat(const struct stat& st);
int StatAt(int dirfd, const char* name, StatInfo& out);
FileIdentity IdentityOf(const StatInfo& info);
void CloseKeepingErrno(int fd);
bool StopNonBlocking(int fd);
bool StatRegular(int fd, struct stat& st);
bool KeepOnlyRegular(int fd, struct stat& st);
bool WriteAll(int fd, const char* data, size_t size);
std::string RandomHex();

// dos_attributes.cpp
uint32_t ParseDosAttrib(const char* value, size_t size);
std::string ProcPath(const At& at);
ssize_t GetXattrAt(const At& at, void* buffer, size_t size);
int SetXattrAt(const At& at, const char* value, size_t size);
int RemoveXattrAt(const At& at);
int ChmodAt(const At& at, mode_t mode);
DosRead ReadDosRaw(const At& at, std::string& raw);
DosRead ReadDosAttrib(const At& at, uint32_t& bits);
uint32_t ReadDosBits(const At& at, bool* unsupported);
bool WriteDosBits(const At& at, uint32_t bits);
uint32_t AttributesOf(const StatInfo& info, uint32_t dosBits);
void Fill(FindData& out, const StatInfo& info, uint32_t dosBits, std::string name);
void FillFromStat(FindData& out, const struct stat& st, std::string name);

// Set once the *at attribute calls are known to be missing.
extern bool noXattrAt;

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

constexpr size_t kNoRoot = SIZE_MAX;

// trusted_roots.cpp
bool IsBelow(const std::string& path, const std::string& root);
Trust& TheTrust();
void MapStaged(std::string& p);
bool InsideStaged(const std::string& p);
size_t RootBelow(const std::string& path);
size_t RootEqual(const std::string& path);
void DropStaged();
void ForgetAllHandles();
void CloseTrust();
void ForgetBelow(const std::string& path);
int RootFd(size_t index);
int OpenComponents(int cur, bool ownCur, const std::string& dir, size_t pos);
int ResolveDir(const std::string& dir, size_t index);
int FreshDirFd(const std::string& dir, size_t index);
bool HeldInPlace(int held, const std::string& dir, size_t index);
bool Locate(const std::string& path, At& at);
bool LocateForDeletion(const std::string& path, At& at);
int LocateDir(const std::string& dir);

// read_ahead.cpp
// A listing of `dir` (stripped, as on disk) read ahead, when there is one
// for the directory `handle` reaches and it has not changed since: `out`
// then holds it. The one found is used up either way.
bool TakeListingReadAhead(const std::string& dir, int handle, bool dosAttributes, Listing& out);
// Drops everything read ahead and stops the readers.
void StopReadAhead();

// names.cpp
std::string TempStem(std::string name);
void TempNameFor(const std::string& targetPath, std::string& dir, std::string& leaf);
int CreateTempFile(const std::string& targetPath, const At& at, mode_t mode, std::string& tempName,
                   std::string& tempPath);
bool RenameNoReplace(const At& from, const At& to);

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

}  // namespace platform::linuxfs
