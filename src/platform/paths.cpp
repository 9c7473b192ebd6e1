/*
 * Resolves links in paths and identifies directories by device and inode. The functions share no
 * state and reflect the disk at the time of each call. Where nothing can be resolved, those
 * returning a path hand back an unresolved one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/fs.h"

namespace platform {

std::string FollowTopLink(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // stat follows the link: one that dangles or leads to a non-directory leaves the path as given,
  // trailing slashes included.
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
    // With /a a link to /b and nothing below it, /a/x/y fails twice, tail grows to x/y, and the
    // result is /b/x/y.
    if (!last.empty()) tail = tail.empty() ? last : last + "/" + tail;
    // A failed "/" becomes empty, which ends the loop.
    head = slash == 0 ? (head.size() > 1 ? "/" : "") : head.substr(0, slash);
  }
  return full;
}

// The chain starts at the nearest directory that opens; exists is false when that is not the path
// itself.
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
    // The same identity twice means the top was reached; without this check the loop would not end
    // there.
    if (!chain.empty() && chain.back() == id) break;
    chain.push_back(id);
    const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = up;
  }
  if (fd >= 0) close(fd);
  return chain;
}

}  // namespace platform
