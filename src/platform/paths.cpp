#include <cstdlib>
#include <memory>

#include "platform/fs.h"

namespace platform {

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

}  // namespace platform
