// Listings read ahead. On a cold cache or a slow device the walk would wait
// for one statx at a time; the device answers many at once. So the
// directories the walk will enter next are listed by a few reader threads
// while it works, and ListDirectory takes such a listing only when the
// directory it reaches is the one read (device and inode) and has not
// changed since (its change time); in every other case it reads in place as
// before. A stale listing could otherwise turn the entries missing from it
// into deletions on the other side.
//
// The readers share nothing with the rest of the door: each opens its
// directory from its own duplicate of a root's handle, never following a
// link, and keeps its errors to itself (a failure is no read-ahead).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "platform/linux/internal.h"

namespace platform::linuxfs {

namespace {

// A handful of readers keep a disk's queue full; more only compete.
constexpr size_t kReaders = 8;
// Listings pending, being read or ready: a few levels of a walk.
constexpr size_t kMaxListings = 64;
// What the ready listings may hold together, and one listing alone (a
// larger one is read in place, so that the readers never hold more than a
// few MiB between them).
constexpr size_t kByteBudget = size_t(4) << 20;
constexpr size_t kListingBudget = size_t(1) << 20;

// A change to a directory made in the same tick of the file-system clock as
// the one before it leaves its change time as it was. A listing is kept
// only when the directory's change time lies further back than that when
// the read begins, so that any later change shows as a new one. A time
// without nanoseconds may come from a file system that keeps whole (or
// even two) seconds.
constexpr int64_t kSettledFine = 20'000'000;
constexpr int64_t kSettledCoarse = 2'000'000'000;

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

struct Stamp {
  uint64_t dev = 0, ino = 0;
  int64_t ctimeNs = 0;
  bool operator==(const Stamp& o) const { return dev == o.dev && ino == o.ino && ctimeNs == o.ctimeNs; }
};

Stamp StampOf(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), Nanos(st.st_ctim)};
}

struct Job {
  enum class State { Queued, Running, Ready, Failed } state = State::Queued;
  std::string dir;                    // as ListDirectory maps it
  std::shared_ptr<Descriptor> root;   // the reader's own handle of the root
  std::string below;                  // the path from the root, "" for itself
  bool dropped = false;               // no longer wanted; the reader discards it
  Stamp stamp;
  std::vector<FindData> entries;
  size_t bytes = 0;
};
using JobPtr = std::shared_ptr<Job>;

size_t BytesOf(const FindData& e) {
  return sizeof(FindData) + (e.cFileName.capacity() > 15 ? e.cFileName.capacity() : 0);
}

// A readable handle of `below` under `root`, reached without a link and
// without climbing out; -1 with errno.
int OpenBelow(int root, const std::string& below) {
  if (below.empty()) return openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long fd = syscall(SYS_openat2, root, below.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != E2BIG && errno != EAGAIN)) return static_cast<int>(fd);
  const int held = OpenComponents(root, false, below, 0);
  if (held < 0) return -1;
  const int readable = openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (held != root) CloseKeepingErrno(held);
  return readable;
}

// Lists the job's directory as ListDirectory does without the DOS
// attributes; false when it fails, grows past the budget, or changes while
// it is read.
bool ReadListing(Job& job) {
  Descriptor dir(OpenBelow(job.root->fd, job.below));
  if (dir.fd < 0) return false;
  struct stat before {};
  if (fstat(dir.fd, &before) != 0) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int64_t settled = before.st_ctim.tv_nsec != 0 ? kSettledFine : kSettledCoarse;
  if (Nanos(before.st_ctim) + settled > Nanos(now)) return false;
  DirectoryReader reader(dir.fd);
  int error = 0;
  while (true) {
    const Dirent64* entry = reader.Next(error);
    if (entry == nullptr) break;
    const char* name = entry->Name();
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    StatInfo info;
    const int statError = StatAt(dir.fd, name, info);
    if (statError == ENOENT) continue;
    if (statError != 0) return false;
    if (!IsListable(info.mode)) continue;
    job.entries.emplace_back();
    Fill(job.entries.back(), info, 0, name);
    job.entries.back().dosLoaded = false;
    job.bytes += BytesOf(job.entries.back());
    if (job.bytes > kListingBudget) return false;
  }
  if (error != 0) return false;
  struct stat after {};
  if (fstat(dir.fd, &after) != 0 || !(StampOf(after) == StampOf(before))) return false;
  job.stamp = StampOf(before);
  return true;
}

class ReadAhead {
 public:
  ~ReadAhead() { Stop(); }

