// The snapshot of one directory against one partner.
#include "state/snapshot.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <iterator>

#include "base/path.h"
#include "log/log.h"
#include "platform/system.h"
#include "state/state_file.h"
#include "store/profile.h"

namespace mirrovel {

namespace {

constexpr const char* kLastReplicationKey = "Last Replication";
constexpr size_t kLineLimit = 260;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int CompareBytes(const std::string& a, const std::string& b) {
  // std::string compares through char_traits<char>, which orders as
  // unsigned char; a total order that agrees with the folded one needs that.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Ascending CompareNames order; used for every list so that the two-pointer
// merges (here and in the reconciliation) meet equal names.
bool NameLess(const EntryRecord& a, const EntryRecord& b) {
  return CompareNames(a.data.cFileName, b.data.cFileName) < 0;
}

// The record's data from its parsed line; the name and the line are in it.
void FillFromLine(EntryRecord& r, const ParsedStateLine& parsed) {
  r.data.nFileSizeHigh = parsed.sizeHigh;
  r.data.nFileSizeLow = parsed.sizeLow;
  r.data.ftLastWriteTime = parsed.lastWrite;
  r.data.dwFileAttributes = parsed.attributes;
  r.StateFlags = parsed.deleted ? kStateGone : kStateUnchanged;
  r.hasRecord = true;
}

std::string InvalidLineMessage(const std::string& key, const std::string& value, const std::string& path) {
  return FormatMessage("Invalid entry \"%s=%s\" in %s.", key.c_str(), value.c_str(), path.c_str());
}

}  // namespace

int CompareNamesIgnoreCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  const char* x = a.data();
  const char* y = b.data();
  size_t i = 0;
  // Equal bytes fold alike: the common front is passed over eight at a time,
  // up to the first byte that differs.
  while (i + 8 <= n) {
    uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) {
      if constexpr (std::endian::native == std::endian::little) i += size_t(std::countr_zero(u ^ v)) / 8;
      break;
    }
    i += 8;
  }
  for (; i < n; ++i) {
    if (x[i] == y[i]) continue;
    const unsigned char fx = FoldAscii(static_cast<unsigned char>(x[i]));
    const unsigned char fy = FoldAscii(static_cast<unsigned char>(y[i]));
    if (fx != fy) return fx < fy ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareNames(const std::string& a, const std::string& b) {
  // The merges meet mostly equal names: one comparison of the bytes settles those.
  if (a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return 0;
  int folded = CompareNamesIgnoreCase(a, b);
  return folded != 0 ? folded : CompareBytes(a, b);
}

namespace {
// Puts `items` into the order of `order` (a permutation of its indices),
// moving each element once and using no second vector.
template <typename T>
void ApplyOrder(std::vector<T>& items, std::vector<uint32_t>& order) {
  for (uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T held = std::move(items[start]);
    uint32_t at = start;
    while (order[at] != start) {
      const uint32_t from = order[at];
      items[at] = std::move(items[from]);
      order[at] = at;
      at = from;
    }
    items[at] = std::move(held);
    order[at] = at;
  }
}
}  // namespace

namespace {
// Stable order by name. A list already in order (a state file written whole
// keeps its lines so; lines appended since stand at its end) is left alone;
// otherwise indices are sorted, and each element moves once rather than at
// every step of the sort.
template <typename T, typename Name>
void SortByName(std::vector<T>& items, Name name) {
  auto less = [&name](const T& a, const T& b) { return CompareNames(name(a), name(b)) < 0; };
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  // Most names differ within their first eight bytes: those, folded and
  // read as one big-endian number, order two names at the cost of one
  // integer comparison, and only names that share them are compared whole.
  // The index settles what is left, so the order is stable.
  struct Key {
    uint64_t front;
    uint32_t index;
  };
  std::vector<Key> keys(items.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    const std::string& n = name(items[i]);
    uint64_t front = 0;
    for (size_t k = 0; k < 8; ++k) {
      const unsigned char c = k < n.size() ? FoldAscii(static_cast<unsigned char>(n[k])) : 0;
      front = (front << 8) | c;
    }
    keys[i] = {front, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.front != b.front) return a.front < b.front;
    const int order = CompareNames(name(items[a.index]), name(items[b.index]));
    return order != 0 ? order < 0 : a.index < b.index;
  });
  std::vector<uint32_t> order(items.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  ApplyOrder(items, order);
}
}  // namespace

void SortFindData(std::vector<platform::FindData>& items) {
  SortByName(items, [](const platform::FindData& e) -> const std::string& { return e.cFileName; });
}

void SortEntries(std::vector<EntryRecord>& items) {
  SortByName(items, [](const EntryRecord& e) -> const std::string& { return e.data.cFileName; });
}

bool FileChanged(const platform::FindData& present, const platform::FindData& recorded) {
  if (present.nFileSizeLow != recorded.nFileSizeLow || present.nFileSizeHigh != recorded.nFileSizeHigh)
    return true;
  // Two-second units of UTC (file times count from a whole hour, so the
  // units and the hours line up with the calendar's).
  constexpr uint64_t kUnit = 2 * kFileTimeUnitsPerSecond;
  constexpr uint64_t kUnitsPerHour = 3600 / 2;
  const uint64_t p = present.ftLastWriteTime / kUnit;
  const uint64_t r = recorded.ftLastWriteTime / kUnit;
  if (p == r) return false;
  // A whole number of hours, one to 23, is a shifted clock (daylight
  // saving, a changed time zone, a disk that keeps local time), not an edit.
  const uint64_t d = p > r ? p - r : r - p;
  return d % kUnitsPerHour != 0 || d > 23 * kUnitsPerHour;
}

bool RecordSuspect(const platform::FindData& recorded, int64_t suspectFrom) {
  return platform::FileTimeToUnixSeconds(recorded.ftLastWriteTime) >= suspectFrom;
}

FileVerdict JudgeFile(const platform::FindData& present, const platform::FindData& recorded,
                      int64_t suspectFrom) {
  if (FileChanged(present, recorded)) return FileVerdict::Changed;
  return RecordSuspect(recorded, suspectFrom) ? FileVerdict::Suspect : FileVerdict::Unchanged;
}

int64_t SuspectFromStamp(const std::string& stamp, bool present) {
  platform::LocalTime t;
  int64_t start = 0;
  if (!present || !ParseStamp(stamp, platform::GetLocalTime().year, t) || !platform::LocalTimeToUtcSeconds(t, start))
    return INT64_MIN;
  // The stamp holds the start's second, cut; a file's time may lag the
  // clock a little. Two seconds cover both.
  return start - 2;
}

bool MarkExpired(int32_t markSeconds, int32_t keepDeletedDays, int64_t nowSeconds) {
  uint32_t limit = uint32_t(markSeconds) + uint32_t(keepDeletedDays) * 86400u;
  return static_cast<int32_t>(limit) <= static_cast<int32_t>(uint32_t(uint64_t(nowSeconds)));
}

bool SkippedByListing(const platform::FindData& entry, bool includeSubdirs) {
  const std::string& name = entry.cFileName;
  if (name.empty() || name[0] == '.') return true;
  if (IsBookkeepingName(name)) return true;
  if (platform::IsTempName(name)) return true;
  return entry.IsDirectory() && !includeSubdirs;
}

void RemoveAbandonedTree(Progress& progress, const std::string& directory) {
  progress.Cancelled();
  platform::Listing listing = platform::ListDirectory(directory, false);
  for (const platform::FindData& e : listing.entries) {
    const std::string path = JoinPath(directory, e.cFileName);
    if (e.IsDirectory())
      RemoveAbandonedTree(progress, path);
    else
      platform::DeleteFile(path);
  }
  platform::RemoveDirectory(directory);
}

SnapshotResult ReadSnapshot(const PairOptions& options, Progress& progress, SnapshotActions& actions,
                            const std::string& directory, EntryList& list, const std::string& partnerId,
                            int64_t suspectFrom, SnapshotFinding& finding) {
  list.items.clear();
  finding = SnapshotFinding{};
  progress.Cancelled();
  const bool includeSubdirs = options.includeSubdirs;
  const int32_t keepDeleted = options.keepDeleted;

  // 1. The present listing. A listing that fails is no empty directory:
  // taking it for one would mark every recorded entry deleted.
  progress.Cancelled();
  // The Hidden, System and Archive bits are read only for the entries whose
  // present data the snapshot keeps: an unchanged entry keeps its record.
  platform::Listing listing = platform::ListDirectory(directory, false);
  if (!listing.ok) {
    finding.listingError = listing.error;
    return SnapshotResult::Unreadable;
  }
  // The listing's records are kept as they are (no copy into list records
  // until a name needs one), filtered and sorted in place.
  std::vector<platform::FindData>& present = listing.entries;
  size_t kept = 0;
  for (size_t k = 0; k < present.size(); ++k) {
    progress.Cancelled();
    platform::FindData& e = present[k];
    if (platform::IsTempName(e.cFileName)) {
      // Left by a copy that a killed run never finished: nobody's data.
      actions.RemoveLeftover(JoinPath(directory, e.cFileName), e.IsDirectory());
      continue;
    }
    if (SkippedByListing(e, includeSubdirs)) continue;
    if (kept != k) present[kept] = std::move(e);
    ++kept;
  }
  present.resize(kept);
  SortFindData(present);
  auto asRecords = [](std::vector<platform::FindData>& entries) {
    std::vector<EntryRecord> records(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) records[k].data = std::move(entries[k]);
    return records;
  };

  // 2. The recorded entries. Keys are unique within a section (a damaged
  // file that repeats one is read by its first line).
  progress.Cancelled();
  const std::string path = StateFilePath(directory);
  std::vector<EntryRecord> recorded;
  platform::ForEachProfileEntry(partnerId, path, [&recorded](const std::string& key, const std::string& value) {
    if (EqualsIgnoreCaseAscii(key, kLastReplicationKey)) return;
    EntryRecord& r = recorded.emplace_back();
    r.data.cFileName = key;
    // A line is read to 259 bytes, as far as any valid one reaches.
    r.recordedLine.assign(value, 0, kLineLimit - 1);
  });
  kept = 0;
  for (size_t k = 0; k < recorded.size(); ++k) {
    progress.Cancelled();
    EntryRecord& r = recorded[k];
    const ParsedStateLine parsed = ParseStateLine(r.recordedLine);
    if (!parsed.Usable()) {
      finding.invalidLine = InvalidLineMessage(r.data.cFileName, r.recordedLine, path);
      list.items = asRecords(present);
      return SnapshotResult::InvalidLine;
    }
    if (parsed.deleted &&
        MarkExpired(parsed.markSeconds, keepDeleted, platform::CurrentTimeSeconds())) {
      // An expired record is forgotten: the name, if present, is new, and
      // carries no record to put back.
      actions.ForgetExpired(r.data.cFileName);
      continue;
    }
    // Expiry comes first: a filtered directory's old mark still goes.
    if (!includeSubdirs && (parsed.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)) continue;
    FillFromLine(r, parsed);
    if (!parsed.deleted && !r.data.IsDirectory()) ++finding.recordedFiles;
    if (kept != k) recorded[kept] = std::move(r);
    ++kept;
  }
  recorded.resize(kept);
  SortEntries(recorded);

  // 3. The merge of present against recorded, both in CompareNames order.
  std::vector<EntryRecord> fresh;
  auto complete = [&directory](platform::FindData& e) -> platform::FindData& {
    platform::LoadDosAttributes(JoinPath(directory, e.cFileName), e);
    return e;
  };
  size_t i = 0, j = 0;
  while (i < present.size()) {
    progress.Cancelled();
    platform::FindData& p = present[i];
    int order = j < recorded.size() ? CompareNames(p.cFileName, recorded[j].data.cFileName) : -1;
    if (order < 0) {
      complete(p);
      actions.Record(p, 0);
      fresh.emplace_back().data = std::move(p);
      ++i;
      continue;
    }
    EntryRecord& r = recorded[j];
    if (order > 0) {
      r.StateFlags |= kStateGone;
      actions.Record(r.data, 1);
      ++j;
      continue;
    }
    const bool presentDir = p.IsDirectory();
    const bool recordedDir = r.data.IsDirectory();
    if (!presentDir && !recordedDir) {
      const FileVerdict verdict = JudgeFile(p, r.data, suspectFrom);
      if (verdict == FileVerdict::Changed) {
        r.data = complete(p);
        r.StateFlags = kStateChanged;
        actions.Record(r.data, 0);
      } else {
        // Under a deletion mark the file counts as changed (below) anyway.
        r.suspect = verdict == FileVerdict::Suspect && !(r.StateFlags & kStateGone);
      }
    } else if (presentDir && recordedDir) {
      if (r.StateFlags & kStateGone) {
        r.StateFlags = kStateUnchanged;
        actions.Record(complete(p), 0);
      }
    } else {
      actions.Record(complete(p), 0);
      r.data = p;
      r.StateFlags = kStateChanged;
    }
    // A file present again under a mark: changed, and its line loses the
    // mark (the list keeps the recorded data when the times agree).
    if (r.StateFlags & kStateGone) {
      r.StateFlags = kStateChanged;
      actions.Record(complete(p), 0);
    }
    ++i;
    ++j;
  }
  for (; j < recorded.size(); ++j) {
    progress.Cancelled();
    recorded[j].StateFlags |= kStateGone;
    actions.Record(recorded[j].data, 1);
  }

  // 4. Recorded and new entries in one list; no name stands in both, and
  // both are sorted, so one linear merge keeps the order.
  if (fresh.empty()) {
    list.items = std::move(recorded);
    return SnapshotResult::Ok;
  }
  list.items.reserve(recorded.size() + fresh.size());
  std::merge(std::make_move_iterator(recorded.begin()), std::make_move_iterator(recorded.end()),
             std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
             std::back_inserter(list.items), NameLess);
  return SnapshotResult::Ok;
}

}  // namespace mirrovel
