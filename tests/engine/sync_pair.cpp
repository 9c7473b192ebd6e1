/*
 * Launches the real program and turns what it leaves behind into text that tests can compare. Run
 * takes its lines from the log on disk and RunDry from the printed output; both replace the roots
 * by short tags, so a plan and a run can be matched line by line. The member seen_ counts the log
 * lines already read, so a run reports only what was added since the one before. The Expect
 * methods build on these, report mismatches through gtest and also return false. The free
 * functions seed trees and read back state files, attributes, modes and leftover temporary names.
 */
#include "engine/sync_pair.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace synctest {

using namespace testsupport;

int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  return UtcSeconds(year, month, day, hour, minute, second);
}

// The header's extern declaration gives this const external linkage; without it the constant would
// be private to this file.
const int64_t kT0 = Utc(2020, 6, 15, 12, 0, 0);

void Put(const std::string& root, const std::string& rel, const std::string& content, int64_t mtime) {
  const std::string path = root + "/" + rel;
  // The "/" added above guarantees a match: "sub/b.txt" gives the parent root/sub, "a.txt" gives
  // root itself.
  const size_t slash = path.rfind('/');
  MakeDirs(path.substr(0, slash));
  WriteFile(path, content);
  // Must come after the write, which would otherwise leave the current time on the file.
  SetMtime(path, mtime);
}

void Dir(const std::string& root, const std::string& rel) { MakeDirs(root + "/" + rel); }

void Remove(const std::string& root, const std::string& rel) { RemoveTree(root + "/" + rel); }

Pair::Pair(const std::string& options, const std::string& general) {
  home = tmp / "home";
  left = tmp / "left";
  right = tmp / "right";
  MakeDirs(home);
  WritePairConfig(home, left, right, options, "AlwaysWriteLog=1\n" + general);
}

std::string Pair::Normalize(std::string text) const {
  for (const auto& [root, tag] : {std::pair{left, std::string("L")}, std::pair{right, std::string("R")}}) {
    // The search resumes behind the inserted tag, so replaced text is not scanned again.
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + tag.size())) {
      text.replace(at, root.size(), tag);
    }
  }
  return text;
}

namespace {
// "22-DEC-26; 12:32:11: text" -> "text".
std::string StripStamp(const std::string& line) {
  // In the example the date fills positions 0 to 8 and the time 11 to 18, so the text starts at
  // 21. A line with nothing after its stamp is returned whole.
  if (line.size() > 21 && line[9] == ';' && line[19] == ':' && line[20] == ' ') return line.substr(21);
  return line;
}
// MIRROVEL_TEST_READAHEAD=0 (or 1) in the suite's environment runs every
// pair with read-ahead off (or on), unless a test chose itself: the
// engine's tests run both ways, and must come out the same.
std::vector<std::string> WithReadAheadChoice(std::vector<std::string> env) {
  const char* choice = std::getenv("MIRROVEL_TEST_READAHEAD");
  // Unset and empty both mean no choice.
  if (choice == nullptr || *choice == '\0') return env;
  for (const std::string& e : env)
    if (e.rfind("MIRROVEL_READAHEAD=", 0) == 0) return env;
  env.push_back(std::string("MIRROVEL_READAHEAD=") + choice);
  return env;
}
}  // namespace

RunResult Pair::Run(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  last = RunMirrovel(home, args.empty() ? defaultArgs : args, WithReadAheadChoice(env));
  const std::vector<std::string> all = ReadLines(home + "/MIRROVEL.LOG");
  lines.clear();
  // With 5 lines seen and 8 now in the log, this takes indexes 5 to 7.
  for (size_t i = seen_; i < all.size(); ++i) lines.push_back(Normalize(StripStamp(all[i])));
  seen_ = all.size();
  return last;
}

