// Whole-file writes and reads, and patches in place, for the program's own
// records.

#include "platform/linux/internal.h"

namespace platform::linuxfs {

bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) {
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
  if (renameat(at.dirfd, tempName.c_str(), at.dirfd, at.name.c_str()) != 0) return fail(false);
  Release(replaced);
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
  for (const Patch& p : patches) {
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
  }
  if (flush && fdatasync(fd) != 0) return fail();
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
