#include "fileops/fileops.h"

#include <cstring>
#include <memory>
#include <new>

#include "log/context.h"
#include "platform/fs.h"
#include "state/snapshot.h"

namespace mirrovel {

namespace {

constexpr size_t kBufferSize = 65551;
constexpr size_t kBlockSize = 65535;

using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_READONLY;
using platform::FILE_ATTRIBUTE_SYSTEM;
using platform::INVALID_FILE_ATTRIBUTES;

// The source as it was when the copy began, to see whether it changed while
// its bytes were read.
bool SameVersion(const platform::FindData& a, const platform::FindData& b) {
  return a.Size() == b.Size() && a.ftLastWriteTime == b.ftLastWriteTime;
}

// Through the door, so that a test can make memory run short.
std::unique_ptr<char[]> AllocateBuffer() { return platform::AllocateCopyBuffer(kBufferSize); }

// The change test of the snapshots, so that a time-zone shift is no change.
bool StillListed(const platform::FindData& now, const platform::FindData& listed) {
  return now.IsDirectory() == listed.IsDirectory() && !FileChanged(now, listed);
}

// `targetAttributes` is what the caller found at the target
// (INVALID_FILE_ATTRIBUTES for nothing), `targetIdentity` which file that
// was (null for nothing).
bool CopyChecked(SyncContext& ctx, const std::string& source, const std::string& target,
                 const platform::FindData& listedSource, uint32_t targetAttributes,
                 const platform::FileIdentity* targetIdentity);
bool DeleteWithAttributes(SyncContext& ctx, const std::string& path, uint32_t attributes);

// Nothing stands at the path (a failed GetEntry's error).
bool NothingThere(const platform::Error& error) {
  return error.code == platform::ErrorCode::NotFound || error.code == platform::ErrorCode::NotADirectory;
}
}  // namespace

bool CopyListedFile(SyncContext& ctx, const std::string& source, const std::string& target,
                    const platform::FindData& listedSource, TargetExpect expect,
                    const platform::FindData* listedTarget) {
  // Nothing is looked up for a target that must be absent: the copy takes
  // the name only if it is still free (see CopyChecked).
  if (expect == TargetExpect::Absent)
    return CopyChecked(ctx, source, target, listedSource, INVALID_FILE_ATTRIBUTES, nullptr);
  platform::FindData now;
  platform::FileIdentity identity;
  const bool present = platform::GetEntry(target, now, &identity);
  uint32_t targetAttributes = INVALID_FILE_ATTRIBUTES;
  if (present || !NothingThere(platform::LastError())) {
    const bool asListed = present && expect == TargetExpect::Listed && listedTarget != nullptr &&
                          StillListed(now, *listedTarget);
    if (!asListed) {
      AddReportLine(ctx, FormatMessage("Did not overwrite file %s (changed during the run).", target.c_str()));
      return false;
    }
    targetAttributes = now.dwFileAttributes;
  }
  return CopyChecked(ctx, source, target, listedSource, targetAttributes, present ? &identity : nullptr);
}

bool DeleteListedFile(SyncContext& ctx, const std::string& path, const platform::FindData& listed) {
  platform::FindData now;
  const bool present = platform::GetEntry(path, now);
  if (present && !StillListed(now, listed)) {
    AddReportLine(ctx, FormatMessage("Did not delete file %s (changed during the run).", path.c_str()));
    return false;
  }
  return DeleteWithAttributes(ctx, path, present ? now.dwFileAttributes : INVALID_FILE_ATTRIBUTES);
}

bool DeleteListedFileIfPresent(SyncContext& ctx, const std::string& path, const platform::FindData& listed) {
  platform::FindData now;
  if (!platform::GetEntry(path, now)) {
    if (NothingThere(platform::LastError())) return true;  // gone already: nothing to delete
    return DeleteWithAttributes(ctx, path, INVALID_FILE_ATTRIBUTES);  // a link or device: reported
  }
  if (now.IsDirectory()) return false;
  if (!StillListed(now, listed)) {
    AddReportLine(ctx, FormatMessage("Did not delete file %s (changed during the run).", path.c_str()));
    return false;
  }
  return DeleteWithAttributes(ctx, path, now.dwFileAttributes);
}

namespace {
// A copy found its target's name taken when it came to give the new file
// that name, which is never replaced. A file is new there since the
// listing; anything else stood there all along without being listed (a
// directory without option S, a link, a device) and stays in the way until
// the user moves it: a clash, not a change.
void TellNameTaken(SyncContext& ctx, const std::string& source, const std::string& target) {
  platform::FindData there;
  const bool entry = platform::GetEntry(target, there);
  if (entry && there.IsDirectory()) {
    LogEvent(ctx, FormatMessage("Did not copy file %s to %s (a directory of that name is in the way).", source.c_str(),
                           target.c_str()));
  } else if (!entry && platform::PathExists(target)) {
    LogEvent(ctx, FormatMessage("Did not copy file %s to %s (something that is not a file is in the way).",
                           source.c_str(), target.c_str()));
  } else {
    AddReportLine(ctx, FormatMessage("Did not overwrite file %s (changed during the run).", target.c_str()));
  }
}

bool CopyChecked(SyncContext& ctx, const std::string& source, const std::string& target,
                 const platform::FindData& listedSource, uint32_t targetAttributes,
                 const platform::FileIdentity* targetIdentity) {
  std::unique_ptr<char[]> buffer = AllocateBuffer();
  ctx.progress.Cancelled();
  // After an abort no copy begins; the next run makes it.
  if (ctx.progress.CancelRequested()) return false;

  // The source is examined through its open handle; its Hidden, System and
  // Archive bits come from the listing when the walk just read them.
  platform::FindData sourceData;
  platform::File in = platform::OpenForRead(source, &sourceData);
  const platform::Error openError = in.IsOpen() ? platform::Error() : platform::LastError();
  bool sourceListed = in.IsOpen();
  if (!sourceListed) {
    sourceListed = platform::GetEntry(source, sourceData);
  } else if (listedSource.dosLoaded) {
    platform::AddDosAttributes(sourceData, listedSource.dwFileAttributes);
  } else {
    platform::LoadDosAttributes(in, sourceData);
  }
  const uint32_t sourceAttributes = sourceListed ? sourceData.dwFileAttributes : INVALID_FILE_ATTRIBUTES;

  if (!ctx.options.overrideProtection) {
    if (sourceAttributes != INVALID_FILE_ATTRIBUTES && (sourceAttributes & FILE_ATTRIBUTE_SYSTEM)) {
      AddReportLine(ctx, FormatMessage("Did not copy file %s (was System).", source.c_str()));
      return false;
    }
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_READONLY)) {
      AddReportLine(ctx, FormatMessage("Did not overwrite file %s (was ReadOnly).", target.c_str()));
      return false;
    }
  }
  const uint32_t newAttributes =
      (sourceAttributes == INVALID_FILE_ATTRIBUTES ? 0u : sourceAttributes) | FILE_ATTRIBUTE_ARCHIVE;

