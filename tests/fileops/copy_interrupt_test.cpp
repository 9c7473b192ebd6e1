// A copy interrupted between its first and its last step, run in process so
// that a hook on the file-system layer stops it at an exact point:
//  - someone saves the target after the last block is written and before
//    the copy is renamed over it: the copy gives way, nothing is recorded,
//    and the next run sees both versions;
//  - the user aborts while a file of several blocks is copied: the copy is
//    abandoned within a block, its temporary file goes, the target stays
//    as it was, nothing is recorded, and the next run makes the copy; an
//    abort before a conflict's first step leaves the conflict unbegun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/pair_job.h"
#include "engine/sync_pair.h"
#include "log/log.h"
#include "testing/faults.h"
#include "platform/fs.h"
#include "run/mirrovel_main.h"
#include "store/profile.h"
#include "support/fixture.h"
#include "support/in_process.h"
#include "ui/status_dialog.h"

using namespace synctest;
using namespace testsupport;

namespace {

const int64_t kT1 = kT0 + 7 * 60;
const int64_t kT2 = kT0 + 11 * 60;

class CopyInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_fs::faults::Reset();
    left = base / "left";
    right = base / "right";
    MakeDirs(left);
    MakeDirs(right);
  }
  void TearDown() override {
    testing_fs::faults::Reset();
    platform::ClearTrustedRoots();
    platform::ResetProfileCache();
    mirrovel::ResetProcessState();
  }

  // One pair run as the job loop runs it, with the run report kept; the
  // pair job's result (0 after an abort).
  int Run() {
    report = mirrovel::RunReport{};
    report.report = 1;
    mirrovel::StatusProgress progress(status);
    return testsupport::RunPairInProcess(left, right, progress, report);
  }
  std::vector<std::string> Report() const { return report.lines; }
  bool Reported(const std::string& text) const {
    for (const std::string& line : report.lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir base;
  std::string left, right;
  mirrovel::RunReport report;
  mirrovel::StatusDialog status;  // no window: the runs' abort flag
};

// True when `path` is the name a copy to `target` writes its bytes under.
bool IsCopyOf(const std::string& path, const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string prefix = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".mvtmp-";
  return path.rfind(prefix, 0) == 0 && platform::IsTempName(path);
}

// The contents of the files of `side` whose names begin with `stem`.
std::multiset<std::string> Versions(const std::string& side, const std::string& stem) {
  std::multiset<std::string> out;
  for (const auto& [name, content] : ReadTree(side))
    if (name.rfind(stem, 0) == 0) out.insert(content);
  return out;
}

// Several blocks of 64 KiB, each one told apart.
std::string Blocks(size_t n, char seed) {
  std::string s(n * 65535 + 1000, seed);
  for (size_t i = 0; i < s.size(); i += 4093) s[i] = static_cast<char>('a' + (i / 4093) % 26);
  return s;
}

// ---------------------------------------------------------------------------
// A save to the target while its copy runs.

struct Edit {
  std::string target;  // the copy's target
  std::function<void(const std::string& target)> edit;
  bool fired = false;
};

// At the copy's rename, after its last block and its times: the last moment
// anyone else can change the target before the copy takes the name.
void EditAtRename(testing_fs::faults::Op op, const std::string& path, void* context) {
  auto* e = static_cast<Edit*>(context);
  if (e->fired || op != testing_fs::faults::Op::Rename || (path != e->target && !IsCopyOf(path, e->target))) return;
  e->fired = true;
  e->edit(e->target);
}

// Writes `content` over the file in place, and gives it back the
// modification time it had to the nanosecond.
void RewriteKeepingTime(const std::string& path, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Saves as editors do: a new file renamed over the old one.
void SaveByRename(const std::string& path, const std::string& content, int64_t mtime) {
  const std::string side = path.substr(0, path.rfind('/')) + "/.editor-save";
  WriteFile(side, content);
  SetMtime(side, mtime);
  ASSERT_EQ(rename(side.c_str(), path.c_str()), 0);
}

struct EditCase {
  const char* name;
  const char* file;  // on both sides
  bool targetExists;
  std::function<void(const std::string& target)> edit;
  std::string expected;  // at the target after the run
  // The change shows in size or time, so the next run sees both versions
  // (an edit that keeps both is seen by no run: only the copy's own last
  // look can tell it).
  bool nextRunKeepsBoth;
};

TEST_F(CopyInterrupt, EditSavedToTheTargetDuringItsCopyIsNeverOverwritten) {
  const EditCase cases[] = {
      {"saved in place", "f.txt", true,
       [](const std::string& t) {
         WriteFile(t, "saved meanwhile on the right");
         SetMtime(t, kT2);
       },
       "saved meanwhile on the right", true},
      {"saved by a rename", "f.txt", true, [](const std::string& t) { SaveByRename(t, "saved by an editor", kT2); },
       "saved by an editor", true},
      {"same size and time, written in place", "f.txt", true,
       [](const std::string& t) { RewriteKeepingTime(t, "OLD F"); }, "OLD F", false},
      {"same size and time, another file", "f.txt", true,
       [](const std::string& t) { SaveByRename(t, "OLD F", kT0); }, "OLD F", false},
      {"made read-only", "f.txt", true, [](const std::string& t) { ASSERT_EQ(chmod(t.c_str(), 0444), 0); }, "old f",
       false},
      {"a free name taken", "new.txt", false, [](const std::string& t) { WriteFile(t, "written meanwhile"); },
       "written meanwhile", true},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(left);
    RemoveTree(right);
    MakeDirs(left);
    MakeDirs(right);
    Put(left, "keep.txt", "kept");
    if (c.targetExists) Put(left, c.file, "old f");
    ASSERT_EQ(Run(), 1);
    ASSERT_EQ(Exists(right + "/" + c.file), c.targetExists);
    const std::string fromLeft = "new f from the left";
    Put(left, c.file, fromLeft, kT1);

    Edit e;
    e.target = right + "/" + c.file;
    e.edit = c.edit;
    testing_fs::faults::SetHook(EditAtRename, &e);
    ASSERT_EQ(Run(), 1);
    testing_fs::faults::Reset();
    ASSERT_TRUE(e.fired);

    EXPECT_EQ(ReadFile(e.target), c.expected);
    EXPECT_EQ(ReadFile(left + "/" + c.file), fromLeft);
    EXPECT_TRUE(Reported("Did not overwrite file " + e.target + " (changed during the run)."));
    EXPECT_FALSE(Reported("Copied " + left + "/" + c.file));
    EXPECT_EQ(report.counts.failures, 0u) << "a refusal, not a failure";
    EXPECT_TRUE(TempFilesUnder(right).empty());
    chmod(e.target.c_str(), 0644);

    if (!c.nextRunKeepsBoth) continue;
    // Nothing was agreed: the next run meets two versions and keeps both.
    ASSERT_EQ(Run(), 1);
    const std::string stem = std::string(c.file).substr(0, std::string(c.file).find('.'));
    for (const std::string& side : {left, right})
      EXPECT_EQ(Versions(side, stem), (std::multiset<std::string>{fromLeft, c.expected})) << side;
  }
}

// Without a save meanwhile the copy replaces its target as before.
TEST_F(CopyInterrupt, TargetUnchangedUntilTheRenameIsReplaced) {
  Put(left, "f.txt", "old f");
  ASSERT_EQ(Run(), 1);
  Put(left, "f.txt", "new f from the left", kT1);
  // Read at the rename, as the edits above are made: reading changes
  // nothing the copy looks at.
  Edit e;
  e.target = right + "/f.txt";
  e.edit = [](const std::string& t) { EXPECT_EQ(ReadFile(t), "old f"); };
  testing_fs::faults::SetHook(EditAtRename, &e);
  ASSERT_EQ(Run(), 1);
  testing_fs::faults::Reset();
  ASSERT_TRUE(e.fired);
  EXPECT_EQ(ReadFile(right + "/f.txt"), "new f from the left");
  EXPECT_TRUE(Reported("Copied " + left + "/f.txt to " + right + "/f.txt."));
}

// ---------------------------------------------------------------------------
// An abort while a file of several blocks is copied.

struct AbortAt {
  std::string target;  // the copy's target
  int atWrite = 3;     // the abort comes after this block is written
  int writes = 0;
  mirrovel::StatusDialog* status = nullptr;  // whose Abort it is
};

void AbortDuringCopy(testing_fs::faults::Op op, const std::string& path, void* context) {
  auto* a = static_cast<AbortAt*>(context);
  if (op != testing_fs::faults::Op::Write || !IsCopyOf(path, a->target)) return;
  // What the Abort button's Yes and a signal both come to.
  if (++a->writes == a->atWrite) a->status->ConfirmAbort();
}

struct AbortCase {
  const char* name;
  std::function<void(const std::string& left, const std::string& right)> seed;    // then synchronised
  std::function<void(const std::string& left, const std::string& right)> change;  // then the aborted run
  const char* target;                                                             // below right, or "L:..." below left
  Tree leftAfter, rightAfter;  // right after the aborted run
  Tree complete;               // both sides after the next run
};

const std::string kBig = Blocks(8, 'm');
const std::string kBig2 = Blocks(6, 'n');

TEST_F(CopyInterrupt, AbortAbandonsTheCopyUnderWayAndTheNextRunMakesIt) {
  const AbortCase cases[] = {
      {"over an existing file",
       [](const std::string& l, const std::string&) {
         Put(l, "a.txt", "a");
         Put(l, "m.bin", "small");
       },
       [](const std::string& l, const std::string&) { Put(l, "m.bin", kBig, kT1); }, "m.bin",
       {{"a.txt", "a"}, {"m.bin", kBig}}, {{"a.txt", "a"}, {"m.bin", "small"}}, {{"a.txt", "a"}, {"m.bin", kBig}}},
      {"a new file",
       [](const std::string& l, const std::string&) { Put(l, "a.txt", "a"); },
       [](const std::string& l, const std::string&) { Put(l, "m.bin", kBig, kT1); }, "m.bin",
       {{"a.txt", "a"}, {"m.bin", kBig}}, {{"a.txt", "a"}}, {{"a.txt", "a"}, {"m.bin", kBig}}},
      // The directory is filled under a hidden name and takes its own at
      // the end, with what was copied whole: no torn file under the name.
      {"inside a new directory",
       [](const std::string& l, const std::string&) { Put(l, "a.txt", "a"); },
       [](const std::string& l, const std::string&) {
         Put(l, "fresh/a.txt", "fa");
         Put(l, "fresh/m.bin", kBig, kT1);
       },
       "fresh/m.bin", {{"a.txt", "a"}, {"fresh", "<dir>"}, {"fresh/a.txt", "fa"}, {"fresh/m.bin", kBig}},
       {{"a.txt", "a"}, {"fresh", "<dir>"}, {"fresh/a.txt", "fa"}},
       {{"a.txt", "a"}, {"fresh", "<dir>"}, {"fresh/a.txt", "fa"}, {"fresh/m.bin", kBig}}},
      // Both sides changed c.bin; the left one wins (later). The loser is
      // renamed first and stays so; the winner's copy is abandoned.
      {"a conflict's winner",
       [](const std::string& l, const std::string&) { Put(l, "c.bin", "base"); },
       [](const std::string& l, const std::string& r) {
         Put(l, "c.bin", kBig, kT2);
         Put(r, "c.bin", "right's version", kT1);
       },
       "c.bin", {{"c.bin", kBig}}, {{"c~1.bin", "right's version"}},
       {{"c.bin", kBig}, {"c~1.bin", "right's version"}}},
      // The winner is small and copied; the loser's copy to the winner's
      // side is abandoned.
      {"a conflict's loser",
       [](const std::string& l, const std::string&) { Put(l, "c.bin", "base"); },
       [](const std::string& l, const std::string& r) {
         Put(l, "c.bin", "left wins", kT2);
         Put(r, "c.bin", kBig2, kT1);
       },
       "L:c~1.bin", {{"c.bin", "left wins"}}, {{"c.bin", "left wins"}, {"c~1.bin", kBig2}},
       {{"c.bin", "left wins"}, {"c~1.bin", kBig2}}},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(left);
    RemoveTree(right);
    MakeDirs(left);
    MakeDirs(right);
    c.seed(left, right);
    ASSERT_EQ(Run(), 1);
    c.change(left, right);
    const std::string targetRel = c.target;
    const bool onLeft = targetRel.rfind("L:", 0) == 0;
    const std::string rel = onLeft ? targetRel.substr(2) : targetRel;
    const std::string target = (onLeft ? left : right) + "/" + rel;
    // A target that stays where it is must stay as it was.
    struct stat before {};
    const bool stays = stat(target.c_str(), &before) == 0 && (onLeft ? c.leftAfter : c.rightAfter).count(rel) == 1;

    AbortAt a;
    a.target = target;
    a.status = &status;
    testing_fs::faults::SetHook(AbortDuringCopy, &a);
    EXPECT_EQ(Run(), 0) << "the run stops";
    testing_fs::faults::Reset();
    EXPECT_EQ(a.writes, a.atWrite) << "the copy went on after the abort";

    EXPECT_TRUE(ReadTree(left) == c.leftAfter) << Describe(ReadTree(left));
    EXPECT_TRUE(ReadTree(right) == c.rightAfter) << Describe(ReadTree(right));
    if (stays) {
      EXPECT_EQ(GetMtime(target), before.st_mtim.tv_sec) << "the target was touched";
    }
    EXPECT_TRUE(TempFilesUnder(left).empty());
    EXPECT_TRUE(TempFilesUnder(right).empty());
    EXPECT_EQ(report.counts.failures, 0u) << "an abandoned copy is no failure";
    EXPECT_TRUE(Reported(" (the run was aborted)."));

    // Nothing of the abandoned copy was recorded: the next run makes it
    // and completes what was begun.
    ASSERT_EQ(Run(), 1);
    EXPECT_TRUE(ReadTree(left) == c.complete) << Describe(ReadTree(left));
    EXPECT_TRUE(ReadTree(right) == c.complete) << Describe(ReadTree(right));
    ASSERT_EQ(Run(), 1);
    for (const std::string& line : Report())
      EXPECT_EQ(line.find("Copied"), std::string::npos) << "not quiet: " << line;
    EXPECT_TRUE(ReadTree(left) == c.complete);
  }
}

}  // namespace

namespace {

struct AbortAtOpen {
  std::string path;
  bool fired = false;
  mirrovel::StatusDialog* status = nullptr;
};

void AbortWhenOpened(testing_fs::faults::Op op, const std::string& path, void* context) {
  auto* a = static_cast<AbortAtOpen*>(context);
  if (a->fired || op != testing_fs::faults::Op::Open || path != a->path) return;
  a->fired = true;
  a->status->ConfirmAbort();
}

// The same name new on both sides with different contents of one size: the
// contents are compared before the conflict is settled. An abort during
// that comparison leaves the conflict unbegun (no loser renamed), and the
// next run settles it.
TEST_F(CopyInterrupt, AbortBeforeAConflictBeginsLeavesItForTheNextRun) {
  Put(left, "a.txt", "a");
  ASSERT_EQ(Run(), 1);
  Put(left, "c.bin", "left's c", kT2);
  Put(right, "c.bin", "right c!", kT1);

  AbortAtOpen a;
  a.path = left + "/c.bin";
  a.status = &status;
  testing_fs::faults::SetHook(AbortWhenOpened, &a);
  EXPECT_EQ(Run(), 0);
  testing_fs::faults::Reset();
  ASSERT_TRUE(a.fired) << "the contents were not compared";
  EXPECT_TRUE(ReadTree(left) == (Tree{{"a.txt", "a"}, {"c.bin", "left's c"}})) << Describe(ReadTree(left));
  EXPECT_TRUE(ReadTree(right) == (Tree{{"a.txt", "a"}, {"c.bin", "right c!"}})) << Describe(ReadTree(right));

  ASSERT_EQ(Run(), 1);
  const Tree complete = {{"a.txt", "a"}, {"c.bin", "left's c"}, {"c~1.bin", "right c!"}};
  EXPECT_TRUE(ReadTree(left) == complete) << Describe(ReadTree(left));
  EXPECT_TRUE(ReadTree(right) == complete) << Describe(ReadTree(right));
}

}  // namespace
