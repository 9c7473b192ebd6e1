#include "run/deletion_plan.h"

#include "engine/pair_job.h"
#include "platform/dry_run_file_system.h"
#include "platform/fs.h"
#include "store/profile.h"

namespace mirrovel {

namespace {

// The run's progress while a plan is made: the user can still abort, and
// sees which directories are read, but the plan's counts and questions are
// its own. A plan that finds it cannot go on stops only itself; the run
// then meets the same and tells it.
class PlanningProgress : public Progress {
 public:
  explicit PlanningProgress(Progress& run) : run_(run) {}
  bool Cancelled() override { return run_.Cancelled() || stopped_; }
  bool CancelRequested() const override { return run_.CancelRequested() || stopped_; }
  void Cancel() override { stopped_ = true; }
  void WorkingOn(const std::string&) override { run_.WorkingOn("Planning the deletions"); }
  void ShowDirectory(DirectoryBox box, const std::string& path) override { run_.ShowDirectory(box, path); }
  void FileCopied(uint32_t) override {}
  void BytesCopied(uint32_t) override {}
  void FileDeleted(uint32_t) override {}
  void DirectoryDone(uint32_t) override {}
  Answer Ask(const Question&) override { return Answer::Cancel; }
  void PairEnded(uint32_t, uint32_t) override {}

 private:
  Progress& run_;
  bool stopped_ = false;
};

}  // namespace

DeletionPlan PlanPairDeletions(const std::string& leftName, const std::string& rightName,
                               const PairOptions& options, uint32_t percent, Progress& progress,
                               const RunReport& report) {
  RunReport plan;
  plan.plan = true;
  plan.quiet = true;
  plan.counts.filesDeleted = report.counts.filesDeleted;
  // The whole loss is weighed, whatever the emptied-side guard would say.
  PairOptions planned = options;
  planned.guard = DeletionGuard::Force;
  PlanningProgress planning(progress);
  // The job enters the pair's directories; the run itself must resolve the
  // pair's names where the earlier pairs left it.
  const std::string currentDirectory = platform::GetFullPathName(".");
  {
    platform::DryRunFileSystem dry(platform::CurrentFileSystem());
    platform::ScopedFileSystem use(dry);
    RunPairJob(leftName, rightName, planned, planning, plan);
  }
  platform::SetCurrentDirectory(currentDirectory);
  // The store cached the state files as the plan left them.
  platform::ResetProfileCache();

  DeletionPlan result;
  result.stopped = progress.CancelRequested();
  for (const DirectoryBox side : {DirectoryBox::Left, DirectoryBox::Right}) {
    const uint32_t deleted = plan.counts.filesDeletedOn[static_cast<int>(side)];
    const uint32_t recorded = plan.counts.filesRecordedOn[static_cast<int>(side)];
    // Without records nothing is carried over: a first run deletes nothing.
    if (recorded == 0 || uint64_t(deleted) * 100 <= uint64_t(percent) * recorded) continue;
    // The larger share of the two is the one told.
    if (result.tooMany && uint64_t(deleted) * result.recorded <= uint64_t(result.deleted) * recorded) continue;
    result.tooMany = true;
    result.side = side;
    result.deleted = deleted;
    result.recorded = recorded;
  }
  return result;
}

}  // namespace mirrovel
