/*
 * Gives tests a scratch directory, ways to fill, inspect and delete file trees, and a way to run
 * the program under test as a child process. A run goes from StartMirrovel, which sends output to
 * two temporary files, to FinishMirrovel, which waits, reads those files and deletes them;
 * WaitUntilStopped can come between. ReadTree captures names and contents for comparing trees,
 * while DiskImage also captures metadata to show whether anything was touched. Removal works
 * through directory handles, so it also copes with trees deeper than a path can name.
 */
#include "support/fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace testsupport {

namespace {
// A new directory under `parent`; empty when it cannot be made.
std::string MakeTempDirIn(const std::string& parent) {
  std::string templ = parent;
  if (templ.empty() || templ.back() != '/') templ += '/';
  templ += "mvtest.XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
  // buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}
}  // namespace

// Memory is used only if /dev/shm is writable and has 1 GiB free, for example 262144 blocks of
// 4096 bytes; otherwise the TMPDIR or /tmp choice stands.
TempDir::TempDir(TempPlace place) {
  const char* base = std::getenv("TMPDIR");
  std::string parent = base && *base ? base : "/tmp";
  if (place == TempPlace::kMemory) {
    struct statvfs fs {};
    constexpr unsigned long long kRoom = 1ULL << 30;
    if (statvfs("/dev/shm", &fs) == 0 && access("/dev/shm", W_OK) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= kRoom) {
      parent = "/dev/shm";
    }
  }
  path_ = MakeTempDirIn(parent);
  if (path_.empty()) throw std::runtime_error("mkdtemp failed in " + parent);
  // The first directory is given up only once a second one, under the working directory, is proven
  // to take user attributes. If neither does, path_ keeps the first, so a caller that depends on
  // attributes must still check for them.
  if (place == TempPlace::kXattrs && !UserXattrsWork(path_)) {
    char cwd[PATH_MAX];
    const std::string other = getcwd(cwd, sizeof cwd) ? MakeTempDirIn(cwd) : std::string();
    if (!other.empty() && UserXattrsWork(other)) {
      RemoveTree(path_);
      path_ = other;
    } else if (!other.empty()) {
      RemoveTree(other);
    }
  }
}

TempDir::~TempDir() { RemoveTree(path_); }

// Support is found by setting an attribute on a real file, which is then removed. A directory
// where the probe cannot be created also gives false.
bool UserXattrsWork(const std::string& dir) {
  const std::string probe = dir + "/.xattr-probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  const bool ok = lsetxattr(probe.c_str(), "user.mirrovel-probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the entry itself, so a dangling link exists.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Makes each prefix in turn: "/a/b" gives "/a", then "/a/b". The search starts at pos + 1 to step
// over a leading slash, and mkdir failing on a prefix that already exists does no harm.
void MakeDirs(const std::string& path) {
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (!prefix.empty()) mkdir(prefix.c_str(), 0777);
  }
}

// timegm reads the fields as UTC whatever TZ says: 1970, 1, 2 at midnight gives 86400.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

// Sets access and write time alike; for a link, its own times and not its target's.
void SetMtime(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

int64_t GetMtime(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

namespace {
// Declared early because EmptyDir and RemoveAt call each other, one round per directory level.
bool RemoveAt(int parent, const char* name, unsigned char type);

// Empties the open directory `fd` (which it closes). The names are read
// first: not every file system lists a directory whole while it shrinks.
void EmptyDir(int fd) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) entries.emplace_back(e->d_name, e->d_type);
  }
  // The stream must stay open through this loop, as dirfd(d) is the parent handle for each
  // removal. Every level being emptied therefore holds one descriptor.
  for (const auto& [name, type] : entries) RemoveAt(dirfd(d), name.c_str(), type);
  closedir(d);
}

// Removes `name` in the directory `parent`: by handle, so no path grows.
bool RemoveAt(int parent, const char* name, unsigned char type) {
  // Some file systems report no type in readdir. Everything that is not a directory can pass as
  // DT_REG here, because unlinkat treats links, sockets and files the same way.
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type != DT_DIR) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name, flags);
  // A directory a test left unreadable.
  if (fd < 0 && errno == EACCES && fchmodat(parent, name, 0700, 0) == 0) fd = openat(parent, name, flags);
  if (fd < 0) return errno == ENOENT;
  // Write and search rights, to remove what it holds.
  struct stat st {};
  // A directory with mode 0500 opens, but its entries cannot be unlinked until the owner has write
  // permission.
  if (fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(fd, 0700);
  EmptyDir(fd);
  // EmptyDir reports nothing; an entry it could not remove shows up here, as a directory that is
  // not empty cannot be removed. An entry that is already gone counts as removed.
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}
}  // namespace

// Only the top is reached by path. The lstat comes first so that a link is unlinked and neither
// chmod nor the descent touches its target.
bool RemoveTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;
  if ((st.st_mode & 0700) != 0700) chmod(path.c_str(), 0700);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) EmptyDir(fd);
  return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

namespace {
// Names are compared without regard to case, and dot names count too. Walk skips a match at any
// depth, and with a directory everything below it.
bool Bookkeeping(const std::string& name) {
  std::string up = name;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up == "!MIRROVE.INI" || up == "!MIRROVE.LOG" || name.empty() || name[0] == '.';
}

void Walk(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
  DIR* d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  // Closed before the recursion, so one stream is open at a time however deep the tree is.
  closedir(d);
  for (const auto& n : names) {
    if (n == "." || n == ".." || Bookkeeping(n)) continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[r] = "<dir>";
      Walk(root, r, out);
    } else if (S_ISREG(st.st_mode)) {
      out[r] = ReadFile(root + "/" + r);
    }
  }
}
}  // namespace

