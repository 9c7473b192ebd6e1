/*
 * Builds pairs of diverged directory trees together with a record of the versions written, runs
 * the program on them, with a SIGKILL after a delay if asked, and reports what was lost, torn or
 * left behind. A builder fills the left tree, synchronises once, edits both sides and returns the
 * History that the checks later compare with the disk. The checks return problems as text, an
 * empty list meaning success, while the builders and CopyTree throw when the setup fails.
 * CheckRecovery belongs after a cut run, since it runs the program again itself.
 */
#include "safety/crash_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/fs.h"

extern char** environ;

using namespace testsupport;

namespace safety {

namespace {

constexpr int64_t kBaseTime = 1600000000;     // the synchronised versions
constexpr int64_t kLeftEditTime = 1700000000;  // changes made on the left
constexpr int64_t kRightEditTime = 1710000000;  // on the right: newer, so they win a conflict

// Writes through a reference into the builder's History, so each file put on disk is recorded in
// the same step. Superseded versions stay in allVersions too: a cut run may rightly leave an old
// version in place, and only content outside that set counts as torn.
struct Writer {
  History& h;
  // Writes a version and sets its time; `survives` puts it on the list of
  // versions that must outlive any run.
  std::string Put(const std::string& path, const std::string& label, int version, size_t size, int64_t mtime,
                  bool survives) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) MakeDirs(path.substr(0, slash));
    const std::string content = Version(label, version, size);
    WriteFile(path, content);
    SetMtime(path, mtime);
    h.allVersions.insert(content);
    if (survives) h.mustSurvive[label + " v" + std::to_string(version)] = content;
    return content;
  }
  // Marks content that is already on disk, without writing it again. The generator needs this
  // because it learns only after the first synchronisation which files stay untouched.
  void Survives(const std::string& label, int version, const std::string& content) {
    h.mustSurvive[label + " v" + std::to_string(version)] = content;
  }
};

// On the right side a file exists only if the first synchronisation brought it, so this also stops
// a history whose deletion would have deleted nothing.
void RemoveOrThrow(const std::string& path) {
  if (!Exists(path)) throw std::runtime_error("missing before removal: " + path);
  RemoveTree(path);
}

// The edits that follow count as changes only against a common starting point, so a failed run or
// unequal trees end the setup here.
void SyncOnce(const std::string& left, const std::string& right, const std::string& home) {
  const RunResult first = RunMirrovel(home);
  if (first.exitCode != 0) throw std::runtime_error("the first synchronisation failed: " + first.stderrText);
  if (ReadTree(left) != ReadTree(right)) throw std::runtime_error("the first synchronisation left two trees");
}

bool IsBookkeeping(const std::string& name) {
  std::string up = name;
  // The cast to unsigned char is required: toupper is undefined for the negative values that a
  // plain char may hold in non-ASCII names.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up == "!MIRROVE.INI" || up == "!MIRROVE.LOG";
}

// Visits a directory before its contents and passes paths relative to root. The names are
// collected and the handle closed before the descent, so deep trees do not pile up open handles. A
// directory that cannot be opened is passed over without a report.
void WalkAll(const std::string& root, const std::string& rel, const std::function<void(const std::string&, const struct stat&)>& visit) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat does not follow links, so a link is seen as a link and never descended into. An entry
    // that has vanished is skipped.
    if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
    visit(r, st);
    if (S_ISDIR(st.st_mode)) WalkAll(root, r, visit);
  }
}

// Gives -1 for a missing file, which keeps it apart from an empty one.
off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// The label and version at the front and the end mark make a cut or mixed file differ from each
// recorded version. The result has exactly the requested size as long as the header and the mark
// fit: for 900, filler stops at 896 and the mark adds 4. A smaller size gives a longer text, not a
// truncated one.
std::string Version(const std::string& label, int version, size_t size) {
  std::string text = label + "|v" + std::to_string(version) + "|";
  // Filler that differs by label and version, so that no two versions share
  // a block at the same offset either.
  uint64_t state = std::hash<std::string>{}(text);
  while (text.size() + 4 < size) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top five bits give 0 to 31, so the filler runs from 'a' (97) up to 128 and is not
    // limited to letters.
    text += static_cast<char>('a' + (state >> 59));
  }
  return text + "|end";
}

