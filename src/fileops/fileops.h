// Copying and deleting single files under the ReadOnly and System rules.
#pragma once

#include <string>

#include "log/context.h"
#include "platform/fs.h"

namespace mirrovel {

// What the walk expects at a copy's target right before the copy.
enum class TargetExpect { Absent, Listed };

// Copies an entry the walk listed over target, with its times, permission
// bits and attributes (plus Archive); `listedSource` brings its Hidden,
// System and Archive bits, so they are not read again. The bytes go to a
// file beside the target that takes the target's name only when complete,
// so a failure leaves the old target as it was. The source must still be
// the listed version, and the target absent (Absent: its name is taken only
// while still free) or still its listed version; otherwise the copy is
// skipped with a report line and nothing is touched, so a change made
// during the run is never overwritten or taken as agreed. After an abort no
// copy begins, and one under way is abandoned within a block, its partial
// copy removed. True when the copy completed.
bool CopyListedFile(SyncContext& ctx, const std::string& source, const std::string& target,
                    const platform::FindData& listedSource, TargetExpect expect,
                    const platform::FindData* listedTarget);

// DeleteOneFile for a listed entry: skipped with a report line when the
// file changed since it was listed.
bool DeleteListedFile(SyncContext& ctx, const std::string& path, const platform::FindData& listed);

// DeleteListedFile for a file that may be gone already: true at once when
// nothing stands there, false for a directory.
bool DeleteListedFileIfPresent(SyncContext& ctx, const std::string& path, const platform::FindData& listed);

// Deletes one file unless System or ReadOnly protects it (without option A).
// True when the file went.
bool DeleteOneFile(SyncContext& ctx, const std::string& path);

// True when both files can be read and hold the same bytes.
bool FilesHaveSameContent(SyncContext& ctx, const std::string& a, const std::string& b);
// The same, telling a file that could not be read from a difference: then
// `error` is why it failed and `failedPath` the file it hit.
enum class ContentMatch { Same, Different, Unreadable };
struct ContentComparison {
  ContentMatch match = ContentMatch::Unreadable;
  platform::Error error;
  std::string failedPath;
};
ContentComparison CompareFileContents(SyncContext& ctx, const std::string& a, const std::string& b);

}  // namespace mirrovel
