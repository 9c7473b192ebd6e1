// Listing a directory.

#include "platform/linux/internal.h"

namespace platform::linuxfs {

Listing ListDirectory(const std::string& dirPath, bool dosAttributes) {
  Listing result;
  std::string dir = StripTrailingSlashes(dirPath);
  MapStaged(dir);
  const int base = LocateDir(dir);
  const bool trusted = base != AT_FDCWD;
  if (trusted && base >= 0 && TakeListingReadAhead(dir, base, dosAttributes, result)) return result;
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

}  // namespace platform::linuxfs
