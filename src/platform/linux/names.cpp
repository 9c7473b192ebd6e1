// Names and directories: deletion, renames that never replace, directories
// made, removed and staged, temporary names.

#include "base/path.h"
#include "platform/linux/internal.h"

namespace platform::linuxfs {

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

bool DeleteFile(const std::string& path) {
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
  // unlinkat removes a name and never follows one: a link put here since the
  // stat goes itself, and a directory fails.
  if (unlinkat(at.dirfd, at.name.c_str(), 0) != 0) return refuse(errno);
  Release(held);
  NoteDataChange(path);
  return true;
}

bool MoveFile(const std::string& from, const std::string& to) {
  At a, b;
  if (!Locate(from, a) || !Locate(to, b)) return false;
  if (!RenameNoReplace(a, b)) return false;
  ForgetBelow(from);
  ForgetBelow(to);
  NoteDataChange(from);
  NoteDataChange(to);
  return true;
}

bool CreateDirectory(const std::string& path) {
  At at;
  if (!Locate(path, at)) return false;
  if (mkdirat(at.dirfd, at.name.c_str(), 0777) != 0) return false;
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
  At at;
  if (!Locate(hidden, at)) return false;
  if (mkdirat(at.dirfd, at.name.c_str(), 0777) != 0) return false;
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
  NoteDataChange(finalPath);
  return true;
}

bool StagedDirectoryInUse() { return !TheTrust().stagedFinal.empty(); }

bool StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) {
  const Trust& t = TheTrust();
  if (t.stagedFinal.empty()) return false;
  finalPath = t.stagedFinal;
  hiddenPath = t.stagedHidden;
  return true;
}

bool AbandonStagedDirectory(std::string* hiddenPath) {
  Trust& t = TheTrust();
  if (t.stagedFinal.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string hidden = t.stagedHidden;
  if (hiddenPath != nullptr) *hiddenPath = hidden;
  const size_t root = t.stagedRoot;
  DropStaged();
  ForgetBelow(hidden);
  // The root's handle would lead into the hidden directory.
  if (root != kNoRoot && t.rootFds[root] >= 0) {
    close(t.rootFds[root]);
    t.rootFds[root] = -1;
  }
  return true;
}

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

namespace {

// The staged directories beside `top`, by name, in `dirfd` (its parent,
// opened here; -1 when it cannot be, and nothing is staged in it then).
std::vector<std::string> StaleNames(const std::string& top, std::string& parent, int& dirfd) {
  std::vector<std::string> stale;
  dirfd = -1;
  const std::string p = StripTrailingSlashes(top);
  if (p.empty() || p == "/" || p.find('/') == std::string::npos) return stale;
  parent = ParentDir(p);
  const std::string stem = TempStem(BaseName(p));
  dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return stale;  // no parent, nothing staged in it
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
  return stale;
}

std::string Beside(const std::string& parent, const std::string& name) {
  return (parent == "/" ? parent : parent + "/") + name;
}

}  // namespace

std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) {
  std::vector<PathError> failures;
  std::string parent;
  int dirfd = -1;
  const std::vector<std::string> stale = StaleNames(top, parent, dirfd);
  if (dirfd < 0) return failures;
  for (const std::string& name : stale) {
    if (!RemoveTreeAt(dirfd, name, true)) failures.push_back({Beside(parent, name), ErrorFromErrno(errno)});
  }
  close(dirfd);
  return failures;
}

std::vector<std::string> StaleStagedDirectories(const std::string& top) {
  std::string parent;
  int dirfd = -1;
  std::vector<std::string> paths = StaleNames(top, parent, dirfd);
  if (dirfd >= 0) close(dirfd);
  for (std::string& name : paths) name = Beside(parent, name);
  return paths;
}

bool RemoveStaleStagedDirectory(const std::string& path) {
  const std::string p = StripTrailingSlashes(path);
  const int dirfd = open(ParentDir(p).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  const bool ok = RemoveTreeAt(dirfd, BaseName(p), true);
  CloseKeepingErrno(dirfd);
  return ok;
}

std::string TempPathFor(const std::string& targetPath) {
  std::string dir, leaf;
  TempNameFor(targetPath, dir, leaf);
  return dir + leaf;
}

std::string PathOnDisk(const std::string& path) {
  if (TheTrust().stagedFinal.empty()) return path;
  std::string p = StripTrailingSlashes(path);
  MapStaged(p);
  return p;
}

bool InsideTrustedRoot(const std::string& path) { return RootBelow(StripTrailingSlashes(path)) != kNoRoot; }

bool RemoveDirectory(const std::string& path) {
  At at;
  if (!LocateForDeletion(path, at)) return false;
  if (unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR) != 0) return false;
  ForgetBelow(path);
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
  std::string cwd = "/";
  if (name[0] != '/') {
    char* got = getcwd(nullptr, 0);
    if (got == nullptr) return std::string();
    cwd = got;
    std::free(got);
  }
  return mirrovel::LexicalFullPath(cwd, name);
}

}  // namespace platform::linuxfs