  while (!buffer) {
    const Answer answer = ctx.progress.Ask(
        {"There is not enough memory available for MIRROVEL to fulfill its task with reasonable performance. "
         "Please reduce system load and click \"Retry\".",
         "Mirrovel Memory Shortage", Question::Buttons::RetryCancel, Question::Icon::Exclamation, true});
    if (answer != Answer::Retry) {
      ctx.progress.Cancel();
      return false;
    }
    buffer = AllocateBuffer();
  }

  if (!in.IsOpen() || !sourceListed || sourceData.IsDirectory()) {
    LogEvent(ctx, FormatMessage("File %s could not be copied.", source.c_str()),
             sourceListed && sourceData.IsDirectory() ? platform::ErrorFor(platform::ErrorCode::IsADirectory) : openError);
    return false;
  }
  if (!StillListed(sourceData, listedSource)) {
    // Changed since the listing: the next run sees the change and copies it.
    AddReportLine(ctx, FormatMessage("Did not copy file %s (changed during the run).", source.c_str()));
    return false;
  }

  // The bytes go to a temporary file beside the target; the target is
  // replaced only once the copy is whole, so a failure leaves it untouched.
  // Where nothing stands yet, the new file has no name at all until it is
  // whole, and then takes the target's without replacing anything.
  const bool targetAbsent = targetIdentity == nullptr;
  std::string tempPath;
  platform::File out =
      targetAbsent ? platform::CreateNewFileFor(target, tempPath, sourceData.mode)
                   : platform::CreateTempBeside(target, tempPath);
  if (!out.IsOpen()) {
    LogEvent(ctx, FormatMessage("File %s could not be copied to.", target.c_str()), platform::LastError());
    return false;
  }
  auto discard = [&]() {
    out.Close();
    if (!tempPath.empty()) platform::DeleteFile(tempPath);
  };
  // An abort does not wait for the rest of a large file: the copy so far
  // goes, the target stays as it was, and the next run copies the file.
  auto abandoned = [&]() {
    if (!ctx.progress.CancelRequested()) return false;
    discard();
    AddReportLine(ctx, FormatMessage("Did not copy file %s (the run was aborted).", source.c_str()));
    return true;
  };

