// DOS attributes: ReadOnly as the owner's write bit, Hidden, System and
// Archive in the user.DOSATTRIB extended attribute.

#include "platform/linux/internal.h"

namespace platform::linuxfs {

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

void UseAttributeAtCallsForTest(bool use) { noXattrAt = !use || !kHaveAtSyscalls; }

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

}  // namespace platform::linuxfs