RunResult Pair::RunDry(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> all = {"--dry-run"};
  const std::vector<std::string>& more = args.empty() ? defaultArgs : args;
  all.insert(all.end(), more.begin(), more.end());
  // seen_ is left alone here, so anything a dry run did add to the log would turn up in the lines
  // of the next Run.
  last = RunMirrovel(home, all, WithReadAheadChoice(env));
  plan.clear();
  planSummary.clear();
  std::istringstream out(last.stdoutText);
  for (std::string line; std::getline(out, line);) plan.push_back(Normalize(line));
  // Only the last line can be the summary. Taking it off leaves a plan that can be compared
  // directly with `lines`; without one, planSummary stays empty and ExpectPlanIsTheRun reports
  // that.
  if (!plan.empty() && plan.back().rfind("Dry run: ", 0) == 0) {
    planSummary = plan.back();
    plan.pop_back();
  }
  return last;
}

std::string Pair::Fingerprint() const {
  std::string text;
  for (const std::string& root : {left, right}) {
    for (const auto& [path, what] : DiskImage(root)) text += path + ": " + what + "\n";
  }
  return text + "log:\n" + (Exists(home + "/MIRROVEL.LOG") ? ReadFile(home + "/MIRROVEL.LOG") : "<none>");
}

bool Pair::ExpectPlanIsTheRun(const std::string& context, const std::vector<std::string>& args) {
  // Has to be taken before the dry run. The real run comes last because it may alter the trees,
  // and it takes place even when an earlier check failed.
  const std::string before = Fingerprint();
  const RunResult dry = RunDry(args);
  const std::vector<std::string> planned = plan;
  bool ok = true;
  if (Fingerprint() != before) {
    ADD_FAILURE() << context << ": the dry run changed something on disk\nbefore:\n"
                  << before << "after:\n" << Fingerprint();
    ok = false;
  }
  if (planSummary.empty()) {
    ADD_FAILURE() << context << ": the dry run printed no summary:\n" << dry.stdoutText << dry.stderrText;
    ok = false;
  }
  const RunResult real = Run({}, args);
  // The codes need only agree, not be zero, so a pair that is meant to fail can be checked too.
  if (real.exitCode != dry.exitCode) {
    ADD_FAILURE() << context << ": the dry run ended with " << dry.exitCode << ", the run with " << real.exitCode
                  << "\n" << real.stderrText;
    ok = false;
  }
  if (lines != planned) {
    std::string a, b;
    for (const std::string& l : planned) a += "  " + l + "\n";
    for (const std::string& l : lines) b += "  " + l + "\n";
    ADD_FAILURE() << context << ": the plan is not the run\nplanned:\n" << a << "done:\n" << b;
    ok = false;
  }
  return ok;
}

std::vector<std::string> Pair::ActionLines() const {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // Matched at the start of the line only, so a message such as "Directory ... could not be
    // created." is not an action.
    for (const char* word : {"Copied ", "Deleted file", "Renamed file", "Removed directory", "Created directory"}) {
      if (l.rfind(word, 0) == 0) {
        out.push_back(l);
        break;
      }
    }
  }
  return out;
}

// Each side is compared with its own earlier snapshot. The run gets no extra environment and
// overwrites `last` and `lines`, so look at the previous run's results first.
bool Pair::ExpectQuietRun(const std::string& context) {
  const Tree beforeLeft = LeftTree();
  const Tree beforeRight = RightTree();
  const RunResult r = Run();
  bool ok = true;
  if (r.exitCode != 0) {
    ADD_FAILURE() << context << ": the quiet run ended with " << r.exitCode << "\n" << r.stderrText;
    ok = false;
  }
  const std::vector<std::string> actions = ActionLines();
  if (!actions.empty()) {
    std::string text;
    for (const std::string& a : actions) text += "  " + a + "\n";
    ADD_FAILURE() << context << ": the next run was not quiet:\n" << text;
    ok = false;
  }
  if (LeftTree() != beforeLeft || RightTree() != beforeRight) {
    ADD_FAILURE() << context << ": the next run changed the trees";
    ok = false;
  }
  return ok;
}