  // The size just seen through the handle ends the last block without one
  // more read to find the end; a file that grew or shrank meanwhile fails
  // the check after the copy.
  uint64_t remaining = sourceData.Size();
  uint64_t copied = 0, byKernel = 0;
  // The kernel copies first, a chunk per call up to that size, with the
  // counters and an abort looked at between calls. A call it refuses
  // (another file system, an old kernel) or one that finds the end early
  // leaves the rest to the reads and writes below, from where it stopped:
  // it advanced both files by what it copied. An empty file has nothing
  // for it.
  const size_t chunk = ctx.options.kernelCopyChunk;
  bool kernelStopped = chunk == 0 || remaining == 0;
  while (!kernelStopped && remaining > 0) {
    ctx.progress.Cancelled();
    if (abandoned()) return false;
    const size_t want = remaining < chunk ? static_cast<size_t>(remaining) : chunk;
    const long got = platform::CopyFileRange(in, out, want);
    if (got <= 0) {
      kernelStopped = true;
      break;
    }
    AddCopiedBytes(ctx, static_cast<uint32_t>(got));
    copied += static_cast<uint64_t>(got);
    byKernel += static_cast<uint64_t>(got);
    remaining -= std::min<uint64_t>(remaining, static_cast<uint64_t>(got));
  }
  // The reads and writes, for what the kernel left.
  while (kernelStopped) {
    ctx.progress.Cancelled();
    if (abandoned()) return false;
    const size_t expected = remaining < kBlockSize ? static_cast<size_t>(remaining) : kBlockSize;
    const long got = in.Read(buffer.get(), kBlockSize, expected);
    if (got < 0) {
      LogEvent(ctx, FormatMessage("Failure on reading from file %s.", source.c_str()), platform::LastError());
      discard();
      return false;
    }
    ctx.progress.Cancelled();
    if (abandoned()) return false;
    const long written = out.Write(buffer.get(), static_cast<size_t>(got));
    if (written != got) {
      LogEvent(ctx, FormatMessage("Failure on writing to file %s.", target.c_str()), platform::LastError());
      discard();
      return false;
    }
    AddCopiedBytes(ctx, static_cast<uint32_t>(written));
    copied += static_cast<uint64_t>(written);
    remaining -= std::min<uint64_t>(remaining, static_cast<uint64_t>(got));
    if (static_cast<size_t>(got) != kBlockSize) break;
  }
  // Where the kernel stopped part way, the new file must hold what was
  // copied and nothing beyond it, whatever the failed call left there.
  platform::FindData made;
  if (kernelStopped && byKernel > 0) {
    const bool looked = platform::StatOpenFile(out, made);
    if (!looked || made.Size() != copied) {
      LogEvent(ctx, FormatMessage("Failure on writing to file %s.", target.c_str()),
               looked ? platform::ErrorFor(platform::ErrorCode::Io) : platform::LastError());
      discard();
      return false;
    }
  }