History BuildSmallHistory(const std::string& left, const std::string& right, const std::string& home) {
  History h;
  Writer w{h};
  const size_t kBig = 3 * 65535 + 1234;  // several copy blocks
  int64_t t = kBaseTime;
  w.Put(left + "/keep.txt", "keep", 1, 900, ++t, true);
  // None of these first versions has to survive, since each is edited or deleted on at least one
  // side below. Files such as keep.txt, which nobody touches, are marked at once.
  for (const char* n : {"edit_l", "edit_r", "del_l", "del_r", "both", "editdel_l", "editdel_r"}) {
    w.Put(left + "/" + n + ".txt", n, 1, 1200, ++t, false);
  }
  w.Put(left + "/big.bin", "big", 1, kBig, ++t, false);
  w.Put(left + "/sub/a.txt", "sub-a", 1, 700, ++t, false);
  w.Put(left + "/sub/b.txt", "sub-b", 1, 800, ++t, true);
  w.Put(left + "/sub/deep/c.txt", "sub-deep-c", 1, 600, ++t, false);
  w.Put(left + "/gone/g1.txt", "gone-g1", 1, 500, ++t, false);
  w.Put(left + "/gone/g2.txt", "gone-g2", 1, 500, ++t, false);
  w.Put(left + "/gone2/h1.txt", "gone2-h1", 1, 500, ++t, false);
  WritePairConfig(home, left, right);
  SyncOnce(left, right, home);

  // The left side's changes.
  t = kLeftEditTime;
  w.Put(left + "/edit_l.txt", "edit_l", 2, 1500, ++t, true);
  RemoveOrThrow(left + "/del_l.txt");
  // The right side writes version 3 of the same file. Both are marked, so the loser of the
  // conflict must still be found somewhere in the two trees.
  w.Put(left + "/both.txt", "both-left", 2, 1300, ++t, true);
  // An edit here meets a deletion on the right, and the edit must win; editdel_r.txt is the mirror
  // case.
  w.Put(left + "/editdel_l.txt", "editdel_l", 2, 1400, ++t, true);
  RemoveOrThrow(left + "/editdel_r.txt");
  w.Put(left + "/big.bin", "big", 2, kBig + 4000, ++t, true);
  w.Put(left + "/new_l.txt", "new_l", 1, 1000, ++t, true);
  w.Put(left + "/newdir_l/n1.txt", "newdir_l-n1", 1, 1000, ++t, true);
  w.Put(left + "/newdir_l/n2.txt", "newdir_l-n2", 1, 70000, ++t, true);
  RemoveOrThrow(left + "/gone");
  w.Put(left + "/sub/a.txt", "sub-a", 2, 750, ++t, true);
  w.Put(left + "/twin.txt", "twin-left", 1, 1100, ++t, true);

  // The right side's.
  t = kRightEditTime;
  w.Put(right + "/edit_r.txt", "edit_r", 2, 1600, ++t, true);
  RemoveOrThrow(right + "/del_r.txt");
  w.Put(right + "/both.txt", "both-right", 3, 1700, ++t, true);
  RemoveOrThrow(right + "/editdel_l.txt");
  w.Put(right + "/editdel_r.txt", "editdel_r", 2, 1800, ++t, true);
  w.Put(right + "/new_r.txt", "new_r", 1, 1000, ++t, true);
  w.Put(right + "/newdir_r/m1.txt", "newdir_r-m1", 1, 1000, ++t, true);
  w.Put(right + "/newdir_r/sub/m2.txt", "newdir_r-sub-m2", 1, 2000, ++t, true);
  RemoveOrThrow(right + "/gone2");
  w.Put(right + "/sub/deep/c.txt", "sub-deep-c", 2, 650, ++t, true);
  w.Put(right + "/twin.txt", "twin-right", 1, 1150, ++t, true);
  return h;
}

