// A chain of directories whose path is longer than PATH_MAX. Only calls
// relative to a directory handle reach it, so these helpers work one level
// at a time, never by a whole path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Levels of the chain and the name of each (242 bytes): 18 of them make a
// path of some 4,400 bytes below its root.
constexpr int kDeepLevels = 18;
std::string DeepLevelName(int level);
// The chain as a relative path ("<level 0>/<level 1>/...").
std::string DeepRel(int levels = kDeepLevels);

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The directory `levels` deep below `root` (made on the way with `make`,
// `root` too); -1 when a level is missing.
Fd OpenDeep(const std::string& root, int levels = kDeepLevels, bool make = false);
// A file in the directory `dir` with the last-write time `mtime` (seconds
// since 1970); false when it cannot be written.
bool PutAt(const Fd& dir, const std::string& name, const std::string& content, int64_t mtime);
// Its content, "<missing>" when it cannot be opened (a link is not followed).
std::string GetAt(const Fd& dir, const std::string& name);
// Every name of the directory but "." and "..".
std::vector<std::string> NamesAt(const Fd& dir);
// Names that carry the temporary marker at any level of the chain.
std::vector<std::string> TempNamesInChain(const std::string& root);

}  // namespace testsupport