  platform::FindData after;
  if (!platform::StatOpenFile(in, after) || !SameVersion(sourceData, after)) {
    // The source changed while it was read: the copy may be torn. Keep the
    // old target; the next run sees the change and copies again.
    LogEvent(ctx, FormatMessage("File %s could not be copied.", source.c_str()));
    discard();
    return false;
  }

  // The extended attributes first: a read-only mode would forbid writing them.
  if (!platform::SetDosAttributesOfNewFile(out, newAttributes) ||
      !platform::SetTimesAndMode(out, sourceData, sourceData.mode)) {
    LogEvent(ctx, FormatMessage("Failure on writing to file %s.", target.c_str()), platform::LastError());
    discard();
    return false;
  }
  if (targetAbsent) {
    if (!platform::PublishNewFile(out, tempPath, target)) {
      const platform::Error error = platform::LastError();
      if (error.code == platform::ErrorCode::Exists) {
        TellNameTaken(ctx, source, target);
      } else {
        LogEvent(ctx, FormatMessage("File %s could not be copied to.", target.c_str()), error);
      }
      discard();
      return false;
    }
    if (!out.Close()) {
      // The last bytes may not have been written: no torn copy stays.
      LogEvent(ctx, FormatMessage("Failure on writing to file %s.", target.c_str()), platform::LastError());
      platform::DeleteFile(target);
      return false;
    }
  } else {
    if (!out.Close()) {
      LogEvent(ctx, FormatMessage("Failure on writing to file %s.", target.c_str()), platform::LastError());
      discard();
      return false;
    }
    // The target must still be the file seen when the copy began: what was
    // saved there meanwhile is kept, and the next run sees both versions.
    const platform::ReplaceResult replaced = platform::ReplaceFileIfUnchanged(tempPath, target, *targetIdentity);
    const platform::Error error = platform::LastError();
    if (replaced != platform::ReplaceResult::Done) {
      if (replaced == platform::ReplaceResult::Changed) {
        AddReportLine(ctx, FormatMessage("Did not overwrite file %s (changed during the run).", target.c_str()));
      } else {
        LogEvent(ctx, FormatMessage("File %s could not be copied to.", target.c_str()), error);
      }
      platform::DeleteFile(tempPath);
      return false;
    }
  }
  platform::NoteDataChange(target);

  if (ReportWanted(ctx)) AddReportLine(ctx, FormatMessage("Copied %s to %s.", source.c_str(), target.c_str()));
  CountCopiedFile(ctx);
  return true;
}
}  // namespace