// The same seed and file count give the same history, because all choices come from one generator
// in a fixed order. Adding or moving a single draw changes everything after it.
History BuildGeneratedHistory(const std::string& left, const std::string& right, const std::string& home,
                              size_t files, uint64_t seed) {
  History h;
  Writer w{h};
  std::mt19937_64 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // About 2 in 100 files get 100000 to 199999 bytes, the others 200 to 3999.
  auto size = [&]() -> size_t { return chance(2) ? 100000 + rng() % 100000 : 200 + rng() % 3800; };

  const size_t perDir = 100;
  // At least four directories are made, so that two remain for single edits after two are deleted.
  // The tree holds dirs * 100 files, which may differ from the request: 1000 gives 10 directories,
  // while 250 gives 4 and thus 400 files.
  const size_t dirs = std::max<size_t>(4, files / perDir);
  struct Entry {
    std::string rel;
    std::string label;
    std::string content;
    size_t dir;
  };
  std::vector<Entry> entries;
  int64_t t = kBaseTime;
  for (size_t d = 0; d < dirs; ++d) {
    char dirName[32];
    std::snprintf(dirName, sizeof dirName, "d%02zu", d);
    for (size_t f = 0; f < perDir; ++f) {
      char name[48];
      // A tenth of each directory one level deeper.
      if (f % 10 == 9) std::snprintf(name, sizeof name, "%s/sub/f%03zu.txt", dirName, f);
      else std::snprintf(name, sizeof name, "%s/f%03zu.txt", dirName, f);
      Entry e{name, name, "", d};
      e.content = w.Put(left + "/" + e.rel, e.label, 1, size(), ++t, false);
      entries.push_back(std::move(e));
    }
  }
  WritePairConfig(home, left, right);
  SyncOnce(left, right, home);

  // The last directory goes on the left, the one before on the right; the
  // others get changes file by file.
  const size_t goneLeft = dirs - 1, goneRight = dirs - 2;
  // Entries lie in directory order, so goneLeft * perDir is the first file of that directory. With
  // 10 directories, entry 900 is d09/f000.txt, and its first three characters name the directory.
  RemoveOrThrow(left + "/" + entries[goneLeft * perDir].rel.substr(0, 3));
  RemoveOrThrow(right + "/" + entries[goneRight * perDir].rel.substr(0, 3));
  int64_t tl = kLeftEditTime, tr = kRightEditTime;
  for (Entry& e : entries) {
    if (e.dir == goneLeft || e.dir == goneRight) continue;
    // One draw from 0 to 99 picks the case: 8 in 100 edited on the left, 8 on the right, 2 on
    // both, 4 deleted on each side, 2 edited against a deletion each way, and the remaining 70
    // untouched. Left edits are version 2 and right edits version 3, so their contents never
    // coincide.
    const int r = static_cast<int>(rng() % 100);
    if (r < 8) {
      w.Put(left + "/" + e.rel, e.label, 2, size(), ++tl, true);
    } else if (r < 16) {
      w.Put(right + "/" + e.rel, e.label, 3, size(), ++tr, true);
    } else if (r < 18) {
      w.Put(left + "/" + e.rel, e.label + "-left", 2, size(), ++tl, true);
      w.Put(right + "/" + e.rel, e.label + "-right", 3, size(), ++tr, true);
    } else if (r < 22) {
      RemoveOrThrow(left + "/" + e.rel);
    } else if (r < 26) {
      RemoveOrThrow(right + "/" + e.rel);
    } else if (r < 28) {
      w.Put(left + "/" + e.rel, e.label, 2, size(), ++tl, true);
      RemoveOrThrow(right + "/" + e.rel);
    } else if (r < 30) {
      RemoveOrThrow(left + "/" + e.rel);
      w.Put(right + "/" + e.rel, e.label, 3, size(), ++tr, true);
    } else {
      w.Survives(e.label, 1, e.content);  // untouched on both sides
    }
  }
  // New files and a new directory on each side, and a name new on both.
  for (size_t i = 0; i < files / 40; ++i) {
    // The last two directories are left out, because a new file would bring a deleted directory
    // back on one side.
    const size_t d = rng() % (dirs - 2);
    char name[48];
    std::snprintf(name, sizeof name, "d%02zu/new%03zu", d, i);
    const bool onLeft = chance(50);
    w.Put((onLeft ? left : right) + "/" + name + (onLeft ? "l.txt" : "r.txt"), name, 1, size(),
          onLeft ? ++tl : ++tr, true);
  }
  for (size_t i = 0; i < 20; ++i) {
    const std::string n = "/fresh_l/g" + std::to_string(i) + ".txt";
    w.Put(left + n, "fresh_l" + n, 1, size(), ++tl, true);
    const std::string m = "/fresh_r/deeper/g" + std::to_string(i) + ".txt";
    w.Put(right + m, "fresh_r" + m, 1, size(), ++tr, true);
  }
  // The same name is new on both sides with different content, and both contents must survive.
  w.Put(left + "/twin.txt", "twin-left", 1, 900, ++tl, true);
  w.Put(right + "/twin.txt", "twin-right", 1, 950, ++tr, true);
  return h;
}

