// gen_tree: seeded test trees for the benchmarks, and a seeded mutator.
//
//   gen_tree tree   DIR --files N --dirs D [--levels L] [--max-size B] [--seed S]
//   gen_tree flat   DIR --files N [--max-size B] [--seed S]
//   gen_tree chain  DIR --depth N --files K [--max-size B] [--seed S]
//   gen_tree mutate DIR [--edit P] [--create P] [--delete P] [--seed S]
//
// The same arguments give the same tree, byte for byte and with the same
// last-write times, so every tool in a run and every run on another machine
// start from equal data. Sizes are uniform in 0..max-size (default 8 KiB).
//
// `mutate` edits, creates and deletes P percent of the regular files under
// DIR. It skips names beginning with "." and the synchroniser's own
// bookkeeping files, and chooses from the sorted file list, so the same seed
// picks the same names on any copy of the same tree, whatever state files a
// tool has left in it. Edited files change size and get the current time.
//
// Written for speed: one open, write, futimens and close per file, content
// sliced from one random pool instead of generated per byte.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t Next() {  // splitmix64: fast, good enough, and the same everywhere
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
};

struct Options {
  std::string mode, dir;
  long files = 0, dirs = 1, levels = 3, depth = 0, maxSize = 8192;
  double editPct = 0, createPct = 0, deletePct = 0;
  uint64_t seed = 1;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gen_tree: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void DieErrno(const std::string& what, const std::string& path) {
  Die(what + " " + path + ": " + std::strerror(errno));
}

// Content comes from one pool so that writing 100,000 files costs little more
// than the system calls; the pool is longer than any file by a margin.
class Pool {
 public:
  Pool(uint64_t seed, long maxSize) : bytes_(static_cast<size_t>(maxSize) + (1u << 20)) {
    Rng rng(seed ^ 0xC0FFEEull);
    for (size_t i = 0; i + 8 <= bytes_.size(); i += 8) {
      const uint64_t v = rng.Next();
      std::memcpy(&bytes_[i], &v, 8);
    }
    span_ = (1u << 20);
  }
  const char* Slice(Rng& rng) const { return bytes_.data() + rng.Below(span_); }

 private:
  std::vector<char> bytes_;
  size_t span_;
};

// Files of a generated tree are dated in the past, a few seconds apart, so
// that no tool can take them for being written during its own run.
constexpr time_t kBaseTime = 1600000000;

void WriteWholeFile(const std::string& path, const char* data, size_t size, const timespec* mtime) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) DieErrno("cannot create", path);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      DieErrno("cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
  if (mtime) {
    const timespec times[2] = {*mtime, *mtime};
    if (futimens(fd, times) != 0) DieErrno("cannot set times of", path);
  }
  if (close(fd) != 0) DieErrno("cannot close", path);
}

void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) DieErrno("cannot create directory", path);
}

const char* const kExtensions[] = {".txt", ".dat", ".c", ".bin", ".log", ""};

std::string FileName(long index, Rng& rng) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "f%06ld%s", index, kExtensions[rng.Below(6)]);
  return buf;
}

void WriteFiles(const std::string& dir, long first, long count, const Options& o, const Pool& pool,
                Rng& rng) {
  for (long i = first; i < first + count; ++i) {
    const std::string name = FileName(i, rng);
    const size_t size = static_cast<size_t>(rng.Below(static_cast<uint64_t>(o.maxSize) + 1));
    const timespec mtime = {kBaseTime + static_cast<time_t>(i) * 7, 0};
    WriteWholeFile(dir + "/" + name, pool.Slice(rng), size, &mtime);
  }
}

// D directories, the root included, in `levels` levels below the root: the
// smallest fan-out k with 1 + k + ... + k^levels >= D, filled breadth first.
// Files are dealt out evenly, the first directories taking the remainder.
void GenerateTree(const Options& o) {
  if (o.dirs < 1 || o.files < 0 || o.levels < 0) Die("need --dirs >= 1, --files >= 0, --levels >= 0");
  long fanout = 1;
  auto capacity = [&](long k) {
    long total = 1, width = 1;
    for (long l = 0; l < o.levels && total < o.dirs; ++l) {
      width *= k;
      total += width;
    }
    return total;
  };
  if (o.levels == 0 && o.dirs > 1) Die("--levels 0 allows only the root directory");
  while (capacity(fanout) < o.dirs) ++fanout;

  Pool pool(o.seed, o.maxSize);
  Rng rng(o.seed);
  std::vector<std::string> paths(static_cast<size_t>(o.dirs));
  paths[0] = o.dir;
  MakeDir(o.dir);
  for (long j = 1; j < o.dirs; ++j) {
    const long parent = (j - 1) / fanout;
    char name[32];
    std::snprintf(name, sizeof name, "d%03ld", (j - 1) % fanout);
    paths[static_cast<size_t>(j)] = paths[static_cast<size_t>(parent)] + "/" + name;
    MakeDir(paths[static_cast<size_t>(j)]);
  }
  const long per = o.files / o.dirs, extra = o.files % o.dirs;
  long next = 0;
  for (long j = 0; j < o.dirs; ++j) {
    const long count = per + (j < extra ? 1 : 0);
    WriteFiles(paths[static_cast<size_t>(j)], next, count, o, pool, rng);
    next += count;
  }
  std::printf("%ld files in %ld directories (fan-out %ld, %ld levels) under %s\n", o.files, o.dirs,
              fanout, o.levels, o.dir.c_str());
}