ContentComparison CompareFileContents(SyncContext& ctx, const std::string& a, const std::string& b) {
  ContentComparison result;
  auto fail = [&result](const std::string& path, const platform::Error& error) {
    result.match = ContentMatch::Unreadable;
    result.error = error;
    result.failedPath = path;
    return result;
  };
  platform::File fa = platform::OpenForRead(a);
  if (!fa.IsOpen()) return fail(a, platform::LastError());
  platform::File fb = platform::OpenForRead(b);
  if (!fb.IsOpen()) return fail(b, platform::LastError());
  std::unique_ptr<char[]> ba(new (std::nothrow) char[kBlockSize]);
  std::unique_ptr<char[]> bb(new (std::nothrow) char[kBlockSize]);
  if (!ba || !bb) return fail(a, platform::ErrorFor(platform::ErrorCode::OutOfMemory));
  result.match = ContentMatch::Different;
  for (;;) {
    ctx.progress.Cancelled();
    const long na = fa.Read(ba.get(), kBlockSize);
    if (na < 0) return fail(a, platform::LastError());
    long nb = 0;
    // Fill the second block to the same length (reads may come back short).
    while (nb < na) {
      const long got = fb.Read(bb.get() + nb, static_cast<size_t>(na - nb));
      if (got < 0) return fail(b, platform::LastError());
      if (got == 0) break;
      nb += got;
    }
    if (nb != na || std::memcmp(ba.get(), bb.get(), static_cast<size_t>(na)) != 0) return result;
    if (na == 0) {
      char extra;
      const long more = fb.Read(&extra, 1);
      if (more < 0) return fail(b, platform::LastError());
      if (more == 0) result.match = ContentMatch::Same;
      return result;
    }
  }
}

bool FilesHaveSameContent(SyncContext& ctx, const std::string& a, const std::string& b) {
  return CompareFileContents(ctx, a, b).match == ContentMatch::Same;
}

bool DeleteOneFile(SyncContext& ctx, const std::string& path) {
  return DeleteWithAttributes(ctx, path, platform::GetFileAttributes(path));
}

namespace {
bool DeleteWithAttributes(SyncContext& ctx, const std::string& path, uint32_t attributes) {
  if (attributes != INVALID_FILE_ATTRIBUTES && !ctx.options.overrideProtection) {
    if (attributes & FILE_ATTRIBUTE_SYSTEM) {
      AddReportLine(ctx, FormatMessage("Did not delete file %s (was System).", path.c_str()));
      return false;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      AddReportLine(ctx, FormatMessage("Did not delete file %s (was ReadOnly).", path.c_str()));
      return false;
    }
  }
  // Linux needs no attribute change to delete a file, and a deletion that
  // fails keeps the file's attributes as they were.
  ctx.progress.Cancelled();
  // A name that is no regular file (gone, a link, a device) gives no
  // system reason of its own.
  const bool isDirectory = attributes != INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
  // MaxDelete: past the run's limit the file stays, and so does its record,
  // which the caller keeps on a failed deletion: a later run deletes it.
  const uint32_t limit = ctx.options.maxDelete;
  if (limit > 0 && attributes != INVALID_FILE_ATTRIBUTES && !isDirectory && ctx.report.counts.filesDeleted >= limit) {
    LogEvent(ctx, FormatMessage("Did not delete file %s (the run's limit of %u deletions is reached).", path.c_str(),
                                static_cast<unsigned>(limit)));
    return false;
  }
  if (attributes == INVALID_FILE_ATTRIBUTES || isDirectory || !platform::DeleteFile(path)) {
    const platform::Error error = isDirectory ? platform::ErrorFor(platform::ErrorCode::IsADirectory)
                                  : attributes == INVALID_FILE_ATTRIBUTES ? platform::Error()
                                                                          : platform::LastError();
    LogEvent(ctx, FormatMessage("File %s could not be deleted.", path.c_str()), error);
    return false;
  }
  platform::NoteDataChange(path);
  if (ReportWanted(ctx)) AddReportLine(ctx, FormatMessage("Deleted file: %s.", path.c_str()));
  CountDeletedFile(ctx);
  // Every deletion lies in one of the level's two directories, or below.
  const std::string& left = ctx.level.leftPath;
  const bool onLeft = path.size() > left.size() && path.compare(0, left.size(), left) == 0 &&
                      (path[left.size()] == '/' || left.back() == '/');
  const DirectoryBox box = onLeft ? ctx.level.leftBox : ctx.level.rightBox;
  ++ctx.report.counts.filesDeletedOn[static_cast<int>(box)];
  return true;
}
}  // namespace

}  // namespace mirrovel
