// A copy interrupted between its first and its last step, run in process so
// that a hook on the file-system layer stops it at an exact point:
//  - someone saves the target after the last block is written and before
//    the copy is renamed over it: the copy gives way, nothing is recorded,
//    and the next run sees both versions.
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
#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/profile.h"
#include "run/counters.h"
#include "run/mirrovel_main.h"
#include "run/run_state.h"
#include "support/fixture.h"

using namespace synctest;
using namespace testsupport;

namespace {

const int64_t kT1 = kT0 + 7 * 60;
const int64_t kT2 = kT0 + 11 * 60;

class CopyInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::faults::Reset();
    left = base / "left";
    right = base / "right";
    MakeDirs(left);
    MakeDirs(right);
  }
  void TearDown() override {
    platform::faults::Reset();
    platform::ClearTrustedRoots();
    platform::ResetProfileCache();
    mirrovel::ResetProcessState();
  }

  // One pair run as the job loop runs it, with the run report kept; the
  // pair job's result.
  int Run() {
    mirrovel::ResetProcessState();
    mirrovel::runState.settings.report = 1;
    const int result = mirrovel::RunPairJob(left, right, true, 0);
    platform::ResetProfileCache();
    return result;
  }
  std::vector<std::string> Report() const { return mirrovel::runReport.lines; }
  bool Reported(const std::string& text) const {
    for (const std::string& line : mirrovel::runReport.lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir base;
  std::string left, right;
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

// ---------------------------------------------------------------------------
// A save to the target while its copy runs.

struct Edit {
  std::string target;  // the copy's target
  std::function<void(const std::string& target)> edit;
  bool fired = false;
};

// At the copy's rename, after its last block and its times: the last moment
// anyone else can change the target before the copy takes the name.
void EditAtRename(platform::faults::Op op, const std::string& path, void* context) {
  auto* e = static_cast<Edit*>(context);
  if (e->fired || op != platform::faults::Op::Rename || (path != e->target && !IsCopyOf(path, e->target))) return;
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
    platform::faults::SetHook(EditAtRename, &e);
    ASSERT_EQ(Run(), 1);
    platform::faults::Reset();
    ASSERT_TRUE(e.fired);

    EXPECT_EQ(ReadFile(e.target), c.expected);
    EXPECT_EQ(ReadFile(left + "/" + c.file), fromLeft);
    EXPECT_TRUE(Reported("Did not overwrite file " + e.target + " (changed during the run)."));
    EXPECT_FALSE(Reported("Copied " + left + "/" + c.file));
    EXPECT_EQ(mirrovel::runCounters.failures, 0u) << "a refusal, not a failure";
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
  platform::faults::SetHook(EditAtRename, &e);
  ASSERT_EQ(Run(), 1);
  platform::faults::Reset();
  ASSERT_TRUE(e.fired);
  EXPECT_EQ(ReadFile(right + "/f.txt"), "new f from the left");
  EXPECT_TRUE(Reported("Copied " + left + "/f.txt to " + right + "/f.txt."));
}

}  // namespace
