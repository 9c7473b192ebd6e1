/*
 * Turns decisions about one entry into lines of the two state files, and runs the snapshot reader
 * with its repairs applied. Each side's file keeps its lines in a section named by the other
 * side's id, so the left and right functions pair one side's path with the opposite id. Recording
 * builds a line from the entry's data, while restoring puts back the text held in the EntryRecord.
 * ReadSnapshot passes the reader a SnapshotRepair, whose calls change the disk and state file
 * during the read.
 */
#include "engine/records.h"

#include "platform/fs.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {

namespace {
void Restore(const std::string& section, const EntryRecord& e, const std::string& directory) {
  const std::string path = StateFilePath(directory);
  if (e.hasRecord) {
    // The recorded text goes back verbatim; e.data may already describe a newer version of the
    // entry.
    platform::WritePrivateProfileString(section, e.data.cFileName, e.recordedLine, path, platform::KeyMatch::Exact);
  } else {
    platform::DeleteProfileKey(section, e.data.cFileName, path, platform::KeyMatch::Exact);
  }
}
}  // namespace

void RecordLeft(SyncContext& ctx, const platform::FindData& e, int deleted) {
  WriteStateEntry(ctx, ctx.level.rightId, e, deleted, ctx.level.leftPath);
}

void RecordRight(SyncContext& ctx, const platform::FindData& e, int deleted) {
  WriteStateEntry(ctx, ctx.level.leftId, e, deleted, ctx.level.rightPath);
}

void RestoreLeft(SyncContext& ctx, const EntryRecord& e) { Restore(ctx.level.rightId, e, ctx.level.leftPath); }

void RestoreRight(SyncContext& ctx, const EntryRecord& e) { Restore(ctx.level.leftId, e, ctx.level.rightPath); }

void RecordOn(SyncContext& ctx, Side side, const platform::FindData& e, int deleted) {
  if (side == Side::Left) {
    RecordLeft(ctx, e, deleted);
  } else {
    RecordRight(ctx, e, deleted);
  }
}

void RestoreOn(SyncContext& ctx, Side side, const EntryRecord& e) {
  if (side == Side::Left) {
    RestoreLeft(ctx, e);
  } else {
    RestoreRight(ctx, e);
  }
}

namespace {
// Carries out a snapshot's findings in the directory and its state file.
class SnapshotRepair : public SnapshotActions {
 public:
  SnapshotRepair(SyncContext& ctx, const std::string& directory, const std::string& partnerId)
      : ctx_(ctx), directory_(directory), partnerId_(partnerId), statePath_(StateFilePath(directory)) {}
  void RemoveLeftover(const std::string& path, bool directory) override {
    if (directory)
      RemoveAbandonedTree(ctx_.progress, path);
    else
      platform::DeleteFile(path);
  }
  void ForgetExpired(const std::string& name) override {
    platform::DeleteProfileKey(partnerId_, name, statePath_, platform::KeyMatch::Exact);
  }
  void Record(const platform::FindData& entry, int deleted) override {
    WriteStateEntry(ctx_, partnerId_, entry, deleted, directory_);
  }

 private:
  SyncContext& ctx_;
  // References, not copies: the caller's strings must outlive this object, which ReadSnapshot
  // keeps only for its own call.
  const std::string& directory_;
  const std::string& partnerId_;
  const std::string statePath_;
};
}  // namespace

SnapshotResult ReadSnapshot(SyncContext& ctx, const std::string& directory, EntryList& list,
                            const std::string& partnerId, int64_t suspectFrom) {
  SnapshotRepair repair(ctx, directory, partnerId);
  SnapshotFinding finding;
  // The longer argument list selects the snapshot reader's overload, so this is no recursion.
  const SnapshotResult result =
      ReadSnapshot(ctx.options, ctx.progress, repair, directory, list, partnerId, suspectFrom, finding);
  // The side is found by comparing path text: whatever differs from leftPath counts as right.
  const DirectoryBox box = directory == ctx.level.leftPath ? ctx.level.leftBox : ctx.level.rightBox;
  // Added before the result is examined, so a failed read also contributes what it counted.
  ctx.report.counts.filesRecordedOn[static_cast<int>(box)] += finding.recordedFiles;
  if (result == SnapshotResult::Unreadable) {
    LogEvent(ctx, FormatMessage("Directory %s could not be read.", directory.c_str()), finding.listingError);
  } else if (result == SnapshotResult::InvalidLine) {
    LogEvent(ctx, finding.invalidLine);
    ctx.progress.Ask({finding.invalidLine, "Mirrovel Problem"});
    // The run is cancelled whatever Ask returns, and the caller still receives InvalidLine.
    ctx.progress.Cancel();
  }
  return result;
}

}  // namespace mirrovel
