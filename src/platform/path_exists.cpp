/*
 * Uses lstat, so a link that leads nowhere still counts as existing.
 */
#include <sys/stat.h>

#include "platform/fs.h"

namespace platform {

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace platform
