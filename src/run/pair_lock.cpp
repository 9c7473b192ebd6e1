/*
 * Maps two directories to one lock file name and tries to take that lock for the run. LockPair
 * hands TryLock a note holding this process's id and both canonical paths, while PairLockPath
 * hashes the same canonical paths into the name. Busy is the one result that returns false.
 */
#include "run/pair_lock.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "run/config.h"

namespace mirrovel {

namespace {

// Trailing slashes go, so "/a//" ends as "/a", but a lone "/" stays.
std::string Canonical(const std::string& path) {
  std::string c = platform::CanonicalPath(path);
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// FNV-1a: a stable name for any two paths, of a fixed length whatever theirs.
uint64_t Hash(const std::string& text) {
  uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The holder's process id, from the first line of its note ("" when the
// holder has not written it yet).
std::string HolderOf(const std::string& note) {
  std::string pid;
  for (const char c : note) {
    if (c < '0' || c > '9') break;
    pid += c;
  }
  return pid;
}

}  // namespace

std::string PairLockPath(const std::string& home, const std::string& left, const std::string& right) {
  std::string a = Canonical(left), b = Canonical(right);
  if (b < a) std::swap(a, b);
  char name[64];
  // The zero byte marks where the first path ends: without it "/x" with "/y/z" and "/x/y" with
  // "/z" would both hash "/x/y/z". The name takes 35 characters, which fits the buffer.
  std::snprintf(name, sizeof name, "mirrovel-pair-%016llx.lock",
                static_cast<unsigned long long>(Hash(a + '\0' + b)));
  return JoinConfigPath(home, name);
}

bool LockPair(RunReport& report, Progress& progress, const std::string& home, const std::string& left,
              const std::string& right, platform::FileLock& lock) {
  std::string note = std::to_string(platform::CurrentProcessId()) + "\n" + Canonical(left) + "\n" + Canonical(right) + "\n";
  platform::Error error;
  switch (lock.TryLock(PairLockPath(home, left, right), note, error)) {
    case platform::FileLock::Result::Held:
      return true;
    case platform::FileLock::Result::Busy: {
      // After Busy the note is read as the holder's, so the process id must stay on the first line
      // LockPair writes.
      const std::string holder = HolderOf(note);
      LogRunEvent(report, progress,
                  FormatMessage("Directory %s and directory %s are being synchronised by another run (process %s); "
                                "left alone.",
                                left.c_str(), right.c_str(), holder.empty() ? "unknown" : holder.c_str()));
      return false;
    }
    case platform::FileLock::Result::Failed:
      break;
  }
  LogRunEvent(report, progress,
              FormatMessage("Directory %s and directory %s could not be locked against other runs (%s).",
                            left.c_str(), right.c_str(), error.message.c_str()));
  return true;
}

}  // namespace mirrovel