// A chain root/n000/n001/.../n(depth-1), K files in each of its depth+1
// directories.
void GenerateChain(const Options& o) {
  if (o.depth < 1 || o.files < 0) Die("need --depth >= 1 and --files >= 0");
  Pool pool(o.seed, o.maxSize);
  Rng rng(o.seed);
  std::string path = o.dir;
  MakeDir(path);
  long next = 0;
  for (long level = 0; level <= o.depth; ++level) {
    if (level > 0) {
      char name[32];
      std::snprintf(name, sizeof name, "n%03ld", level - 1);
      path += "/";
      path += name;
      MakeDir(path);
    }
    WriteFiles(path, next, o.files, o, pool, rng);
    next += o.files;
  }
  std::printf("%ld files in a chain of %ld nested directories under %s\n", next, o.depth, o.dir.c_str());
}

bool Skipped(const char* name) {
  return name[0] == '.' || strncasecmp(name, "!MIRROVE.", 9) == 0;
}

void Collect(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& dirs) {
  DIR* d = opendir(dir.c_str());
  if (!d) DieErrno("cannot list", dir);
  dirs.push_back(dir);
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    if (Skipped(e->d_name)) continue;
    const std::string path = dir + "/" + e->d_name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) subdirs.push_back(path);
    else if (type == DT_REG) files.push_back(path);
  }
  closedir(d);
  for (const auto& s : subdirs) Collect(s, files, dirs);
}

long Share(size_t total, double pct) {
  if (pct <= 0 || total == 0) return 0;
  const long n = std::lround(static_cast<double>(total) * pct / 100.0);
  return std::clamp<long>(n, 1, static_cast<long>(total));
}

void Mutate(const Options& o) {
  std::vector<std::string> files, dirs;
  Collect(o.dir, files, dirs);
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  Rng rng(o.seed);
  Pool pool(o.seed, o.maxSize);

  const long edits = Share(files.size(), o.editPct);
  const long deletes = std::min<long>(Share(files.size(), o.deletePct), static_cast<long>(files.size()) - edits);
  // A partial shuffle picks distinct files: the first `edits` are edited,
  // the next `deletes` deleted.
  for (long i = 0; i < edits + deletes; ++i) {
    const size_t j = static_cast<size_t>(i) + rng.Below(files.size() - static_cast<size_t>(i));
    std::swap(files[static_cast<size_t>(i)], files[j]);
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  for (long i = 0; i < edits; ++i) {
    const std::string& path = files[static_cast<size_t>(i)];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) DieErrno("cannot stat", path);
    size_t size = static_cast<size_t>(rng.Below(static_cast<uint64_t>(o.maxSize) + 1));
    if (size == static_cast<size_t>(st.st_size)) size = size > 0 ? size - 1 : 1;
    WriteWholeFile(path, pool.Slice(rng), size, &now);
  }
  for (long i = edits; i < edits + deletes; ++i) {
    const std::string& path = files[static_cast<size_t>(i)];
    if (unlink(path.c_str()) != 0) DieErrno("cannot delete", path);
  }
  const long creates = Share(files.size(), o.createPct);
  long made = 0;
  for (long n = 0; made < creates; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "/new%llu_%06ld.txt", static_cast<unsigned long long>(o.seed), n);
    const std::string path = dirs[rng.Below(dirs.size())] + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) continue;
    WriteWholeFile(path, pool.Slice(rng), static_cast<size_t>(rng.Below(static_cast<uint64_t>(o.maxSize) + 1)),
                   &now);
    ++made;
  }
  std::printf("edited %ld, deleted %ld, created %ld of %zu files under %s\n", edits, deletes, made,
              files.size(), o.dir.c_str());
}

long ToLong(const char* s, const char* flag) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno || end == s || *end) Die(std::string("bad number for ") + flag + ": " + s);
  return v;
}

double ToDouble(const char* s, const char* flag) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end || v < 0 || v > 100) Die(std::string("bad percentage for ") + flag + ": " + s);
  return v;
}

Options Parse(int argc, char** argv) {
  if (argc < 3) {
    Die("usage: gen_tree tree|flat|chain|mutate DIR [--files N] [--dirs D] [--levels L] [--depth N]\n"
        "       [--max-size B] [--seed S] [--edit P] [--create P] [--delete P]");
  }
  Options o;
  o.mode = argv[1];
  o.dir = argv[2];
  for (int i = 3; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Die("missing value after " + flag);
    const char* v = argv[i + 1];
    if (flag == "--files") o.files = ToLong(v, "--files");
    else if (flag == "--dirs") o.dirs = ToLong(v, "--dirs");
    else if (flag == "--levels") o.levels = ToLong(v, "--levels");
    else if (flag == "--depth") o.depth = ToLong(v, "--depth");
    else if (flag == "--max-size") o.maxSize = ToLong(v, "--max-size");
    else if (flag == "--seed") o.seed = static_cast<uint64_t>(ToLong(v, "--seed"));
    else if (flag == "--edit") o.editPct = ToDouble(v, "--edit");
    else if (flag == "--create") o.createPct = ToDouble(v, "--create");
    else if (flag == "--delete") o.deletePct = ToDouble(v, "--delete");
    else Die("unknown option " + flag);
  }
  if (o.maxSize < 0) Die("--max-size must not be negative");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.mode == "tree") {
    GenerateTree(o);
  } else if (o.mode == "flat") {
    o.dirs = 1;
    o.levels = 0;
    GenerateTree(o);
  } else if (o.mode == "chain") {
    GenerateChain(o);
  } else if (o.mode == "mutate") {
    Mutate(o);
  } else {
    Die("unknown mode " + o.mode);
  }
  return 0;
}
