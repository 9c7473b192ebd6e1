#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/linux/linux_fs.h"

namespace platform::linuxfs {

std::string FollowTopLink(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(p.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

std::string CanonicalPath(const std::string& path) {
  const std::string full = GetFullPathName(path);
  // The longest prefix that exists is resolved; the rest is kept as written.
  std::string head = full;
  std::string tail;
  while (!head.empty()) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(head.c_str(), nullptr), &std::free);
    if (resolved) {
      std::string out = resolved.get();
      if (!tail.empty()) out += (out.size() > 1 ? "/" : "") + tail;
      return out;
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos) break;
    const std::string last = head.substr(slash + 1);
    if (!last.empty()) tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? (head.size() > 1 ? "/" : "") : head.substr(0, slash);
  }
  return full;
}

std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists) {
  std::vector<DirectoryIdentity> chain;
  std::string head = GetFullPathName(path);
  exists = true;
  int fd = -1;
  while (!head.empty()) {
    fd = open(head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) break;
    exists = false;
    if (head == "/") return chain;
    const size_t slash = head.rfind('/');
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
  if (fd < 0) exists = false;
  // Each step asks the kernel for the parent, so the chain is the directories'
  // own, whatever names and mounts lead to them; "/" is its own parent.
  while (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) break;
    const DirectoryIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (!chain.empty() && chain.back() == id) break;
    chain.push_back(id);
    const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
  }
  if (fd >= 0) close(fd);
  return chain;
}

namespace {

// A mountinfo path field, its blanks and backslashes written as octal escapes.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
        field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' &&
        field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// `path` lies at or below the directory `dir` (both without trailing "/").
bool AtOrBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out) {
  std::string text;
  if (!ReadWholeFile("/proc/self/mountinfo", text)) return false;
  size_t bestLength = 0;
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...": the file system, the
    // directory of it the mount shows, and where.
    std::string fields[5];
    size_t at = 0;
    bool complete = true;
    for (std::string& field : fields) {
      const size_t blank = line.find(' ', at);
      if (blank == std::string::npos && &field != &fields[4]) {
        complete = false;
        break;
      }
      field = line.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
      at = blank == std::string::npos ? line.size() : blank + 1;
    }
    if (!complete) continue;
    const std::string root = Unescape(fields[3]);
    const std::string mountPoint = Unescape(fields[4]);
    if (!AtOrBelow(canonicalPath, mountPoint)) continue;
    // The deepest mount point wins; of two on one point, the later one
    // covers the earlier.
    if (found && mountPoint.size() < bestLength) continue;
    bestLength = mountPoint.size();
    found = true;
    out.device = fields[2];
    std::string rest = mountPoint == "/" ? canonicalPath : canonicalPath.substr(mountPoint.size());
    if (rest == "/") rest.clear();
    out.path = root == "/" ? (rest.empty() ? "/" : rest) : root + rest;
  }
  return found;
}

}  // namespace platform::linuxfs