namespace {

using Tree = std::map<std::string, std::string>;

// Looks for survivors by content in both trees together, so a version kept under another name
// still counts. With survivors false, only torn or unknown content is reported, which suits a look
// at the trees right after a cut.
std::vector<std::string> VersionProblems(const std::string& left, const Tree& l, const std::string& right,
                                         const Tree& r, const History& h, bool survivors) {
  std::vector<std::string> problems;
  std::set<std::string> present;
  // The pairs hold references, so neither tree is copied.
  for (const auto& [root, tree] : {std::pair<const std::string&, const Tree&>{left, l}, {right, r}}) {
    for (const auto& [rel, content] : tree) {
      if (content == "<dir>") continue;
      if (h.allVersions.count(content) == 0) {
        problems.push_back("torn or unknown content in " + root + "/" + rel + " (" + std::to_string(content.size()) +
                           " bytes)");
      }
      present.insert(content);
    }
  }
  if (survivors) {
    for (const auto& [label, content] : h.mustSurvive) {
      if (present.count(content) == 0) problems.push_back("lost: " + label);
    }
  }
  return problems;
}

std::vector<std::string> SameTreeProblems(const Tree& l, const Tree& r) {
  std::vector<std::string> problems;
  for (const auto& [rel, content] : l) {
    auto it = r.find(rel);
    if (it == r.end()) problems.push_back("only on the left: " + rel);
    else if (it->second != content) problems.push_back("different on the two sides: " + rel);
  }
  for (const auto& [rel, content] : r) {
    if (l.count(rel) == 0) problems.push_back("only on the right: " + rel);
  }
  // Keeps the report readable: of 25 differences, ten are listed and the last line says 15 more.
  if (problems.size() > 10) {
    const size_t more = problems.size() - 10;
    problems.resize(10);
    problems.push_back("... and " + std::to_string(more) + " more differences");
  }
  return problems;
}

}  // namespace

std::vector<std::string> CheckVersions(const std::string& left, const std::string& right, const History& h,
                                       bool survivors) {
  return VersionProblems(left, ReadTree(left), right, ReadTree(right), h, survivors);
}

std::vector<std::string> CheckSameTrees(const std::string& left, const std::string& right) {
  return SameTreeProblems(ReadTree(left), ReadTree(right));
}

