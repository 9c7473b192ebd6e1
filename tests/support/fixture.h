// Test fixtures: real temporary directory trees, and the real executable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Where a TempDir is made.
enum class TempPlace {
  kDisk,    // under $TMPDIR, else /tmp
  // In memory (/dev/shm) when that has room, where creating and removing
  // thousands of files (many copies of a tree) costs a fraction of a disk's
  // journal; else as kDisk.
  kMemory,
  // Where user extended attributes work: as kDisk, else the current (build)
  // directory; as kDisk when neither has them.
  kXattrs,
};

// A fresh directory removed (with everything in it, at any depth) at the end
// of the test.
class TempDir {
 public:
  explicit TempDir(TempPlace place = TempPlace::kDisk);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDirs(const std::string& path);
// Seconds since 1970 of a UTC calendar time.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);
// Sets the last-write (and access) time, in seconds since 1970 UTC.
void SetMtime(const std::string& path, int64_t seconds);
int64_t GetMtime(const std::string& path);
// Removes a file or a whole tree, even below PATH_MAX (it works one level at
// a time by directory handle) and whatever rights a test left on its
// directories; a link is removed, never followed. False when something
// stayed.
bool RemoveTree(const std::string& path);
// Whether user extended attributes can be set on a file in `dir`.
bool UserXattrsWork(const std::string& dir);

// Relative path -> content ("<dir>" for directories), leaving out the state
// files and activity logs, and names beginning with ".".
std::map<std::string, std::string> ReadTree(const std::string& root);
// Everything at and below `root` as the system shows it, dot names, state
// files and logs included, read with the system's calls (no door): per
// path its type, mode, size, inode, modification and change times to the
// nanosecond, user.DOSATTRIB and bytes (a link's target), so that two
// images differ for any change made to the tree.
std::map<std::string, std::string> DiskImage(const std::string& root);


struct RunResult {
  int exitCode = -1;
  std::string stdoutText;
  std::string stderrText;
};

// The environment a test run of mirrovel gets: this process's, without any
// MIRROVEL_ or display variable, then MIRROVEL_HOME=home, headless, and the
// extra entries ("NAME=value"), which replace inherited ones of their name.
std::vector<std::string> MirrovelEnvironment(const std::string& home, const std::vector<std::string>& env = {});

// Runs the mirrovel executable with MIRROVEL_HOME=home, headless, the given
// arguments and extra environment entries ("NAME=value").
RunResult RunMirrovel(const std::string& home, const std::vector<std::string>& args = {},
                      const std::vector<std::string>& env = {});

// A run started and not yet waited for: a test can let it stop at a step
// (MIRROVEL_STOPAT), act meanwhile, and let it go on (SIGCONT).
struct RunningMirrovel {
  int pid = -1;
  std::string outPath, errPath;
};
RunningMirrovel StartMirrovel(const std::string& home, const std::vector<std::string>& args = {},
                              const std::vector<std::string>& env = {});
// True once the run has stopped itself (false when it ended instead).
bool WaitUntilStopped(const RunningMirrovel& run);
// Waits for the end of the run and collects its result.
RunResult FinishMirrovel(RunningMirrovel& run);

// Writes MIRROVEL.INI into home.
void WriteConfig(const std::string& home, const std::string& text);

// A MIRROVEL.INI with one profile [default] syncing left and right with
// the options, and AlwaysWriteLog on so the global log shows every action.
void WritePairConfig(const std::string& home, const std::string& left, const std::string& right,
                     const std::string& options = ", S", const std::string& general = "AlwaysWriteLog=1\n");

// The lines of a file.
std::vector<std::string> ReadLines(const std::string& path);
// Number of lines in `text` that contain `needle`.
int CountContaining(const std::vector<std::string>& lines, const std::string& needle);

}  // namespace testsupport
