/*
 * Builds, reads and scans a chain of nested directories too deep to name by one path. OpenDeep
 * walks down from the root, one descriptor per step, and hands the last one back as an owned Fd.
 * The file and listing helpers then work relative to that handle, and TempNamesInChain repeats the
 * walk for each depth.
 */
#include "support/deep_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

std::string DeepLevelName(int level) { return std::string(240, 'n') + std::to_string(level); }

std::string DeepRel(int levels) {
  std::string rel;
  for (int i = 0; i < levels; ++i) rel.append(i ? "/" : "").append(DeepLevelName(i));
  return rel;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd OpenDeep(const std::string& root, int levels, bool make) {
  if (make) mkdir(root.c_str(), 0777);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    const std::string name = DeepLevelName(i);
    // The result is ignored because a level may already exist; the openat below decides whether
    // the walk goes on.
    if (make) mkdirat(fd, name.c_str(), 0777);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return Fd(fd);
}

bool PutAt(const Fd& dir, const std::string& name, const std::string& content, int64_t mtime) {
  const int fd = openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  // The times are set after the write, since writing would move the last-write time again. A short
  // write counts as failure.
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                  futimens(fd, times) == 0;
  close(fd);
  return ok;
}

std::string GetAt(const Fd& dir, const std::string& name) {
  const int fd = openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

namespace {
std::vector<std::string> NamesOf(int dirfd) {
  std::vector<std::string> names;
  // Opening "." gives a separate read position, and closedir then closes this descriptor, not the
  // caller's.
  const int copy = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) close(copy);
    return names;
  }
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}
}  // namespace

std::vector<std::string> NamesAt(const Fd& dir) { return NamesOf(dir.get()); }

std::vector<std::string> TempNamesInChain(const std::string& root) {
  std::vector<std::string> found;
  // Level 0 is the root itself, so 18 levels mean 19 listings. A missing level yields -1 and an
  // empty list.
  for (int level = 0; level <= kDeepLevels; ++level) {
    const Fd dir = OpenDeep(root, level);
    for (const std::string& n : NamesAt(dir))
      if (n.find(".mvtmp-") != std::string::npos) found.push_back("level " + std::to_string(level) + ": " + n);
  }
  return found;
}

}  // namespace testsupport
