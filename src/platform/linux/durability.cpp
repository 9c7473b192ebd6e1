// Durability: which file systems hold unflushed user data, and the barrier
// that flushes them before a state file records the changes.

#include "platform/linux/internal.h"

namespace platform::linuxfs {

namespace {

// The file systems holding unflushed user data: one open directory per
// device, so DataBarrier flushes each exactly once.
struct PendingFs {
  uint64_t dev;
  int fd;
};

struct Durability {
  std::vector<PendingFs> pending;
  bool syncEverything = false;  // a change whose file system could not be opened
  // Most changes of a walk land in the two directories it stands in.
  std::string lastParents[2];
  size_t nextSlot = 0;
};

Durability& TheDurability() {
  static Durability d;
  return d;
}

}  // namespace

namespace {

// Adds the file system of the directory `fd` (owned: closed here unless
// kept) to the pending ones; false when it cannot be told.
bool NotePendingFs(int fd, bool owned) {
  Durability& d = TheDurability();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    if (owned) close(fd);
    return false;
  }
  for (const PendingFs& p : d.pending) {
    if (p.dev == st.st_dev) {
      if (owned) close(fd);
      return true;
    }
  }
  // syncfs wants a real descriptor; a cached handle is O_PATH.
  int keep = owned ? fd : openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (keep < 0) return false;
  d.pending.push_back({static_cast<uint64_t>(st.st_dev), keep});
  return true;
}

}  // namespace

void NoteDataChange(const std::string& path) {
  Durability& d = TheDurability();
  std::string parent = ParentDir(path);
  MapStaged(parent);
  if ((!d.pending.empty() || d.syncEverything) && (parent == d.lastParents[0] || parent == d.lastParents[1])) return;
  d.lastParents[d.nextSlot] = parent;
  d.nextSlot ^= 1;
  // The nearest directory that still exists and can be opened is on the
  // same file system as the change (a removed directory's parent, say).
  // Inside a tree it is reached as every operation there reaches it.
  std::string dir = parent;
  while (true) {
    const int cached = LocateDir(dir);
    if (cached >= 0 && cached != AT_FDCWD) {
      if (NotePendingFs(cached, false)) return;
    } else if (cached == AT_FDCWD) {
      int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && NotePendingFs(fd, true)) return;
    }
    if (dir == "/" || dir == ".") break;
    dir = ParentDir(dir);
  }
  d.syncEverything = true;
}

void DataBarrier() {
  Durability& d = TheDurability();
  for (const PendingFs& p : d.pending) {
    syncfs(p.fd);
    close(p.fd);
  }
  if (d.syncEverything) sync();
  d.pending.clear();
  d.syncEverything = false;
  d.lastParents[0].clear();
  d.lastParents[1].clear();
}

bool DataPending() {
  const Durability& d = TheDurability();
  return !d.pending.empty() || d.syncEverything;
}

size_t PendingFileSystemCount() { return TheDurability().pending.size(); }

bool FlushFile(File& file) {
  if (!file.IsOpen()) {
    errno = EBADF;
    return false;
  }
  return fsync(FdOf(file)) == 0;
}

}  // namespace platform::linuxfs
