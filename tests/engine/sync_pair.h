// A synchronised pair of real directory trees driven through the real
// executable, for the engine's end-to-end tests: runs, the global log lines
// each run added (with the two roots written as "L" and "R"), trees, state
// files and file attributes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fixture.h"

namespace synctest {

using Tree = std::map<std::string, std::string>;

// Seconds since 1970 of a UTC calendar time.
int64_t Utc(int year, int month, int day, int hour, int minute, int second);

// 2020-06-15 12:00:00 UTC: the time every seeded file carries unless a test
// says otherwise, so that a change is told by a clearly different time.
extern const int64_t kT0;

// Writes `content` at root/rel (parents made) with the last-write time `mtime`.
void Put(const std::string& root, const std::string& rel, const std::string& content, int64_t mtime = kT0);
// Makes the directory root/rel with its parents.
void Dir(const std::string& root, const std::string& rel);
// Removes root/rel, a file or a whole tree.
void Remove(const std::string& root, const std::string& rel);

class Pair {
 public:
  // A MIRROVEL.INI pairing <tmp>/left with <tmp>/right with `options` and
  // AlwaysWriteLog on (plus `general` lines for [General]).
  explicit Pair(const std::string& options = ", S", const std::string& general = "");

  std::string L(const std::string& rel = "") const { return rel.empty() ? left : left + "/" + rel; }
  std::string R(const std::string& rel = "") const { return rel.empty() ? right : right + "/" + rel; }

  // Runs the program once; `lines` then holds the global log lines this run
  // added, without their stamps, the roots written as "L" and "R".
  // Runs with `args`, or without any the pair's `defaultArgs`.
  testsupport::RunResult Run(const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {});
  // Runs the program with --dry-run (and `args`): `plan` then holds the
  // lines it printed before its summary, roots written as "L" and "R", and
  // `planSummary` the summary. The global log must gain nothing.
  testsupport::RunResult RunDry(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  // Both trees as DiskImage tells them, and MIRROVEL.LOG.
  std::string Fingerprint() const;
  // A dry run, checked to change nothing at all, then the real run: true
  // when the real run's lines are the plan, line for line (failures are
  // reported). Both runs get `args`.
  bool ExpectPlanIsTheRun(const std::string& context = "", const std::vector<std::string>& args = {});
  // The lines of the last run that tell of an action on user data (Copied,
  // Deleted, Renamed, Removed, Created).
  std::vector<std::string> ActionLines() const;
  // Runs once more and checks: exit code 0, no action line, trees unchanged
  // and equal. Returns true when all held (failures are reported).
  bool ExpectQuietRun(const std::string& context = "");

  // Both trees (ReadTree) and the check that they are equal.
  Tree LeftTree() const { return testsupport::ReadTree(left); }
  Tree RightTree() const { return testsupport::ReadTree(right); }

  // The activity log of a directory, without stamps, roots as "L" and "R".
  std::vector<std::string> ActivityLog(const std::string& dir) const;

  // Replaces the two roots in a text by "L" and "R".
  std::string Normalize(std::string text) const;

  testsupport::TempDir tmp;
  std::string home, left, right;
  std::vector<std::string> lines;
  std::vector<std::string> plan;
  std::string planSummary;
  // The options of every run that is given none (dry runs add theirs).
  std::vector<std::string> defaultArgs;
  testsupport::RunResult last;

 private:
  size_t seen_ = 0;
};

// A state file read back: sections in file order, each with its key/value
// lines in file order.
struct StateFile {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
  bool exists = false;
  const std::vector<std::pair<std::string, std::string>>* Section(const std::string& name) const;
  // The value of a key, or "<absent>".
  std::string Value(const std::string& section, const std::string& key) const;
  // The partner sections (all but General).
  std::vector<std::string> PartnerSections() const;
};
StateFile ReadStateFile(const std::string& directory);
// Deletes one key's line from a state file (an expired record, say).
void DropStateKey(const std::string& directory, const std::string& key);

// The DOS attribute text (user.DOSATTRIB) of a path, "" when there is none;
// SetDosAttrib writes it (false when the file system refuses user xattrs).
std::string DosAttrib(const std::string& path);
bool SetDosAttrib(const std::string& path, const std::string& hexText);
// st_mode & 07777, -1 when missing.
int Mode(const std::string& path);
// Names under root (recursively, relative) that a copy's temporary file
// carries.
std::vector<std::string> TempFilesUnder(const std::string& root);

// "name -> content" lines of a tree, for failure messages.
std::string Describe(const Tree& tree);

}  // namespace synctest