std::vector<std::string> Pair::ActivityLog(const std::string& dir) const {
  std::vector<std::string> out;
  for (const std::string& l : ReadLines(dir + "/!MIRROVE.LOG")) out.push_back(Normalize(StripStamp(l)));
  return out;
}

// The pointer leads into `sections` and is valid only while that vector is unchanged. The first
// section of that name wins; null means none.
const std::vector<std::pair<std::string, std::string>>* StateFile::Section(const std::string& name) const {
  for (const auto& s : sections)
    if (s.first == name) return &s.second;
  return nullptr;
}

// A missing section and a missing key both give "<absent>", while a key with nothing after its "="
// gives "".
std::string StateFile::Value(const std::string& section, const std::string& key) const {
  if (const auto* s = Section(section))
    for (const auto& [k, v] : *s)
      if (k == key) return v;
  return "<absent>";
}

std::vector<std::string> StateFile::PartnerSections() const {
  std::vector<std::string> out;
  for (const auto& s : sections)
    if (s.first != "General") out.push_back(s.first);
  return out;
}

StateFile ReadStateFile(const std::string& directory) {
  StateFile f;
  std::ifstream in(directory + "/!MIRROVE.INI", std::ios::binary);
  if (!in) return f;
  f.exists = true;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      f.sections.push_back({line.substr(1, line.size() - 2), {}});
      continue;
    }
    const size_t eq = line.find('=');
    // Lines without "=" and lines ahead of the first section header are skipped. The split is at
    // the first "=", so a value may contain more of them.
    if (eq == std::string::npos || f.sections.empty()) continue;
    f.sections.back().second.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return f;
}

// Removes the key from every section. The "=" is part of the match, so dropping "a.txt" keeps
// "a.txt2=...".
void DropStateKey(const std::string& directory, const std::string& key) {
  const std::string path = directory + "/!MIRROVE.INI";
  std::string out;
  for (const std::string& line : ReadLines(path))
    if (line.rfind(key + "=", 0) != 0) out += line + "\n";
  WriteFile(path, out);
}

std::string DosAttrib(const std::string& path) {
  char buffer[64];
  // Reads a link's own attribute, not its target's. A value over 64 bytes makes the call fail,
  // which gives "" just like a missing attribute.
  const ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", buffer, sizeof buffer);
  if (n <= 0) return "";
  std::string text(buffer, static_cast<size_t>(n));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool SetDosAttrib(const std::string& path, const std::string& hexText) {
  // The extra byte stores the terminating NUL, which DosAttrib strips again, so the text reads
  // back as written.
  return lsetxattr(path.c_str(), "user.DOSATTRIB", hexText.c_str(), hexText.size() + 1, 0) == 0;
}

int Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  // Drops the file type but keeps setuid, setgid and sticky beside the permission bits.
  return static_cast<int>(st.st_mode & 07777);
}

namespace {
void CollectTemps(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  // Closed before descending, so only one directory handle is open at a time, however deep the
  // tree.
  closedir(d);
  for (const std::string& n : names) {
    if (n == "." || n == "..") continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    if (n.find(".mvtmp-") != std::string::npos) out.push_back(r);
    struct stat st;
    // lstat keeps links to directories from being followed, so a link cycle cannot trap the
    // recursion. A matching directory is both listed and searched.
    if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) CollectTemps(root, r, out);
  }
}
}  // namespace

std::vector<std::string> TempFilesUnder(const std::string& root) {
  std::vector<std::string> out;
  CollectTemps(root, "", out);
  return out;
}

std::string Describe(const Tree& tree) {
  std::ostringstream s;
  for (const auto& [k, v] : tree) {
    // Cut to 40 bytes first; newlines then become "|" so that each entry's content stays on one
    // line.
    std::string shown = v.size() > 40 ? v.substr(0, 40) + "..." : v;
    for (char& c : shown)
      if (c == '\n') c = '|';
    s << "  " << k << " -> " << shown << "\n";
  }
  return s.str();
}

}  // namespace synctest
