// Files: opening, creating, publishing and replacing them.

#include "platform/linux/internal.h"

namespace platform::linuxfs {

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

long LinuxOpenFile::WriteRaw(const File&, const void* data, size_t size) {
  if (!WriteAll(fd_, static_cast<const char*>(data), size)) return -1;
  return static_cast<long>(size);
}

File OpenForRead(const std::string& path, FindData* entry) {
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
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  const uint32_t bits = attributes & kXattrBits;
  if (bits == 0) return true;
  char text[16];
  const int len = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(bits));
  // With its NUL, as Samba writes the text form. The file is new and its
  // owner's: no earlier value to keep, no write bit to lend.
  if (fsetxattr(FdOf(file), kDosAttribName, text, static_cast<size_t>(len) + 1, 0) == 0) return true;
  return XattrsUnsupported(errno);
}

File OpenForAppend(const std::string& path, bool refuseLinks) {
  At at;
  if (!Locate(path, at)) return File();
  // Inside a tree a log that is a link is refused, never written through.
  const int noFollow = at.trusted || refuseLinks ? O_NOFOLLOW : 0;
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
  return MakeFile(fd, path);
}

File CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  At at;
  if (!Locate(targetPath, at)) return File();
  std::string name, made;
  int fd = CreateTempFile(targetPath, at, 0600, name, made);
  if (fd < 0) return File();
  tempPath = made;
  return MakeFile(fd, std::move(made));
}

bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  struct timespec times[2] = {ToTimespec(source.ftLastAccessTime), ToTimespec(source.ftLastWriteTime)};
  if (futimens(FdOf(file), times) != 0) return false;
  if (file.madeMode() == static_cast<int>(mode & 07777)) return true;
  return fchmod(FdOf(file), static_cast<mode_t>(mode & 07777)) == 0;
}

namespace {
// Cleared for good once the kernel turns out to have no copy_file_range:
// every later copy would only be refused again.
bool kernelCopies = true;
}  // namespace

long CopyFileRange(File& from, File& to, size_t size) {
  const int in = FdOf(from), out = FdOf(to);
  if (in < 0 || out < 0) {
    errno = EBADF;
    return -1;
  }
  if (!kernelCopies) {
    errno = ENOSYS;
    return -1;
  }
  // Both file offsets: what the kernel copies, it advances them by.
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == ENOSYS) kernelCopies = false;
    return -1;
  }
}

namespace {
// ReplaceFile, and with `expected` ReplaceFileIfUnchanged.
ReplaceResult RenameOver(const std::string& from, const std::string& to, const FileIdentity* expected) {
  At a, b;
  if (!Locate(from, a) || !Locate(to, b)) return ReplaceResult::Failed;
  const int replaced = HoldForRelease(b.dirfd, b.name.c_str());
  auto undo = [&](ReplaceResult result) {
    const int error = errno;
    if (replaced >= 0) close(replaced);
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

bool UnnamedFilesTried() { return tryUnnamedFiles; }

File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) {
  tempPath.clear();
  if (!tryUnnamedFiles) return CreateTempBeside(targetPath, tempPath);
  File file = CreateUnnamedOrStagedFile(targetPath, tempPath, mode);
  // The file system has no files without a name: a temporary one instead.
  if (!file.IsOpen() && !tryUnnamedFiles) return CreateTempBeside(targetPath, tempPath);
  return file;
}

File CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath, uint32_t mode) {
  tempPath.clear();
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
    return file;
  }
  const std::string parent = at.trusted ? std::string(".") : ParentDir(target);
  const int fd = openat(at.dirfd, parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, made);
  if (fd < 0) {
    if (UnnamedUnsupported(errno)) tryUnnamedFiles = false;
    return File();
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
    file.SetInStagedDirectory(false);
    NoteDataChange(targetPath);
    return true;
  }
  if (!file.unnamed()) return MoveFile(tempPath, targetPath);  // never replaces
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

}  // namespace platform::linuxfs
