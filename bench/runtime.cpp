// runtime: runs one command and tells its wall time and peak memory.
//
//   runtime -o RESULT [-l LOG] [-C DIR] -- PROGRAM [ARG]...
//
// Appends one line "WALL_SECONDS MAXRSS_KIB EXIT_CODE" to RESULT and exits
// with the command's exit code (128 + signal number when it was killed;
// 127 when it could not be started). The command's standard output and
// error go to LOG (appended; /dev/null when not given), its standard input
// is /dev/null.
//
// The peak comes from wait4's rusage, which on Linux covers the child and
// every descendant it waited for, so `sh -c 'cp ... && sync'` reports the
// largest of the three. This keeps the benchmarks free of GNU time.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: runtime -o RESULT [-l LOG] [-C DIR] -- PROGRAM [ARG]...\n");
  std::exit(2);
}

double Seconds(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const char* result = nullptr;
  const char* log = "/dev/null";
  const char* workdir = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (i + 1 >= argc) Usage();
    if (std::strcmp(argv[i], "-o") == 0) result = argv[++i];
    else if (std::strcmp(argv[i], "-l") == 0) log = argv[++i];
    else if (std::strcmp(argv[i], "-C") == 0) workdir = argv[++i];
    else Usage();
  }
  if (!result || i >= argc) Usage();

  // Opened before the clock starts, so that only the command is timed.
  const int logFd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  FILE* out = std::fopen(result, "a");
  if (logFd < 0 || nullFd < 0 || !out) {
    std::fprintf(stderr, "runtime: cannot open %s or %s: %s\n", result, log, std::strerror(errno));
    return 2;
  }

  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "runtime: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    if (dup2(nullFd, 0) < 0 || dup2(logFd, 1) < 0 || dup2(logFd, 2) < 0) _exit(127);
    if (workdir && chdir(workdir) != 0) _exit(127);
    execvp(argv[i], argv + i);
    const char* msg = "runtime: cannot start the command\n";
    (void)!write(2, msg, std::strlen(msg));
    _exit(127);
  }
  int status = 0;
  rusage usage;
  std::memset(&usage, 0, sizeof usage);
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "runtime: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(out, "%.6f %ld %d\n", Seconds(start, end), static_cast<long>(usage.ru_maxrss), code);
  if (std::fclose(out) != 0) return 2;
  return code;
}