// Temporary names are counted, not reported, and the count goes to temps unless that is null.
// Other names with a leading dot are problems, as is a bookkeeping name that is not a regular
// file.
std::vector<std::string> CheckLeftovers(const std::string& left, const std::string& right, size_t* temps) {
  std::vector<std::string> problems;
  size_t found = 0;
  for (const std::string* root : {&left, &right}) {
    WalkAll(*root, "", [&](const std::string& rel, const struct stat& st) {
      const size_t slash = rel.rfind('/');
      const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      // This test comes first so that a link or a device is reported even under a temporary name.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        problems.push_back("neither file nor directory: " + *root + "/" + rel);
      } else if (platform::IsTempName(name) && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        ++found;
      } else if (name[0] == '.' || (IsBookkeeping(name) && !S_ISREG(st.st_mode))) {
        problems.push_back("left behind: " + *root + "/" + rel);
      }
    });
  }
  if (temps != nullptr) *temps = found;
  return problems;
}

// Maps each relative path to its mode, DOS attribute and content or link target, so that two
// states of a tree can be compared with ==. Modification times are not part of it.
std::map<std::string, std::string> Fingerprint(const std::string& root, bool skipTemps) {
  std::map<std::string, std::string> out;
  // A std::function is used because the lambda has to call itself by name.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                          const std::string& rel) {
    // Read by hand: the platform's listing hides links.
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    for (const std::string& n : names) {
      // Skipping a temporary directory also leaves out everything beneath it.
      if (skipTemps && platform::IsTempName(n)) continue;
      const std::string path = dir + "/" + n;
      const std::string key = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      char attr[64] = {};
      // Reads the attribute of a link itself, not of its target. One byte is held back so that the
      // zeroed buffer stays terminated; a missing attribute and a failed read both become "-".
      ssize_t got = lgetxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr - 1);
      std::string meta = std::to_string(st.st_mode) + " dos=" + (got > 0 ? std::string(attr) : "-");
      if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
        out[key] = meta + " link " + std::string(target, len > 0 ? size_t(len) : 0);
      } else if (S_ISDIR(st.st_mode)) {
        out[key] = meta + " dir";
        walk(path, key);
      } else {
        out[key] = meta + " " + ReadFile(path);
      }
    }
  };
  walk(root, "");
  return out;
}