// Keys are relative to the root: a directory a holding b with text x gives "a" as "<dir>" and
// "a/b" as "x". Links and special files are left out.
std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> out;
  Walk(root, "", out);
  return out;
}

// Unlike ReadTree, this keeps hidden and bookkeeping names, links and the root itself, keyed by
// full path. The change time exposes a write even when the last-write time was put back. Access
// time is not recorded, since reading the files here can move it.
std::map<std::string, std::string> DiskImage(const std::string& root) {
  std::map<std::string, std::string> out;
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      out[path] = "<unreadable>";
      continue;
    }
    std::ostringstream record;
    record << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_ino << " " << st.st_mtim.tv_sec
           << "." << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
    char dos[64];
    const ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", dos, sizeof dos);
    // A missing or unreadable attribute prints "-", while an empty one prints nothing after
    // "dos=".
    record << " dos=" << (n >= 0 ? std::string(dos, static_cast<size_t>(n)) : std::string("-"));
    if (S_ISDIR(st.st_mode)) {
      if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* e = readdir(dir)) {
          const std::string name = e->d_name;
          if (name != "." && name != "..") todo.push_back(path + "/" + name);
        }
        closedir(dir);
      }
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t len = readlink(path.c_str(), target.data(), target.size());
      // readlink adds no terminator, so the returned length cuts off the unused rest of the
      // buffer.
      record << " -> " << target.substr(0, len < 0 ? 0 : static_cast<size_t>(len));
    } else if (S_ISREG(st.st_mode)) {
      record << " " << ReadFile(path);
    }
    out[path] = record.str();
  }
  return out;
}

std::vector<std::string> MirrovelEnvironment(const std::string& home, const std::vector<std::string>& env) {
  // getenv finds the first entry of a name: an extra entry must replace
  // the inherited one (HOME, TZ), not follow it.
  auto setByCaller = [&env](const std::string& s) {
    const size_t equals = s.find('=');
    if (equals == std::string::npos) return false;
    // The equals sign stays in the name, so "TZ=" does not match an entry "TZDIR=".
    const std::string name = s.substr(0, equals + 1);
    for (const auto& e : env) {
      if (e.compare(0, name.size(), name) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    // Dropped so that the settings and display of whoever runs the tests do not reach the child.
    if (s.rfind("MIRROVEL_", 0) == 0 || s.rfind("DISPLAY=", 0) == 0 || s.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    if (setByCaller(s)) continue;
    out.push_back(s);
  }
  out.push_back("MIRROVEL_HOME=" + home);
  out.push_back("MIRROVEL_UI=headless");
  for (const auto& e : env) out.push_back(e);
  return out;
}

// Output goes to files and not pipes, so the child cannot block on a full pipe while nobody reads.
// The caller must pass the result to FinishMirrovel, which collects the process and deletes both
// files.
RunningMirrovel StartMirrovel(const std::string& home, const std::vector<std::string>& args,
                              const std::vector<std::string>& env) {
  RunningMirrovel run;
  char outTemplate[] = "/tmp/mvout.XXXXXX";
  char errTemplate[] = "/tmp/mverr.XXXXXX";
  const int outFd = mkstemp(outTemplate);
  const int errFd = mkstemp(errTemplate);
  run.outPath = outTemplate;
  run.errPath = errTemplate;
  std::vector<std::string> envStrings = MirrovelEnvironment(home, env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {MIRROVEL_EXE};
  for (const auto& a : args) argStrings.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only after argStrings is complete, because a growing vector may move its
  // strings. Both string vectors must outlive the posix_spawn call.
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns an error number directly, so only 0 means that pid was set.
  if (posix_spawn(&pid, MIRROVEL_EXE, &actions, nullptr, argv.data(), envp.data()) == 0) run.pid = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  return run;
}

// Blocks until the child stops or ends, and is true only for a stop. A stopped child has to be
// continued or killed before FinishMirrovel, whose wait does not return for stops.
bool WaitUntilStopped(const RunningMirrovel& run) {
  if (run.pid <= 0) return false;
  int status = 0;
  while (waitpid(run.pid, &status, WUNTRACED) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFSTOPPED(status);
}

// The wait comes before the reads so that the output is complete. Clearing pid keeps a later call
// from waiting on a number the system may have reused.
RunResult FinishMirrovel(RunningMirrovel& run) {
  RunResult result;
  if (run.pid > 0) {
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: an exit gives its own code, a death by signal 9 gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.pid = -1;
  result.stdoutText = ReadFile(run.outPath);
  result.stderrText = ReadFile(run.errPath);
  unlink(run.outPath.c_str());
  unlink(run.errPath.c_str());
  return result;
}

RunResult RunMirrovel(const std::string& home, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
  RunningMirrovel run = StartMirrovel(home, args, env);
  return FinishMirrovel(run);
}

void WriteConfig(const std::string& home, const std::string& text) {
  MakeDirs(home);
  WriteFile(home + "/MIRROVEL.INI", text);
}

// The options follow the right side with no separator, so the caller must supply one: "/a", "/b"
// and empty options give "/a=/b". The general text goes in as whole lines.
void WritePairConfig(const std::string& home, const std::string& left, const std::string& right,
                     const std::string& options, const std::string& general) {
  WriteConfig(home, "[General]\n" + general + "\n[default]\n" + left + "=" + right + options + "\n");
}

// A missing file gives no lines. A final newline adds no empty line, and a carriage return stays
// part of its line.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Counts lines, not occurrences: a line holding the needle twice adds 1.
int CountContaining(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace testsupport
