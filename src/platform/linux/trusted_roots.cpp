// Path resolution below the trusted roots: the cache of open directory handles
// through which every operation below a root reaches its target without
// following a link, and the check that a directory is still where its path
// says.

#include "platform/linux/internal.h"

namespace platform::linuxfs {

// "path" lies strictly below "root" (both without trailing slashes).
bool IsBelow(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path[root.size()] == '/' && path.compare(0, root.size(), root) == 0;
}

Trust& TheTrust() {
  static Trust t;
  return t;
}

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

void SetTrustedRoots(const std::string& left, const std::string& right) {
  StopReadAhead();
  CloseTrust();
  Trust& t = TheTrust();
  t.count = 0;
  for (const std::string* root : {&left, &right}) {
    if (root->empty()) continue;
    t.roots[t.count++] = StripTrailingSlashes(*root);
  }
}

void ClearTrustedRoots() {
  StopReadAhead();
  CloseTrust();
  TheTrust().count = 0;
}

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

}  // namespace platform::linuxfs
