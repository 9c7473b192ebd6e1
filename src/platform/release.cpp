#include "platform/release.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {

namespace {

constexpr unsigned kEntries = 64;  // handles waiting at most
constexpr unsigned kBatch = 16;    // handles per submission

// One submission and one completion ring, shared with the kernel.
struct Releaser {
  bool tried = false;  // setting up was attempted
  bool allowed = true;
  int ring = -1;
  pid_t owner = 0;  // the process that set the ring up
  void* sqMap = MAP_FAILED;
  size_t sqMapSize = 0;
  void* cqMap = MAP_FAILED;
  size_t cqMapSize = 0;
  void* sqeMap = MAP_FAILED;
  size_t sqeMapSize = 0;
  unsigned* sqTail = nullptr;
  unsigned sqMask = 0;
  unsigned* sqArray = nullptr;
  io_uring_sqe* sqes = nullptr;
  unsigned* cqHead = nullptr;
  unsigned* cqTail = nullptr;
  unsigned cqMask = 0;
  io_uring_cqe* cqes = nullptr;
  unsigned entries = 0;
  std::vector<int> queued;  // in the ring, not yet submitted
  unsigned inFlight = 0;    // submitted, completion not yet seen
};

Releaser& TheReleaser() {
  static Releaser r;
  return r;
}

int Enter(int ring, unsigned toSubmit, unsigned minComplete, unsigned flags) {
  return static_cast<int>(syscall(__NR_io_uring_enter, ring, toSubmit, minComplete, flags, nullptr, 0));
}

void TearDown(Releaser& r) {
  if (r.sqeMap != MAP_FAILED) munmap(r.sqeMap, r.sqeMapSize);
  if (r.cqMap != MAP_FAILED) munmap(r.cqMap, r.cqMapSize);
  if (r.sqMap != MAP_FAILED) munmap(r.sqMap, r.sqMapSize);
  r.sqeMap = r.cqMap = r.sqMap = MAP_FAILED;
  // Closing the ring lets the closes already submitted finish; handles that
  // were never submitted are still ours.
  if (r.ring >= 0) close(r.ring);
  r.ring = -1;
  for (int fd : r.queued) close(fd);
  r.queued.clear();
  r.inFlight = 0;
}

bool SetUp(Releaser& r) {
  r.tried = true;
  r.owner = getpid();
  io_uring_params p;
  std::memset(&p, 0, sizeof p);
  r.ring = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &p));
  if (r.ring < 0) return false;  // no io_uring here, or refused
  r.entries = p.sq_entries;
  r.sqMapSize = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  r.cqMapSize = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  r.sqeMapSize = p.sq_entries * sizeof(io_uring_sqe);
  r.sqMap = mmap(nullptr, r.sqMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.ring, IORING_OFF_SQ_RING);
  r.cqMap = mmap(nullptr, r.cqMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.ring, IORING_OFF_CQ_RING);
  r.sqeMap = mmap(nullptr, r.sqeMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.ring, IORING_OFF_SQES);
  if (r.sqMap == MAP_FAILED || r.cqMap == MAP_FAILED || r.sqeMap == MAP_FAILED || r.entries < kBatch) {
    TearDown(r);
    return false;
  }
  char* sq = static_cast<char*>(r.sqMap);
  char* cq = static_cast<char*>(r.cqMap);
  r.sqTail = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  r.sqMask = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  r.sqArray = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  r.sqes = static_cast<io_uring_sqe*>(r.sqeMap);
  r.cqHead = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  r.cqTail = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  r.cqMask = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  r.cqes = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  return true;
}

// Takes every completion there is.
void Reap(Releaser& r) {
  unsigned head = *r.cqHead;
  const unsigned tail = __atomic_load_n(r.cqTail, __ATOMIC_ACQUIRE);
  bool unsupported = false;
  for (; head != tail; ++head) {
    const io_uring_cqe& cqe = r.cqes[head & r.cqMask];
    if (r.inFlight > 0) --r.inFlight;
    // A kernel that does not know the request left the handle open. Any
    // other failure is close's own: the handle is gone either way.
    if (cqe.res == -EINVAL || cqe.res == -EOPNOTSUPP) {
      close(static_cast<int>(cqe.user_data));
      unsupported = true;
    }
  }
  __atomic_store_n(r.cqHead, head, __ATOMIC_RELEASE);
  if (unsupported) r.allowed = false;
}

// Hands the queued requests to the kernel; false when it refuses them.
bool Submit(Releaser& r) {
  while (!r.queued.empty()) {
    const int n = Enter(r.ring, static_cast<unsigned>(r.queued.size()), 0, 0);
    if (n > 0) {
      r.inFlight += static_cast<unsigned>(n);
      r.queued.erase(r.queued.begin(), r.queued.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EBUSY || errno == EAGAIN) && r.inFlight > 0) {
      // Completions first, then room for more.
      Enter(r.ring, 0, 1, IORING_ENTER_GETEVENTS);
      Reap(r);
      continue;
    }
    return false;
  }
  return true;
}

// A forked child shares the parent's ring: it lets go of its copies of the
// ring and of the queued handles, and may set up a ring of its own.
void LeaveParentsRing(Releaser& r) {
  if (r.ring < 0 || r.owner == getpid()) return;
  TearDown(r);
  r.tried = false;
}

void WaitAll(Releaser& r) {
  LeaveParentsRing(r);
  if (r.ring < 0) return;
  if (!Submit(r)) {
    TearDown(r);
    return;
  }
  while (r.inFlight > 0) {
    if (Enter(r.ring, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) {
      TearDown(r);
      return;
    }
    Reap(r);
  }
}

}  // namespace

int HoldForRelease(int dirfd, const char* name) {
  // O_PATH opens nothing on the device and needs no right on the file.
  return openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

void Release(int fd) {
  if (fd < 0) return;
  Releaser& r = TheReleaser();
  LeaveParentsRing(r);
  if (r.allowed && !r.tried) SetUp(r);
  if (!r.allowed || r.ring < 0) {
    close(fd);
    return;
  }
  Reap(r);
  if (r.queued.size() + r.inFlight >= r.entries) {
    if (!Submit(r)) {
      TearDown(r);
      close(fd);
      return;
    }
    while (r.inFlight >= r.entries) {
      if (Enter(r.ring, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) {
        TearDown(r);
        close(fd);
        return;
      }
      Reap(r);
    }
  }
  if (!r.allowed) {  // the kernel turned out not to know the request
    close(fd);
    return;
  }
  const unsigned tail = *r.sqTail;
  const unsigned index = tail & r.sqMask;
  io_uring_sqe& sqe = r.sqes[index];
  std::memset(&sqe, 0, sizeof sqe);
  sqe.opcode = IORING_OP_CLOSE;
  sqe.fd = fd;
  sqe.flags = IOSQE_ASYNC;  // a worker thread, not this one, frees the blocks
  sqe.user_data = static_cast<uint64_t>(fd);
  r.sqArray[index] = index;
  __atomic_store_n(r.sqTail, tail + 1, __ATOMIC_RELEASE);
  r.queued.push_back(fd);
  if (r.queued.size() >= kBatch && !Submit(r)) TearDown(r);
}

void FinishReleases() { WaitAll(TheReleaser()); }

bool ReleasesInBackground() {
  Releaser& r = TheReleaser();
  LeaveParentsRing(r);
  if (r.allowed && !r.tried) SetUp(r);
  return r.allowed && r.ring >= 0;
}

void AllowBackgroundReleases(bool allow) {
  Releaser& r = TheReleaser();
  if (!allow) WaitAll(r);
  r.allowed = allow;
}

}  // namespace platform