  // The newest hints go first: the walk is depth first, and what it asked
  // for last is what it enters next.
  void Add(std::vector<JobPtr> batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      bool again = false;
      for (const JobPtr& j : batch) again = again || j->dir == (*it)->dir;
      if (again) {
        (*it)->dropped = true;
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    jobs_.splice(jobs_.begin(), std::list<JobPtr>(batch.begin(), batch.end()));
    while (jobs_.size() > kMaxListings) Drop(std::prev(jobs_.end()));
    count_ = jobs_.size();
    while (threads_.size() < kReaders) threads_.emplace_back([this] { Work(); });
    wake_.notify_all();
  }

  bool Take(const std::string& dir, int handle, Listing& out) {
    if (count_ == 0) return false;  // read-ahead unused: no lock per listing
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = jobs_.begin();
    while (it != jobs_.end() && (*it)->dir != dir) ++it;
    if (it == jobs_.end()) return false;
    JobPtr job = *it;
    // One being read now is awaited: it is further along than a new read.
    if (job->state == Job::State::Running) done_.wait(lock, [&job] { return job->state != Job::State::Running; });
    if (!job->dropped) Drop(std::find(jobs_.begin(), jobs_.end(), job));
    lock.unlock();
    if (job->state != Job::State::Ready) return false;
    struct stat now {};
    if (fstat(handle, &now) != 0 || !(StampOf(now) == job->stamp)) return false;
    out.ok = true;
    out.error = Error{};
    out.entries = std::move(job->entries);
    ++served_;
    return true;
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] {
      for (const JobPtr& j : jobs_)
        if (j->state == Job::State::Queued || j->state == Job::State::Running) return false;
      return running_ == 0;
    });
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!jobs_.empty()) Drop(jobs_.begin());
      count_ = 0;
      stop_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }

  uint64_t Served() const { return served_; }

  bool Held(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const JobPtr& j : jobs_)
      if (j->dir == dir) return j->state == Job::State::Ready;
    return false;
  }

 private:
  // With the lock held.
  void Drop(std::list<JobPtr>::iterator it) {
    JobPtr& job = *it;
    job->dropped = true;
    if (job->state == Job::State::Ready) readyBytes_ -= job->bytes;
    jobs_.erase(it);
    count_ = jobs_.size();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      JobPtr job;
      wake_.wait(lock, [&] {
        if (stop_) return true;
        for (const JobPtr& j : jobs_) {
          if (j->state == Job::State::Queued) {
            job = j;
            return true;
          }
        }
        return false;
      });
      if (stop_) return;
      job->state = Job::State::Running;
      ++running_;
      lock.unlock();
      const bool ok = ReadListing(*job);
      lock.lock();
      --running_;
      job->state = ok ? Job::State::Ready : Job::State::Failed;
      if (!ok) {
        job->entries = std::vector<FindData>();
      } else if (!job->dropped) {
        readyBytes_ += job->bytes;
        // Over the budget the oldest ready listings go, never this one.
        for (auto it = std::prev(jobs_.end()); readyBytes_ > kByteBudget && it != jobs_.begin();) {
          auto here = it--;
          if (*here != job && (*here)->state == Job::State::Ready) Drop(here);
        }
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::list<JobPtr> jobs_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> count_{0};
  size_t running_ = 0;
  size_t readyBytes_ = 0;
  bool stop_ = false;
  std::atomic<uint64_t> served_{0};
};

ReadAhead& TheReadAhead() {
  static ReadAhead readAhead;
  return readAhead;
}

}  // namespace

void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) {
  // The attributes cost a call per entry and the walk does not ask for
  // them; such listings are read in place.
  if (dosAttributes || dirs.empty()) return;
  const int savedErrno = errno;
  std::shared_ptr<Descriptor> roots[2];
  std::vector<JobPtr> batch;
  batch.reserve(dirs.size());
  for (const std::string& path : dirs) {
    std::string dir = StripTrailingSlashes(path);
    MapStaged(dir);
    size_t index = RootEqual(dir);
    if (index == kNoRoot) index = RootBelow(dir);
    if (index == kNoRoot) continue;  // only directories reached by handle
    if (!roots[index]) {
      const int fd = RootFd(index);
      roots[index] = std::make_shared<Descriptor>(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    if (roots[index]->fd < 0) continue;
    auto job = std::make_shared<Job>();
    const std::string& root = TheTrust().roots[index];
    if (dir != root) job->below = dir.substr(root == "/" ? 1 : root.size() + 1);
    job->dir = std::move(dir);
    job->root = roots[index];
    batch.push_back(std::move(job));
    if (batch.size() == kMaxListings) break;
  }
  if (!batch.empty()) TheReadAhead().Add(std::move(batch));
  errno = savedErrno;
}

bool TakeListingReadAhead(const std::string& dir, int handle, bool dosAttributes, Listing& out) {
  if (dosAttributes) return false;
  const int savedErrno = errno;
  const bool taken = TheReadAhead().Take(dir, handle, out);
  errno = savedErrno;
  return taken;
}

void StopReadAhead() { TheReadAhead().Stop(); }

void WaitForReadAheadForTest() { TheReadAhead().Wait(); }
uint64_t ListingsReadAheadForTest() { return TheReadAhead().Served(); }
bool ListingHeldForTest(const std::string& dir) {
  std::string d = StripTrailingSlashes(dir);
  MapStaged(d);
  return TheReadAhead().Held(d);
}

}  // namespace platform::linuxfs