void CopyTree(const std::string& from, const std::string& to) {
  // The target has to go first: cp would put the copy inside an existing directory instead of
  // replacing it.
  if (!RemoveTree(to)) throw std::runtime_error("cannot remove " + to);
  const size_t slash = to.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(to.substr(0, slash));
  const std::string command = "cp -a '" + from + "' '" + to + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// With a delay of zero or less this is an ordinary run to the end. Otherwise the delay counts from
// the return of posix_spawn, and a child that finishes earlier still yields its own exit code; one
// that is killed gives 128 + 9 = 137.
RunResult RunMirrovelKilledAfter(const std::string& home, const std::vector<std::string>& env,
                                 int64_t killAfterMicros) {
  if (killAfterMicros <= 0) return RunMirrovel(home, {}, env);
  RunResult result;
  char errTemplate[] = "/tmp/mvkill.XXXXXX";
  const int errFd = mkstemp(errTemplate);
  std::vector<std::string> envStrings = MirrovelEnvironment(home, env);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must stay unchanged until the child has been
  // spawned.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = MIRROVEL_EXE;
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
    struct timespec delay {};
    delay.tv_sec = static_cast<time_t>(killAfterMicros / 1000000);
    // 2500000 microseconds become 2 seconds and 500000000 nanoseconds, which keeps tv_nsec below
    // the one second that nanosleep accepts.
    delay.tv_nsec = static_cast<long>(killAfterMicros % 1000000) * 1000;
    // An interrupted sleep stores the rest in delay, so the loop goes on with what remains and
    // does not start over.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
    kill(pid, SIGKILL);  // a process that ended already is a zombie until waited for
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(errFd);
  // The child wrote through its own descriptor, so the file is read by name, and only after the
  // wait, when the output is complete.
  result.stderrText = ReadFile(errTemplate);
  unlink(errTemplate);
  return result;
}

// Searching from the end finds the last report: "mirrovel: 1234 platform operations" gives 1234,
// as strtoull stops at the space. A missing report gives 0, just as a count of zero does.
uint64_t OperationCount(const std::string& stderrText) {
  const std::string marker = "mirrovel: ";
  const std::string tail = " platform operations";
  const size_t end = stderrText.rfind(tail);
  if (end == std::string::npos) return 0;
  const size_t start = stderrText.rfind(marker, end);
  if (start == std::string::npos) return 0;
  return std::strtoull(stderrText.c_str() + start + marker.size(), nullptr, 10);
}

// Runs the program once to repair the cut state and checks the result in full. With thirdRun it
// runs once more, to show that nothing was left to do.
std::vector<std::string> CheckRecovery(const std::string& left, const std::string& right, const std::string& home,
                                       const History& h, bool thirdRun) {
  std::vector<std::string> problems;
  const RunResult clean = RunMirrovel(home);
  const std::string log = home + "/MIRROVEL.LOG";
  if (clean.exitCode != 0) problems.push_back("the run after the cut ended with " + std::to_string(clean.exitCode));
  if (clean.stderrText.find("Invalid entry") != std::string::npos ||
      CountContaining(ReadLines(log), "Invalid entry") > 0) {
    problems.push_back("a state file did not parse: " + clean.stderrText);
  }
  // Both trees are read once and shared by the two checks, so they judge the same state.
  const Tree l = ReadTree(left), r = ReadTree(right);
  for (std::string& p : VersionProblems(left, l, right, r, h, true)) problems.push_back(std::move(p));
  for (std::string& p : SameTreeProblems(l, r)) problems.push_back(std::move(p));
  for (std::string& p : CheckLeftovers(left, right, nullptr)) problems.push_back(std::move(p));
  if (!thirdRun) return problems;
  // The size must be taken between the two runs. A quiet run leaves it unchanged, and a log that
  // is absent both times compares as -1 with -1.
  const off_t before = FileSize(log);
  const RunResult third = RunMirrovel(home);
  if (third.exitCode != 0) problems.push_back("the third run ended with " + std::to_string(third.exitCode));
  if (FileSize(log) != before) {
    std::string text = ReadFile(log);
    // Shows only what the third run added: with 500 bytes before and 620 now, the last 120. A log
    // that shrank is shown from its start.
    if (before > 0 && static_cast<size_t>(before) <= text.size()) text = text.substr(static_cast<size_t>(before));
    problems.push_back("the third run was not quiet: " + text.substr(0, 600));
  }
  return problems;
}

// Calls work once for each index below count, from several threads at once, so work must not share
// unguarded state. The problems come back in index order, whichever thread finished first.
std::vector<std::string> RunSpread(size_t count, unsigned threads,
                                   const std::function<std::vector<std::string>(size_t)>& work) {
  // The vector has its full size before the threads start and each index is claimed by one worker,
  // so the slots need no lock.
  std::vector<std::vector<std::string>> results(count);
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    for (size_t i = next++; i < count; i = next++) {
      try {
        results[i] = work(i);
      } catch (const std::exception& e) {
        results[i] = {std::string("exception: ") + e.what()};
      }
    }
  };
  std::vector<std::thread> pool;
  // A thread count of 0 still gets one worker, or no work would be done and the empty list would
  // look like success.
  for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  std::vector<std::string> all;
  for (size_t i = 0; i < count; ++i) {
    for (std::string& p : results[i]) all.push_back(std::move(p));
  }
  return all;
}

bool LongTests() {
  const char* v = std::getenv("MIRROVEL_LONG_TESTS");
  // Only the exact value "1" switches them on; an unset variable, "true" or "01" does not.
  return v != nullptr && std::string(v) == "1";
}

}  // namespace safety
