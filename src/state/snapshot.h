// A directory's snapshot against one partner: the present listing merged
// with the state file's record, each entry unchanged, gone or changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/progress.h"
#include "platform/fs.h"

namespace mirrovel {

enum : uint8_t { kStateUnchanged = 0, kStateGone = 1, kStateChanged = 2 };

struct EntryRecord {
  platform::FindData data;
  uint8_t StateFlags = 0;
  // The line the state file held for this name before the snapshot touched
  // it (empty with hasRecord false when there was none), so that an action
  // that fails can put the record back as it was. A name whose expired mark
  // the snapshot removed is new: it has no record.
  bool hasRecord = false;
  std::string recordedLine;
  // An unchanged file whose record is suspect (see RecordSuspect).
  bool suspect = false;
};

struct EntryList {
  std::vector<EntryRecord> items;
  size_t count() const { return items.size(); }
};

// Case-insensitive order by ASCII folding, and the case-sensitive order that
// agrees with it: folded comparison, ties broken by bytes.
int CompareNamesIgnoreCase(const std::string& a, const std::string& b);
int CompareNames(const std::string& a, const std::string& b);

// Sorts a list into the snapshot order (stable, so equal names keep their
// insertion order).
void SortEntries(std::vector<EntryRecord>& items);
void SortFindData(std::vector<platform::FindData>& items);

// The change test; true when the file changed. The sizes must agree, and
// the two last-write times, cut to two-second units of UTC, must be equal or
// differ by a whole number of hours from one to 23: the hour alone is not
// compared, so that a clock shifted by whole hours (daylight saving, a
// changed time zone, a disk that keeps local time) is no change. Every other
// difference is one, a day or a year included.
bool FileChanged(const platform::FindData& present, const platform::FindData& recorded);

// A record is suspect ("racily clean", as Git calls such index entries)
// when the file's recorded last-write time lies at or after `suspectFrom`,
// two seconds before the start of the run that recorded it: a rewrite of the
// same size within the same two-second unit may have followed the listing,
// and the change test cannot see it. Such a file is judged by its bytes.
bool RecordSuspect(const platform::FindData& recorded, int64_t suspectFrom);
enum class FileVerdict { Unchanged, Changed, Suspect };
// The whole change test of a file recorded and present: FileChanged, and
// for an unchanged file whether its record is suspect.
FileVerdict JudgeFile(const platform::FindData& present, const platform::FindData& recorded,
                      int64_t suspectFrom);
// No record is suspect (no run is known to have recorded them).
constexpr int64_t kNothingSuspect = INT64_MAX;
// `suspectFrom` for the records of the run that left the "Last Replication"
// stamp `stamp` (local time): two seconds before the earliest instant the
// stamp can name. Without a readable stamp (`present` false, or text that is
// no stamp), the run is unknown and every record is suspect (INT64_MIN).
int64_t SuspectFromStamp(const std::string& stamp, bool present);

// Whether a deletion mark of `markSeconds` has outlived KeepDeleted days at
// `nowSeconds`: mark + days * 86400 <= now, in 32-bit signed arithmetic that
// wraps (equality expires).
bool MarkExpired(int32_t markSeconds, int32_t keepDeletedDays, int64_t nowSeconds);

enum class SnapshotResult { Ok, Unreadable, InvalidLine };

// What the snapshot finds to be done, handed to its caller as it goes: the
// caller acts (and may decline), so that the snapshot itself only reads.
class SnapshotActions {
 public:
  virtual ~SnapshotActions() = default;
  // A copy's temporary file or directory that a killed run left.
  virtual void RemoveLeftover(const std::string& path, bool directory) = 0;
  // A deletion mark that outlived KeepDeleted: its key goes.
  virtual void ForgetExpired(const std::string& name) = 0;
  // The entry's line to bring up to date: new, changed, or (deleted 1) gone.
  virtual void Record(const platform::FindData& entry, int deleted) = 0;
};

// Why a snapshot gave no Ok.
struct SnapshotFinding {
  platform::Error listingError;  // Unreadable: why the listing failed
  std::string invalidLine;  // InvalidLine: the notice naming the line
  // Files the state file records as agreed (no deletion mark), present or
  // not.
  uint32_t recordedFiles = 0;
};

// Fills `list` with the snapshot of `directory` against `partnerId`, and
// hands `actions` what would bring its PartnerSection up to date. A
// directory that cannot be listed gives Unreadable: nothing is handed on,
// the list is empty, and the caller must leave the level alone. An invalid
// line (fewer than eight numbers, or a date and time that name no instant)
// gives InvalidLine with its notice, and leaves the present listing, every
// state 0, in `list`. The list comes in CompareNames order. Unchanged files
// whose records lie at or after `suspectFrom` are marked suspect.
SnapshotResult ReadSnapshot(const PairOptions& options, Progress& progress, SnapshotActions& actions,
                            const std::string& directory, EntryList& list, const std::string& partnerId,
                            int64_t suspectFrom, SnapshotFinding& finding);

// Removes a directory that a copy filled under a temporary name and never
// gave its own, with everything in it: nobody's data, its source is still
// where it was. What cannot be removed stays, still hidden.
void RemoveAbandonedTree(Progress& progress, const std::string& directory);

// The name filter of the listings: no "." names, no state file or activity
// log (ASCII case folded), no copy's temporary file, no directories without
// option S.
bool SkippedByListing(const platform::FindData& entry, bool includeSubdirs);

}  // namespace mirrovel
