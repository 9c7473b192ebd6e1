// Snapshots over real directories: listing, recorded lines, the merge and its
// writes, expiry, the change test, and the failures.
#include "state/snapshot.h"

#include <dirent.h>
#include <grp.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "engine/records.h"
#include "state/state_file.h"
#include "state_fixture.h"
#include "support/system_error.h"

namespace mirrovel {
namespace {

using testing::UtcSeconds;

// The two section names have the same length and differ only in the last digit, so a reader has to
// compare the whole name to keep the sections apart.
constexpr const char* kPartner = "000007447490004977312300001234567";
constexpr const char* kOtherPartner = "000007447490004977312300001234568";

// A recorded line written by hand, independent of FormatStateLine.
std::string Rec(uint64_t size, int64_t utc, const char* letters = "-----") {
  // The time is taken as UTC, so the text of a line does not depend on the zone the test runs in.
  std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm = {};
  gmtime_r(&t, &tm);
  char buffer[128];
  // The size goes out as two 32-bit words, high word first, then the date with the day before the
  // month. Size 5 on 10 March 1996 at 12:30:00 gives "0 5,10-03-1996,12:30:00,-----", and a size
  // of 2^32 + 5 starts with "1 5". The struct tm counts months from 0 and years from 1900, hence
  // the two additions.
  std::snprintf(buffer, sizeof buffer, "%u %u,%02d-%02d-%04d,%02d:%02d:%02d,%s",
                unsigned(size >> 32), unsigned(size & 0xFFFFFFFFu), tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, letters);
  return buffer;
}

// The default begins with a control byte that no written line has, so a missing key can be told
// from a key with an empty value. The key must match in case too, because names that differ only
// in case have lines of their own. To see what is on disk, a caller flushes and resets the profile
// cache first.
std::string ReadLine(const std::string& directory, const std::string& section, const std::string& key,
                     const std::string& def = "\x01none") {
  return platform::GetPrivateProfileString(section, key, def, 1000, StateFilePath(directory),
                                           platform::KeyMatch::Exact);
}

class SnapshotFixture : public testing::StateFixture {};

// ---- The snapshot table ------------------------------------------------------

enum class Data { Present, Recorded };
// What the snapshot leaves as the key's line.
enum class After {
  Untouched,    // the line written before the snapshot
  None,         // no line (expired, or never written)
  FromPresent,  // the present entry's line, no mark
  MarkedNow,    // the recorded line with a mark of the snapshot's moment
};

// An entry to create on disk before the snapshot. For a directory only the name and the time are
// used: it is made with mode 0755, and size and mode are ignored.
struct PresentItem {
  std::string name;
  bool dir = false;
  uint64_t size = 0;
  int64_t utc = 0;
  long nanoseconds = 0;
  mode_t mode = 0644;
};
// A line to write before the snapshot. The line field holds it without a mark; a mark is added
// from markAge when the test runs, since it depends on the clock.
struct RecordItem {
  std::string key;
  std::string line;
  // No value means no mark at all, while 0 means a mark set at the start of the test. The two
  // differ: with KeepDeleted 0 a mark of age 0 is already expired.
  std::optional<int64_t> markAge;  // seconds before the test's start
  // This is the expected outcome, set by hand and not worked out from keepDeleted. A row that sets
  // it must also list the key as After::None, or as After::FromPresent if the entry exists again.
  bool expires = false;            // the snapshot drops the line as expired
};
// An entry the snapshot must return. In the table state 0 stands for new or unchanged, 1 for gone,
// and 2 for a changed file, a changed kind, or a file present again under a mark. The data field
// says whether time, size and attributes must come from the disk or from the recorded line.
struct ListItem {
  std::string name;
  uint8_t state;
  Data data;
  bool suspect = false;
};
struct LineItem {
  std::string key;
  After after;
};
// The table fills this struct by position, so the order of the fields is part of every row. A new
// field belongs at the end with a default, as suspectFrom has; one put in the middle would shift
// the values after it.
struct SnapshotCase {
  std::string title;
  bool subdirs = false;
  int32_t keepDeleted = 99;
  bool optionA = false;
  std::vector<PresentItem> present;
  std::vector<RecordItem> recorded;
  std::vector<ListItem> list;  // in the order the snapshot must return
  std::vector<LineItem> lines;  // every key of the section afterwards, and the gone ones
  // An unchanged file is suspect when its recorded time is at or after this limit. The one row
  // that sets it uses T0 - 2: a line recorded at T0 is suspect and one at T0 - 3 is not. The
  // recorded time counts, not the present one, so shifted.txt, now an hour and a second later, is
  // judged by its T0.
  int64_t suspectFrom = kNothingSuspect;
};

// The mode stays at 0644 here; a row that needs another one changes the returned item, as the
// read-only file below does.
PresentItem File(const std::string& name, uint64_t size, int64_t utc, long ns = 0) {
  PresentItem p;
  p.name = name, p.size = size, p.utc = utc, p.nanoseconds = ns;
  return p;
}
PresentItem Dir(const std::string& name, int64_t utc) {
  PresentItem p;
  p.name = name, p.dir = true, p.utc = utc;
  return p;
}

// Builds the rows of the merge table. Each row gives the options, what is on disk, what is
// recorded, the list to be returned and the lines to be left. The checks that go with these are in
// TableOverRealDirectories.
std::vector<SnapshotCase> SnapshotCases() {
  using A = After;
  using D = Data;
  // An even second at midday in mid-month, so that small steps change one thing at a time. T0 + 1
  // is still in the same two-second unit, T0 + 2 is in the next, and a shift of five hours back
  // stays on the same day.
  const int64_t T0 = UtcSeconds(1996, 3, 10, 12, 30, 0);
  const int64_t day = 86400;
  const int64_t y1970 = 86400;  // 02-01-1970 00:00:00, no DOS date
  // The low word is 5, the same as the small files' size, so only the high word tells the two
  // sizes apart.
  const uint64_t big = (uint64_t(1) << 32) + 5;
  PresentItem readOnly = File("ro.txt", 5, T0);
  readOnly.mode = 0444;
  std::vector<SnapshotCase> c;
  auto add = [&](SnapshotCase k) { c.push_back(std::move(k)); };

  add({"empty directory, no section", false, 99, false, {}, {}, {}, {}});
  add({"new file", false, 99, false, {File("a.txt", 5, T0)}, {}, {{"a.txt", 0, D::Present}},
       {{"a.txt", A::FromPresent}}});
  // Read-only protection does not keep a new file from being recorded. It matters only for the
  // line of an entry that is gone, as the "ro" rows further down show.
  add({"new read-only file is recorded", false, 99, false, {readOnly}, {},
       {{"ro.txt", 0, D::Present}}, {{"ro.txt", A::FromPresent}}});
  add({"new directory with option S", true, 99, false, {Dir("sub", T0)}, {},
       {{"sub", 0, D::Present}}, {{"sub", A::FromPresent}}});
  add({"unchanged file", false, 99, false, {File("a.txt", 5, T0)}, {{"a.txt", Rec(5, T0)}},
       {{"a.txt", 0, D::Recorded}}, {{"a.txt", A::Untouched}}});
  add({"changed minute", false, 99, false, {File("a.txt", 5, T0 + 60)}, {{"a.txt", Rec(5, T0)}},
       {{"a.txt", 2, D::Present}}, {{"a.txt", A::FromPresent}}});
  add({"one byte more", false, 99, false, {File("a.txt", 6, T0)}, {{"a.txt", Rec(5, T0)}},
       {{"a.txt", 2, D::Present}}, {{"a.txt", A::FromPresent}}});
  add({"size high compared", false, 99, false, {File("big", big, T0), File("same", big, T0)},
       {{"big", Rec(5, T0)}, {"same", Rec(big, T0)}},
       {{"big", 2, D::Present}, {"same", 0, D::Recorded}},
       {{"big", A::FromPresent}, {"same", A::Untouched}}});
  add({"gone file gets a mark", false, 99, false, {}, {{"gone.txt", Rec(5, T0)}},
       {{"gone.txt", 1, D::Recorded}}, {{"gone.txt", A::MarkedNow}}});
  // The old mark is a day old and must be replaced by one of the present moment. The age of a mark
  // therefore counts from the last snapshot that wrote it, not from the day the file disappeared.
  add({"a later snapshot rewrites the mark", false, 99, false, {},
       {{"gone.txt", Rec(5, T0), day}}, {{"gone.txt", 1, D::Recorded}},
       {{"gone.txt", A::MarkedNow}}});
  // The mark is set 5 * 86400 = 432000 seconds before the start. The snapshot runs at the start or
  // later, so the age is at least the full five days, and the limit itself already counts as
  // expired.
  add({"mark of exactly KeepDeleted days expires", false, 5, false, {},
       {{"gone.txt", Rec(5, T0), 5 * day, true}}, {}, {{"gone.txt", A::None}}});
  // Ten minutes short of five days. The margin keeps a slow run from crossing the limit between
  // writing the mark and taking the snapshot.
  add({"mark younger than KeepDeleted stays", false, 5, false, {},
       {{"gone.txt", Rec(5, T0), 5 * day - 600}}, {{"gone.txt", 1, D::Recorded}},
       {{"gone.txt", A::MarkedNow}}});
  add({"KeepDeleted 0 expires every mark", false, 0, false, {},
       {{"gone.txt", Rec(5, T0), 0, true}, {"old.txt", Rec(5, T0), day, true}}, {},
       {{"gone.txt", A::None}, {"old.txt", A::None}}});
  // The state is 2 although size and time agree, because a file that was marked as gone has come
  // back. The list carries the recorded data, and the line is written again from the present
  // entry, which takes the mark away.
  add({"present again under a valid mark, same data", false, 99, false, {File("a.txt", 5, T0)},
       {{"a.txt", Rec(5, T0), 3600}}, {{"a.txt", 2, D::Recorded}}, {{"a.txt", A::FromPresent}}});
  add({"present again under a valid mark, changed", false, 99, false, {File("a.txt", 6, T0)},
       {{"a.txt", Rec(5, T0), 3600}}, {{"a.txt", 2, D::Present}}, {{"a.txt", A::FromPresent}}});
  // Expiry comes before the merge. Once the two-day-old mark has been dropped there is no record
  // left to compare with, so the file is new with state 0, not 2 as under a valid mark.
  add({"present again after expiry is new", false, 1, false, {File("a.txt", 5, T0)},
       {{"a.txt", Rec(5, T0), 2 * day, true}}, {{"a.txt", 0, D::Present}}, {{"a.txt", A::FromPresent}}});
  // Keys match by exact bytes, so the old spelling is gone and the new one is new. Both fold to
  // the same name; the bytes then decide the order, and 'R' (0x52) comes before 'r' (0x72).
  add({"case-only rename: gone and new, each its own key", false, 99, false,
       {File("README.TXT", 5, T0)}, {{"readme.txt", Rec(5, T0)}},
       {{"README.TXT", 0, D::Present}, {"readme.txt", 1, D::Recorded}},
       {{"README.TXT", A::FromPresent}, {"readme.txt", A::MarkedNow}}});
  // A change of kind counts as a change whatever the times say; here the time is the same on both
  // sides.
  add({"file became directory", true, 99, false, {Dir("item", T0)}, {{"item", Rec(5, T0)}},
       {{"item", 2, D::Present}}, {{"item", A::FromPresent}}});
  add({"directory became file", true, 99, false, {File("item", 5, T0)},
       {{"item", Rec(0, T0, "D----")}}, {{"item", 2, D::Present}}, {{"item", A::FromPresent}}});
  // Without the option a recorded directory is passed over, so its absence from the listing is not
  // taken for a deletion and its line gets no mark.
  add({"directory without option S: neither listed nor recorded", false, 99, false,
       {Dir("sub", T0)}, {{"sub", Rec(0, T0, "D----")}}, {}, {{"sub", A::Untouched}}});
  // Expiry still applies to directories that are otherwise passed over: the mark two days old goes
  // at KeepDeleted 1. The mark of 3600 seconds stays as written, and is not renewed, because the
  // entry is skipped.
  add({"directory without option S: an expired mark still goes", false, 1, false,
       {Dir("sub", T0)}, {{"sub", Rec(0, T0, "D----"), 2 * day, true}, {"gone", Rec(0, T0, "D----"), 3600}},
       {}, {{"sub", A::None}, {"gone", A::Untouched}}});
  // Unlike a file, a directory back under a valid mark has state 0. Its line is still rewritten,
  // since the mark has to go.
  add({"directory present again under a mark", true, 99, false, {Dir("sub", T0)},
       {{"sub", Rec(0, T0, "D----"), 3600}}, {{"sub", 0, D::Recorded}}, {{"sub", A::FromPresent}}});
  // 7213 seconds are two hours and 13 seconds, which would make a file changed. For a directory
  // the time is not looked at and the recorded line stays.
  add({"directories are not compared", true, 99, false, {Dir("sub", T0 + 7213)},
       {{"sub", Rec(0, T0, "D----")}}, {{"sub", 0, D::Recorded}}, {{"sub", A::Untouched}}});
  add({"gone directory", true, 99, false, {}, {{"sub", Rec(0, T0, "D----")}},
       {{"sub", 1, D::Recorded}}, {{"sub", A::MarkedNow}}});
  // Such a shift is what a change of clock or zone leaves behind on a file system that keeps local
  // time. The line is not rewritten, so the recorded time stays the one later runs compare with.
  add({"whole-hour shifts are no change", false, 99, false,
       {File("a", 5, T0 + 3600), File("b", 5, T0 - 5 * 3600)},
       {{"a", Rec(5, T0)}, {"b", Rec(5, T0)}}, {{"a", 0, D::Recorded}, {"b", 0, D::Recorded}},
       {{"a", A::Untouched}, {"b", A::Untouched}}});
  add({"across midnight, days one apart: unchanged", false, 99, false,
       {File("a", 5, UtcSeconds(1996, 3, 11, 0, 30, 0))},
       {{"a", Rec(5, UtcSeconds(1996, 3, 10, 23, 30, 0))}}, {{"a", 0, D::Recorded}},
       {{"a", A::Untouched}}});
  add({"across a month's end, an hour: unchanged", false, 99, false,
       {File("a", 5, UtcSeconds(1996, 4, 1, 0, 30, 0))},
       {{"a", Rec(5, UtcSeconds(1996, 3, 31, 23, 30, 0))}}, {{"a", 0, D::Recorded}},
       {{"a", A::Untouched}}});
  add({"a year apart: changed", false, 99, false, {File("a", 5, UtcSeconds(1997, 3, 10, 12, 30, 0))},
       {{"a", Rec(5, T0)}}, {{"a", 2, D::Present}}, {{"a", A::FromPresent}}});
  // A whole number of hours, but 24 of them: only shifts of less than a day are excused.
  add({"a day apart, the same time: changed", false, 99, false,
       {File("a", 5, UtcSeconds(1996, 3, 11, 12, 30, 0))}, {{"a", Rec(5, T0)}}, {{"a", 2, D::Present}},
       {{"a", A::FromPresent}}});
  // In binary the months are 0001 and 1001, which differ in one bit, so a comparison that lost the
  // top bit of the month would take the two dates for the same.
  add({"months 1 and 9: changed", false, 99, false,
       {File("a", 5, UtcSeconds(1996, 9, 15, 12, 30, 0))},
       {{"a", Rec(5, UtcSeconds(1996, 1, 15, 12, 30, 0))}}, {{"a", 2, D::Present}},
       {{"a", A::FromPresent}}});
  add({"months 1 and 2 differ", false, 99, false, {File("a", 5, UtcSeconds(1996, 2, 15, 12, 30, 0))},
       {{"a", Rec(5, UtcSeconds(1996, 1, 15, 12, 30, 0))}}, {{"a", 2, D::Present}},
       {{"a", A::FromPresent}}});
  add({"days two apart", false, 99, false, {File("a", 5, UtcSeconds(1996, 3, 12, 12, 30, 0))},
       {{"a", Rec(5, T0)}}, {{"a", 2, D::Present}}, {{"a", A::FromPresent}}});
  // 12:30:00 and 12:30:01.9 share the unit that begins at 12:30:00; the fraction does not round up
  // into the next one.
  add({"same two-second unit", false, 99, false, {File("a", 5, T0 + 1, 900000000)},
       {{"a", Rec(5, T0)}}, {{"a", 0, D::Recorded}}, {{"a", A::Untouched}}});
  // Only one second apart, yet changed: 12:30:01 belongs to the unit of 12:30:00 and 12:30:02
  // starts a new one. The units decide, not the distance between the times.
  add({"next two-second unit", false, 99, false, {File("a", 5, T0 + 2)}, {{"a", Rec(5, T0 + 1)}},
       {{"a", 2, D::Present}}, {{"a", A::FromPresent}}});
  add({"1970: the same second", false, 99, false, {File("a", 5, y1970, 500000000)},
       {{"a", Rec(5, y1970)}}, {{"a", 0, D::Recorded}}, {{"a", A::Untouched}}});
  add({"1970: the next two-second unit", false, 99, false, {File("a", 5, y1970 + 2)}, {{"a", Rec(5, y1970)}},
       {{"a", 2, D::Present}}, {{"a", A::FromPresent}}});
  add({"1970: an hour's shift is no change", false, 99, false, {File("a", 5, y1970 + 3600)},
       {{"a", Rec(5, y1970)}}, {{"a", 0, D::Recorded}}, {{"a", A::Untouched}}});
  add({"1970 against 1996", false, 99, false, {File("a", 5, y1970)}, {{"a", Rec(5, T0)}},
       {{"a", 2, D::Present}}, {{"a", A::FromPresent}}});
  add({"1970: a size change", false, 99, false, {File("a", 6, y1970)}, {{"a", Rec(5, y1970)}},
       {{"a", 2, D::Present}}, {{"a", A::FromPresent}}});
  // A line with the read-only letter is left as it is when the entry is gone. The first gets no
  // mark, and the mark the second already has is not renewed. Both entries are still listed with
  // state 1.
  add({"gone read-only entry keeps its line", false, 99, false, {},
       {{"ro", Rec(5, T0, "--R--")}, {"ro2", Rec(5, T0, "--R--"), 3600}},
       {{"ro", 1, D::Recorded}, {"ro2", 1, D::Recorded}},
       {{"ro", A::Untouched}, {"ro2", A::Untouched}}});
  add({"gone system entry without option A keeps its line", false, 99, false, {},
       {{"sys", Rec(5, T0, "---S-")}}, {{"sys", 1, D::Recorded}}, {{"sys", A::Untouched}}});
  // The same line as in the row before. Option A lifts the protection, so this time the line gets
  // its mark.
  add({"gone system entry with option A gets a mark", false, 99, true, {},
       {{"sys", Rec(5, T0, "---S-")}}, {{"sys", 1, D::Recorded}}, {{"sys", A::MarkedNow}}});
  // The key is passed over in any case of its letters, before its value is parsed. Otherwise the
  // stamp, or "junk", would count as an invalid line and end the snapshot.
  add({"Last Replication is never an entry", false, 99, false, {},
       {{"Last Replication", "05-MAR-96; 13:49:33"}, {"LAST replication", "junk"}}, {},
       {{"Last Replication", A::Untouched}, {"LAST replication", A::Untouched}}});
  // Nothing is listed or recorded here, so the test also checks that no state file came into
  // being. This works only because the names made here are spelt differently from the state file's
  // own.
  add({"names the listing leaves out", false, 99, false,
       {File(".hidden", 1, T0), File("!mirrove.ini", 1, T0), File("!Mirrove.Log", 1, T0),
        File("!MIRROVE.LOG", 1, T0), Dir("sub", T0)},
       {}, {}, {}});
  // Letters are folded to lower case, so 'A' counts as 0x61. That puts '[' (0x5B) and '_' (0x5F)
  // before it, though the byte of 'A' is lower than both. Names equal after folding are ordered by
  // bytes, "A" before "a". Bytes above 127 come last. The directory must tell "a" from "A" for
  // this row to work.
  add({"names in order, ASCII folded then bytes", false, 99, false,
       {File("b", 1, T0), File("A", 1, T0), File("a", 1, T0), File("B", 1, T0), File("_x", 1, T0),
        File("[y", 1, T0), File("~z", 1, T0), File("\xc3\xa9", 1, T0)},
       {},
       {{"[y", 0, D::Present}, {"_x", 0, D::Present}, {"A", 0, D::Present}, {"a", 0, D::Present},
        {"B", 0, D::Present}, {"b", 0, D::Present}, {"~z", 0, D::Present},
        {"\xc3\xa9", 0, D::Present}},
       {{"[y", A::FromPresent}, {"_x", A::FromPresent}, {"A", A::FromPresent},
        {"a", A::FromPresent}, {"B", A::FromPresent}, {"b", A::FromPresent},
        {"~z", A::FromPresent}, {"\xc3\xa9", A::FromPresent}}});
  // Only an unchanged file, present and recorded without a mark, can be
  // suspect; the snapshot writes nothing for it.
  add({"records at or after the suspect limit", true, 99, false,
       {File("at.txt", 5, T0), File("before.txt", 5, T0 - 3), File("changed.txt", 6, T0),
        File("marked.txt", 5, T0), File("new.txt", 5, T0), File("shifted.txt", 5, T0 + 3600 + 1),
        Dir("sub", T0)},
       {{"at.txt", Rec(5, T0)}, {"before.txt", Rec(5, T0 - 3)}, {"changed.txt", Rec(5, T0)},
        {"gone.txt", Rec(5, T0)}, {"marked.txt", Rec(5, T0), 3600}, {"shifted.txt", Rec(5, T0)},
        {"sub", Rec(0, T0, "D----")}},
       {{"at.txt", 0, D::Recorded, true}, {"before.txt", 0, D::Recorded}, {"changed.txt", 2, D::Present},
        {"gone.txt", 1, D::Recorded}, {"marked.txt", 2, D::Recorded}, {"new.txt", 0, D::Present},
        {"shifted.txt", 0, D::Recorded, true}, {"sub", 0, D::Recorded}},
       {{"at.txt", A::Untouched}, {"before.txt", A::Untouched}, {"changed.txt", A::FromPresent},
        {"gone.txt", A::MarkedNow}, {"marked.txt", A::FromPresent}, {"new.txt", A::FromPresent},
        {"shifted.txt", A::Untouched}, {"sub", A::Untouched}},
       T0 - 2});
  // The files are created as c, a, b and the lines written as d, b. The result is sorted by name,
  // so it follows neither of these orders.
  add({"recorded and new entries interleave", false, 99, false,
       {File("c.txt", 1, T0), File("a.txt", 1, T0), File("b.txt", 5, T0)},
       {{"d.txt", Rec(5, T0)}, {"b.txt", Rec(5, T0)}},
       {{"a.txt", 0, D::Present}, {"b.txt", 0, D::Recorded}, {"c.txt", 0, D::Present},
        {"d.txt", 1, D::Recorded}},
       {{"a.txt", A::FromPresent}, {"b.txt", A::Untouched}, {"c.txt", A::FromPresent},
        {"d.txt", A::MarkedNow}}});
  return c;
}

// Each case builds a directory, writes its recorded lines to disk, takes one snapshot, and then
// checks the returned list and the state file as read back from disk. The order matters: the
// expected present data is read from the directory after the snapshot.
TEST_F(SnapshotFixture, TableOverRealDirectories) {
  const std::vector<SnapshotCase> cases = SnapshotCases();
  int n = 0;
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string dir = MakeDir("case" + std::to_string(n++));
    platform::ResetProfileCache();
    // The options belong to the fixture and last from one case to the next, so each case sets all
    // three.
    options_.includeSubdirs = c.subdirs;
    options_.keepDeleted = c.keepDeleted;
    options_.overrideProtection = c.optionA;

    for (const PresentItem& p : c.present) {
      const std::string path = dir + "/" + p.name;
      if (p.dir) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        SetTimes(path, p.utc, p.nanoseconds);
      } else {
        MakeFile(path, p.size, p.utc, p.nanoseconds, p.mode);
      }
    }
    // Taken before the marks are written and before the snapshot, and paired with end below. A new
    // mark must lie between the two, and the ages of the old marks count back from here.
    const int64_t start = platform::CurrentTimeSeconds();
    std::map<std::string, std::string> written;
    std::set<std::string> expiring;
    for (const RecordItem& r : c.recorded) {
      std::string value = r.line;
      // With a start of 1000000 and an age of 3600 the line gets ",D996400" at its end.
      if (r.markAge) value += ",D" + std::to_string(start - *r.markAge);
      written[r.key] = value;
      if (r.expires) expiring.insert(r.key);
      platform::WritePrivateProfileString(kPartner, r.key, value, StateFilePath(dir),
                                          platform::KeyMatch::Exact);
    }
    // Another partner's section holds a line this snapshot must never read.
    if (!c.recorded.empty())
      platform::WritePrivateProfileString(kOtherPartner, "a.txt", "not a line", StateFilePath(dir),
                                          platform::KeyMatch::Exact);
    // The lines go to disk first and the cache is dropped after that, so the snapshot has to read
    // and parse the file itself.
    ASSERT_TRUE(platform::FlushAllProfiles());
    platform::ResetProfileCache();

    EntryList list;
    list.items.resize(3);  // whatever the caller held is dropped
    ASSERT_EQ(ReadSnapshot(ctx_, dir, list, kPartner, c.suspectFrom), SnapshotResult::Ok);
    const int64_t end = platform::CurrentTimeSeconds();
    EXPECT_FALSE(progress_.CancelRequested());

    // The list: names, order, states, and whose data each entry carries.
    std::vector<std::string> names;
    for (const EntryRecord& e : list.items) names.push_back(e.data.cFileName);
    std::vector<std::string> expectedNames;
    for (const ListItem& l : c.list) expectedNames.push_back(l.name);
    // A fatal check, because the loop below pairs the two lists by index and would read past the
    // end if the lengths differed.
    ASSERT_EQ(names, expectedNames);
    for (size_t i = 0; i < c.list.size(); ++i) {
      const ListItem& want = c.list[i];
      const EntryRecord& got = list.items[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(int(got.StateFlags), int(want.state));
      EXPECT_EQ(got.suspect, want.suspect);
      if (want.data == Data::Present) {
        // The entry is looked up on disk again, so the comparison covers what the file system
        // really holds, mode included, and not only what the row asked for.
        platform::FindData now;
        ASSERT_TRUE(platform::GetEntry(dir + "/" + want.name, now));
        EXPECT_EQ(got.data.ftLastWriteTime, now.ftLastWriteTime);
        EXPECT_EQ(got.data.Size(), now.Size());
        EXPECT_EQ(got.data.dwFileAttributes, now.dwFileAttributes);
        EXPECT_EQ(got.data.mode, now.mode);
      } else {
        // The expected data comes from the line as written, with its mark if it had one. A
        // recorded line has no mode, so mode is checked for present data only.
        ParsedStateLine p = ParseStateLine(written.at(want.name));
        EXPECT_EQ(got.data.ftLastWriteTime, p.lastWrite);
        EXPECT_EQ(got.data.nFileSizeHigh, p.sizeHigh);
        EXPECT_EQ(got.data.nFileSizeLow, p.sizeLow);
        EXPECT_EQ(got.data.dwFileAttributes, p.attributes);
      }
      // The line as it was, for every entry the snapshot took as recorded.
      auto old = written.find(want.name);
      // An expired line does not count as a record, even if the same name exists again. A line
      // with a valid mark does count, and recordedLine must then carry it whole, mark included.
      const bool recorded = old != written.end() && !expiring.count(want.name);
      EXPECT_EQ(got.hasRecord, recorded);
      EXPECT_EQ(got.recordedLine, recorded ? old->second : std::string());
    }

    // The state file, as it reached the disk.
    ASSERT_TRUE(platform::FlushAllProfiles());
    platform::ResetProfileCache();
    // A multiset, so that a key that stands twice in the section shows up as a difference.
    std::multiset<std::string> keysLeft;
    for (const LineItem& l : c.lines) {
      SCOPED_TRACE("line " + l.key);
      const std::string line = ReadLine(dir, kPartner, l.key);
      switch (l.after) {
        case After::Untouched:
          EXPECT_EQ(line, written.at(l.key));
          keysLeft.insert(l.key);
          break;
        case After::None:
          EXPECT_EQ(line, "\x01none");
          break;
        case After::FromPresent: {
          platform::FindData now;
          ASSERT_TRUE(platform::GetEntry(dir + "/" + l.key, now));
          // The arguments false and 0 ask for a line without a mark, so this also proves that an
          // old mark is gone once the entry is back.
          EXPECT_EQ(line, FormatStateLine(now, false, 0));
          keysLeft.insert(l.key);
          break;
        }
        case After::MarkedNow: {
          std::string base;
          for (const RecordItem& r : c.recorded)
            if (r.key == l.key) base = r.line;
          // The cut is made at the last ",D", because a directory's letters "D----" produce one as
          // well. What remains must be the line without any mark; had the new mark been added
          // behind an old one, the old one would still be there and the comparison would fail.
          EXPECT_EQ(line.substr(0, line.rfind(",D")), base);
          ParsedStateLine p = ParseStateLine(line);
          EXPECT_TRUE(p.deleted) << line;
          // Marks are 32-bit values, so the clock readings are narrowed in the same way before the
          // comparison.
          EXPECT_GE(p.markSeconds, int32_t(start));
          EXPECT_LE(p.markSeconds, int32_t(end));
          keysLeft.insert(l.key);
          break;
        }
      }
    }
    std::vector<std::string> keys = platform::GetPrivateProfileKeys(kPartner, StateFilePath(dir));
    // The whole section is compared, not only the keys named in the row, so a line written for a
    // name that should have been left out is found too.
    EXPECT_EQ(std::multiset<std::string>(keys.begin(), keys.end()), keysLeft);
    if (c.recorded.empty() && keysLeft.empty()) {
      EXPECT_FALSE(std::filesystem::exists(StateFilePath(dir))) << "nothing to write, yet written";
    }
    if (!c.recorded.empty()) {
      EXPECT_EQ(ReadLine(dir, kOtherPartner, "a.txt"), "not a line");
    }
  }
}

// ---- Failures ------------------------------------------------------------------

TEST_F(SnapshotFixture, InvalidLineStopsTheRun) {
  const int64_t T0 = UtcSeconds(1996, 3, 10, 12, 30, 0);
  // In order: no line at all, an empty value, slashes in place of dashes, a time without seconds,
  // a month 13, a 30 February, and an hour 24. The last three have the right shape and fail only
  // on their values.
  const char* badValues[] = {
      "garbage",
      "",
      "0 1234,05/03/1996,13:49:33,----A",
      "0 1234,05-03-1996,13:49",
      "0 5,10-13-1996,12:00:00,-----",
      "0 5,30-02-1996,12:00:00,-----",
      "0 5,10-03-1996,24:00:00,-----",
  };
  // One day: the mark two days old below has expired, and the one an hour old has not.
  options_.keepDeleted = 1;
  int n = 0;
  for (const char* bad : badValues) {
    SCOPED_TRACE(bad);
    // The round before ended with a request to cancel and one message box shown. The flag, the
    // backend and the report are renewed so that each value is judged alone and exactly one box
    // can be expected.
    status_.State().abortRequested = false;
    win::SetBackend(win::headless::Make());
    ResetReport();
    const std::string dir = MakeDir("bad" + std::to_string(n++));
    const std::string path = StateFilePath(dir);
    MakeFile(dir + "/b.txt", 5, T0);
    MakeFile(dir + "/a.txt", 5, T0);
    const int64_t now = platform::CurrentTimeSeconds();
    const std::string expired = Rec(5, T0) + ",D" + std::to_string(now - 2 * 86400);
    const std::string marked = Rec(5, T0) + ",D" + std::to_string(now - 3600);
    // File order: an expired mark, the bad line, then a line never reached.
    platform::WritePrivateProfileString(kPartner, "old", expired, path, platform::KeyMatch::Exact);
    platform::WritePrivateProfileString(kPartner, "bad", bad, path, platform::KeyMatch::Exact);
    platform::WritePrivateProfileString(kPartner, "b.txt", marked, path, platform::KeyMatch::Exact);
    ASSERT_TRUE(platform::FlushAllProfiles());
    platform::ResetProfileCache();

    EntryList list;
    ASSERT_EQ(ReadSnapshot(ctx_, dir, list, kPartner), SnapshotResult::InvalidLine);
    EXPECT_TRUE(progress_.CancelRequested());

    // The list is the present listing, every state 0.
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list.items[0].data.cFileName, "a.txt");
    EXPECT_EQ(list.items[1].data.cFileName, "b.txt");
    // The file b.txt is present under a valid mark, which gives state 2 in a finished snapshot.
    // State 0 shows that the unfinished merge was dropped in favour of the plain listing.
    for (const EntryRecord& e : list.items) {
      EXPECT_EQ(int(e.StateFlags), 0);
      EXPECT_EQ(e.data.ftLastWriteTime, platform::UnixToFileTime(T0, 0));
    }

    // The message quotes key and value as they stand in the file; for the empty value it contains
    // "bad=" and nothing after it.
    const std::string message = "Invalid entry \"bad=" + std::string(bad) + "\" in " + path + ".";
    const auto& boxes = win::headless::ShownBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Mirrovel Problem " + message);
    EXPECT_TRUE(std::any_of(report_.lines.begin(), report_.lines.end(), [&](const std::string& l) {
      return l.find(message) != std::string::npos;
    })) << "not logged";

    // The expired key stays deleted; nothing else was written.
    ASSERT_TRUE(platform::FlushAllProfiles());
    platform::ResetProfileCache();
    EXPECT_EQ(ReadLine(dir, kPartner, "old"), "\x01none");
    EXPECT_EQ(ReadLine(dir, kPartner, "bad"), bad);
    EXPECT_EQ(ReadLine(dir, kPartner, "b.txt"), marked);
    // The file a.txt is new and would get a line from a snapshot that finished. After an invalid
    // line no new lines are written either.
    EXPECT_EQ(ReadLine(dir, kPartner, "a.txt"), "\x01none");
  }
}

TEST_F(SnapshotFixture, UnreadableDirectoryIsNotEmpty) {
  const int64_t T0 = UtcSeconds(1996, 3, 10, 12, 30, 0);
  const std::string dir = MakeDir("listed");
  MakeFile(dir + "/a.txt", 5, T0);
  const std::string line = Rec(5, T0);
  // One line has its file and the other has none. If a failed listing were taken for an empty
  // directory, both would be marked as gone, which is what this test rules out.
  platform::WritePrivateProfileString(kPartner, "a.txt", line, StateFilePath(dir),
                                      platform::KeyMatch::Exact);
  platform::WritePrivateProfileString(kPartner, "gone.txt", line, StateFilePath(dir),
                                      platform::KeyMatch::Exact);
  ASSERT_TRUE(platform::FlushAllProfiles());
  MakeFile(Path("plain-file"), 1, T0);

  struct Case {
    const char* title;
    std::string directory;
    const char* faults;
  };
  const Case cases[] = {
      {"listing fails", dir, "list:1"},
      {"vanished directory", Path("no-such-directory"), ""},
      {"not a directory", Path("plain-file"), ""},
  };
  // The three rows fail in different ways: a directory that exists but whose listing is made to
  // fail, a path that does not exist, and a path that is a file. All must give the same result,
  // the same message and an empty list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ResetReport();
    platform::ResetProfileCache();
    ASSERT_TRUE(testing_fs::faults::Configure(c.faults));
    EntryList list;
    // Two stale entries, so that the check for an empty list shows that the failed call cleared
    // it.
    list.items.resize(2);
    // This check is not fatal on purpose: a fatal one would leave the test before the next line
    // switches the injected failure off.
    EXPECT_EQ(ReadSnapshot(ctx_, c.directory, list, kPartner), SnapshotResult::Unreadable);
    testing_fs::faults::Configure("");
    EXPECT_EQ(list.count(), 0u);
    EXPECT_FALSE(progress_.CancelRequested());
    EXPECT_FALSE(platform::ProfileDirty(StateFilePath(c.directory)));
    const std::string message = "Directory " + c.directory + " could not be read.";
    EXPECT_TRUE(std::any_of(report_.lines.begin(), report_.lines.end(), [&](const std::string& l) {
      return l.find(message) != std::string::npos;
    })) << "not logged";
    // No record was taken for gone: both lines are as they were.
    EXPECT_EQ(ReadLine(dir, kPartner, "a.txt"), line);
    EXPECT_EQ(ReadLine(dir, kPartner, "gone.txt"), line);
  }
  // The same directory, listed, is fine.
  EntryList list;
  EXPECT_EQ(ReadSnapshot(ctx_, dir, list, kPartner), SnapshotResult::Ok);
  EXPECT_EQ(list.count(), 2u);
}

TEST_F(SnapshotFixture, DirectoryWithoutReadPermission) {
  const std::string dir = MakeDir("locked");
  MakeFile(dir + "/a.txt", 5, UtcSeconds(1996, 3, 10, 12, 30, 0));
  // Others may pass through the root directory but not list it. Without this an unprivileged child
  // could not reach the inner directory at all, and the result would say nothing about the
  // permissions set on it.
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0311), 0);  // may enter, may not list
  // An ordinary user is bound by the mode bits, so the snapshot can run right here. The rest of
  // the test is for root, to whom the bits do not apply.
  if (geteuid() != 0) {
    EntryList list;
    EXPECT_EQ(ReadSnapshot(ctx_, dir, list, kPartner), SnapshotResult::Unreadable);
    EXPECT_EQ(list.count(), 0u);
    return;
  }
  // Root reads any directory: run the snapshot as an unprivileged user.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order is needed: once the user id has been given up, the process may no longer change
    // its groups.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    // If the directory opens even now, the file system or the environment does not enforce the
    // mode, and the test would prove nothing.
    if (::opendir(dir.c_str()) != nullptr) _exit(4);  // permissions not enforced here
    EntryList list;
    SnapshotResult r = ReadSnapshot(ctx_, dir, list, kPartner);
    // The child reports by its exit status, since a failed check would be recorded only in its own
    // copy of the test state: 0 for the expected result, 1 for a wrong one, 3 and 4 for a case
    // that cannot be tested. Leaving through _exit skips the exit handlers inherited from the
    // parent.
    _exit(r == SnapshotResult::Unreadable && list.count() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only after a normal exit; a child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)
    GTEST_SKIP() << "cannot run as an unprivileged user here (" << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Pieces --------------------------------------------------------------------

TEST(SnapshotNames, CompareNamesAgreesWithTheFoldedOrder) {
  // The expected values are exactly -1, 0 or 1, not just a sign. The exact result repeats the
  // folded one unless that is 0, and only then do the bytes decide.
  struct Row {
    const char* a;
    const char* b;
    int folded;
    int exact;
  };
  // For "Z" and "_" the byte order would give the opposite answer: 'Z' is 0x5A and '_' is 0x5F,
  // but folded to 'z' (0x7A) it comes after. "abc" comes after "ABC" in the exact comparison
  // because 'a' is 0x61 and 'A' is 0x41.
  const Row rows[] = {
      {"abc", "ABC", 0, 1},   {"ABC", "abc", 0, -1}, {"abc", "abc", 0, 0},
      {"a", "B", -1, -1},     {"B", "a", 1, 1},      {"_", "a", -1, -1},
      {"Z", "_", 1, 1},       {"[", "a", -1, -1},    {"ab", "abc", -1, -1},
      {"AB", "abc", -1, -1},  {"", "a", -1, -1},     {"\xc3\xa9", "z", 1, 1},
      {"\xc3\xa9", "\xc3\x89", 1, 1},  // no folding beyond ASCII
      {"readme.txt", "README.TXT", 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(CompareNamesIgnoreCase(r.a, r.b), r.folded);
    EXPECT_EQ(CompareNames(r.a, r.b), r.exact);
  }

  // Generated names over an alphabet with the awkward neighbours of the
  // letters and a byte above 127: short ones, and long ones that share a
  // front of eight bytes or more, also differing only in case within it, so
  // that the first difference falls at every position of a long name.
  const std::string alphabet = "aAbBzZ_[`{~09.\xe9\xc9";
  // The empty front stands twice to make short names more frequent. The last two fronts differ
  // only in the case of their eighth byte. In the alphabet '[' and '{', like the two bytes above
  // 127, differ by 0x20 just as the cases of a letter do, so folding that reaches beyond A to Z is
  // caught.
  const std::string fronts[] = {"", "", "photos-2026", "PHOTOS-2026", "Photos-2026-", "abcdefgh", "abcdefgH"};
  // The seed is fixed, and the standard defines the numbers this generator returns. Taking
  // remainders, with no library distribution, keeps the names the same on every platform, so a
  // failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) {
    std::string s = fronts[rng() % std::size(fronts)];
    // Short names get 0 to 4 bytes and the others 0 to 11 after their front. Length 0 is allowed,
    // so empty names and exact duplicates turn up and the equal case is tested as well.
    int len = int(rng() % (s.empty() ? 5 : 12));
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    names.push_back(s);
  }
  // A plain reference for the comparison under test: only A to Z are folded. The comparison of
  // std::string then orders bytes as unsigned values, so those above 127 come after ASCII.
  auto fold = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  // All 250000 ordered pairs are checked, each name against itself included. The checks are fatal
  // so that an error stops at its first pair and does not flood the log.
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      const int f = CompareNamesIgnoreCase(a, b);
      const int e = CompareNames(a, b);
      ASSERT_EQ(f == 0, fold(a) == fold(b)) << a << " / " << b;
      ASSERT_EQ(sign(f), sign(fold(a).compare(fold(b)))) << a << " / " << b;
      if (f != 0) {
        // The folded comparison decides whenever it finds a difference, and the exact one must
        // return the very same value. This is why a list sorted by CompareNames is also in folded
        // order.
        ASSERT_EQ(e, f) << a << " / " << b;
      }
      ASSERT_EQ(e == 0, a == b) << a << " / " << b;
      ASSERT_EQ(e, -CompareNames(b, a)) << a << " / " << b;
    }
  }
  // Sorted by CompareNames, every pair is in order under both comparisons.
  std::vector<EntryRecord> items;
  for (const std::string& s : names) {
    EntryRecord r;
    r.data.cFileName = s;
    items.push_back(r);
  }
  SortEntries(items);
  // Looking at every pair, not only at neighbours, also finds a comparison that is not transitive,
  // where each neighbour is in order but distant entries are not.
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t j = i + 1; j < items.size(); ++j) {
      ASSERT_LE(CompareNames(items[i].data.cFileName, items[j].data.cFileName), 0);
      ASSERT_LE(CompareNamesIgnoreCase(items[i].data.cFileName, items[j].data.cFileName), 0);
    }
}

TEST(SnapshotNames, SortEntriesIsStable) {
  std::vector<EntryRecord> items;
  const char* names[] = {"b", "a", "B", "a", "A", "b", "a"};
  uint32_t n = 0;
  for (const char* s : names) {
    EntryRecord r;
    r.data.cFileName = s;
    // The size field carries the position before sorting. The three names "a" stood at 1, 3 and 6
    // and must keep that order, as must "b" at 0 and 5.
    r.data.nFileSizeLow = n++;
    items.push_back(r);
  }
  SortEntries(items);
  std::vector<std::pair<std::string, uint32_t>> got;
  for (const EntryRecord& r : items) got.emplace_back(r.data.cFileName, r.data.nFileSizeLow);
  const std::vector<std::pair<std::string, uint32_t>> want = {
      {"A", 4}, {"a", 1}, {"a", 3}, {"a", 6}, {"B", 2}, {"b", 0}, {"b", 5}};
  EXPECT_EQ(got, want);
}

// What a snapshot finds, handed on as it goes.
class RecordingActions : public SnapshotActions {
 public:
  // The overrides only note the call as text in one common list, so the test can check the kinds
  // of findings and also the order between them.
  void RemoveLeftover(const std::string& path, bool directory) override {
    calls.push_back("leftover " + path + (directory ? " (directory)" : ""));
  }
  void ForgetExpired(const std::string& name) override { calls.push_back("forget " + name); }
  void Record(const platform::FindData& entry, int deleted) override {
    calls.push_back("record " + entry.cFileName + (deleted == 1 ? " gone" : ""));
  }
  std::vector<std::string> calls;
};

// The snapshot itself only reads: what it finds reaches its caller in the
// order found, and neither the directory nor the state file changes until
// the caller acts; the engine's snapshot then acts on all of it.
TEST_F(SnapshotFixture, FindingsGoToTheCallerAndTheSnapshotWritesNothing) {
  const int64_t t = UtcSeconds(1996, 3, 10, 12, 30, 0);
  const std::string dir = MakeDir("found");
  const std::string path = StateFilePath(dir);
  MakeFile(dir + "/changed.txt", 7, t);
  MakeFile(dir + "/new.txt", 5, t);
  MakeFile(dir + "/same.txt", 5, t);
  // The name has the form of a temporary file left by an interrupted copy. It must be reported as
  // a leftover and must not appear among the listed entries.
  const std::string leftover = dir + "/.x.txt.mvtmp-0123456789ab";
  MakeFile(leftover, 1, t);
  const int64_t now = platform::CurrentTimeSeconds();
  using platform::KeyMatch;
  platform::WritePrivateProfileString(kPartner, "changed.txt", Rec(5, t), path, KeyMatch::Exact);
  platform::WritePrivateProfileString(kPartner, "gone.txt", Rec(5, t), path, KeyMatch::Exact);
  platform::WritePrivateProfileString(kPartner, "old.txt", Rec(5, t) + ",D" + std::to_string(now - 2 * 86400), path,
                                      KeyMatch::Exact);
  platform::WritePrivateProfileString(kPartner, "same.txt", Rec(5, t), path, KeyMatch::Exact);
  ASSERT_TRUE(platform::FlushAllProfiles());
  platform::ResetProfileCache();
  // The bytes of the state file before the snapshot, for comparison afterwards. They are read once
  // the lines have been flushed, so nothing of the setup is still pending.
  const std::string before = testsupport::ReadFile(path);
  options_.keepDeleted = 1;

  RecordingActions actions;
  SnapshotFinding finding;
  EntryList list;
  ASSERT_EQ(ReadSnapshot(options_, progress_, actions, dir, list, kPartner, kNothingSuspect, finding),
            SnapshotResult::Ok);
  // The leftover comes first, then the expired line, then the entries to record in name order.
  // Nothing is noted for same.txt, because an unchanged file needs no write.
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"leftover " + leftover, "forget old.txt", "record changed.txt",
                                                     "record gone.txt gone", "record new.txt"}));
  // Four entries: old.txt has lost its record and has no file, so it is not listed.
  ASSERT_EQ(list.count(), 4u);
  EXPECT_EQ(int(list.items[0].StateFlags), int(kStateChanged));  // changed.txt
  EXPECT_EQ(int(list.items[1].StateFlags), int(kStateGone));     // gone.txt
  EXPECT_FALSE(list.items[2].hasRecord);                         // new.txt
  EXPECT_EQ(int(list.items[3].StateFlags), int(kStateUnchanged));  // same.txt
  EXPECT_TRUE(testsupport::Exists(leftover)) << "the snapshot removed the leftover itself";
  // Asked before the flush that follows, while a pending write would still show.
  EXPECT_FALSE(platform::ProfileDirty(path)) << "the snapshot wrote the state file itself";
  ASSERT_TRUE(platform::FlushAllProfiles());
  EXPECT_EQ(testsupport::ReadFile(path), before);
  EXPECT_TRUE(report_.lines.empty());

  // The engine's snapshot carries every finding out.
  EntryList acted;
  ASSERT_EQ(ReadSnapshot(ctx_, dir, acted, kPartner), SnapshotResult::Ok);
  EXPECT_FALSE(testsupport::Exists(leftover));
  ASSERT_TRUE(platform::FlushAllProfiles());
  platform::ResetProfileCache();
  EXPECT_EQ(ReadLine(dir, kPartner, "old.txt"), "\x01none");
  // A search limited to position 0 tests how the line begins: the size words are 0 and 7, the new
  // size and not the recorded 5.
  EXPECT_EQ(ReadLine(dir, kPartner, "changed.txt").rfind("0 7,", 0), 0u);
  // For a file a ",D" can only be the mark, since its letters do not begin with D.
  EXPECT_NE(ReadLine(dir, kPartner, "gone.txt").find(",D"), std::string::npos);
  EXPECT_EQ(ReadLine(dir, kPartner, "new.txt").rfind("0 5,", 0), 0u);
}

// An unreadable directory and an invalid line are findings too: the
// snapshot neither logs, nor asks, nor stops the run.
TEST_F(SnapshotFixture, FailuresAreFindingsOfTheSnapshot) {
  RecordingActions actions;
  SnapshotFinding finding;
  EntryList list;
  EXPECT_EQ(ReadSnapshot(options_, progress_, actions, Path("missing"), list, kPartner, kNothingSuspect, finding),
            SnapshotResult::Unreadable);
  // The system's own error is handed to the caller, so that the caller can word the message.
  EXPECT_EQ(finding.listingError, testsupport::SystemError(ENOENT));

  const std::string dir = MakeDir("bad");
  MakeFile(dir + "/a.txt", 5, UtcSeconds(1996, 3, 10, 12, 30, 0));
  const std::string path = StateFilePath(dir);
  platform::WritePrivateProfileString(kPartner, "a.txt", "0 5,10-13-1996,12:00:00,-----", path,
                                      platform::KeyMatch::Exact);
  // The same finding and list are used as in the failed call before. The check further down that
  // no listing error is left shows that each snapshot starts its finding afresh.
  EXPECT_EQ(ReadSnapshot(options_, progress_, actions, dir, list, kPartner, kNothingSuspect, finding),
            SnapshotResult::InvalidLine);
  EXPECT_EQ(finding.invalidLine, "Invalid entry \"a.txt=0 5,10-13-1996,12:00:00,-----\" in " + path + ".");
  EXPECT_FALSE(finding.listingError.failed());
  EXPECT_TRUE(actions.calls.empty());
  EXPECT_FALSE(progress_.CancelRequested());
  EXPECT_TRUE(win::headless::ShownBoxes().empty());
  EXPECT_TRUE(report_.lines.empty());
  EXPECT_EQ(report_.counts.failures, 0u);
}

TEST_F(SnapshotFixture, ListingFilter) {
  std::string temp;
  // The name comes from the function that creates such files, so the filter is tested against the
  // form really in use and not against a copy of it.
  platform::File f = platform::CreateTempBeside(Path("target.txt"), temp);
  ASSERT_TRUE(f.IsOpen());
  const std::string tempName = temp.substr(temp.rfind('/') + 1);
  ASSERT_TRUE(platform::IsTempName(tempName)) << tempName;

  struct Row {
    std::string name;
    bool dir;
    bool subdirs;
    bool skipped;
  };
  // The state and log names are matched in any case but only as a whole: "!MIRROVE.INI.bak" and
  // the name without the exclamation mark stay in the listing. Names with a leading dot are left
  // out, and so is a directory called like the log. For "sub" the answer depends on the option
  // alone.
  const Row rows[] = {
      {"a.txt", false, false, false},      {".profile", false, true, true},
      {".", true, true, true},             {"..", true, true, true},
      {"!MIRROVE.INI", false, true, true}, {"!mirrove.ini", false, true, true},
      {"!Mirrove.Log", false, true, true}, {"!MIRROVE.INI.bak", false, true, false},
      {"MIRROVE.INI", false, true, false}, {"!MIRROVE.LOG", true, true, true},
      {"sub", true, false, true},          {"sub", true, true, false},
      {tempName, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    platform::FindData d;
    d.cFileName = r.name;
    d.dwFileAttributes = r.dir ? platform::FILE_ATTRIBUTE_DIRECTORY : platform::FILE_ATTRIBUTE_ARCHIVE;
    EXPECT_EQ(SkippedByListing(d, r.subdirs), r.skipped);
  }
}

TEST(SnapshotChange, MarkExpiry) {
  struct Row {
    int32_t mark;
    int32_t keepDays;
    int64_t now;
    bool expired;
  };
  const int32_t m = 826033773;
  // A mark has expired when mark + days * 86400 is at or below the present time, all in 32 bits.
  // For 30000 days the product is 2592000000, which wraps to -1702967296; added to the mark it
  // gives -876933523, far below the present time. In the rows after 2038 the mark and the clock
  // both wrap to -2147483643, so zero days expire and one day does not.
  const Row rows[] = {
      {m, 1, m + 86400, true},         // exactly KeepDeleted days: expired
      {m, 1, m + 86399, false},
      {m, 99, m + 99 * 86400, true},
      {m, 99, m + 99 * 86400 - 1, false},
      {m, 0, m, true},                 // KeepDeleted 0: at once
      {m, 0, m - 1, false},            // a mark from the future
      // 32-bit signed arithmetic: 30,000 days overflow and expire at once.
      {m, 30000, m, true},
      // After 2038 both sides wrap alike.
      {int32_t(uint32_t(2147483648u + 5u)), 0, 2147483648LL + 5, true},
      {int32_t(uint32_t(2147483648u + 5u)), 1, 2147483648LL + 5, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.mark) + " + " + std::to_string(r.keepDays) + " days vs " +
                 std::to_string(r.now));
    EXPECT_EQ(MarkExpired(r.mark, r.keepDays, r.now), r.expired);
  }
}

// ---- The change test -----------------------------------------------------------

// Sets TZ for one scope (tzset included), and puts the old value back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // The old value is copied, because the pointer from getenv may no longer be valid once setenv
    // has changed the variable.
    if (old) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    // A variable that was not set is removed again and not left empty, as an empty TZ has a
    // meaning of its own.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The whole change test in one table: FileChanged on sizes and times, and
// for an unchanged file whether the record is suspect by the "Last
// Replication" stamp of the run that recorded it (JudgeFile with
// SuspectFromStamp).
TEST(SnapshotChange, ChangeTestTable) {
  using V = FileVerdict;
  constexpr const char* kNoStamp = nullptr;       // no run in question: nothing is suspect
  constexpr const char* kAbsent = "<absent>";  // the key is missing
  constexpr const char* kUtc = "UTC0";
  // Central Europe by its rule, so that no zone file is needed: the clocks
  // go forward at 02:00 on the last Sunday of March, back at 03:00 on the
  // last Sunday of October.
  constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";
  // The recorded side has no nanoseconds, since a line stores whole seconds. Each row names its
  // zone, because the stamp is read as local time.
  struct Row {
    std::string title;
    int64_t present;
    long presentNs;
    uint64_t presentSize;
    int64_t recorded;
    uint64_t recordedSize;
    const char* stamp;
    const char* zone;
    V verdict;
  };
  const int64_t T0 = UtcSeconds(1996, 3, 10, 12, 30, 0);
  const int64_t hour = 3600, day = 86400;
  const int64_t y1970 = 86400;  // 02-01-1970 00:00:00, no DOS date
  // Beyond 2107, the last year a DOS date can hold, as 1970 is before the first one, 1980.
  const int64_t y2110 = UtcSeconds(2110, 6, 1, 12, 0, 0);
  const uint64_t big = (uint64_t(1) << 32) + 5;
  // A file recorded at 12:30:00 by a run that began at 12:30:01.
  const int64_t R = UtcSeconds(2024, 3, 10, 12, 30, 0);
  // One second after R. The limit lies two seconds before the stamp, at 12:29:59: a record of
  // 12:29:59 is suspect and one of 12:29:58 is not.
  const char* stampR = "10-MAR-24; 12:30:01";
  // With equal sizes a file is unchanged if both times share a two-second unit, or if they are 1
  // to 23 whole hours apart with minute and unit alike. So 12:30:00 against 13:30:01 is unchanged,
  // while 12:30:01 against 13:30:02, the same distance, is changed. The row with -1 and 0 needs
  // units that round down: a division that cuts towards zero would put both into unit 0.
  std::vector<Row> rows = {
      {"same second", T0, 0, 5, T0, 5, kNoStamp, kUtc, V::Unchanged},
      {"same two-second unit", T0 + 1, 999999999, 5, T0, 5, kNoStamp, kUtc, V::Unchanged},
      {"same unit, the recorded time later", T0, 0, 5, T0 + 1, 5, kNoStamp, kUtc, V::Unchanged},
      {"one second into the next unit", T0 + 2, 0, 5, T0 + 1, 5, kNoStamp, kUtc, V::Changed},
      {"one unit earlier", T0 - 1, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"a minute on", T0 + 60, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"half an hour on", T0 + hour / 2, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"one byte more", T0, 0, 6, T0, 5, kNoStamp, kUtc, V::Changed},
      {"one byte less, an hour on", T0 + hour, 0, 4, T0, 5, kNoStamp, kUtc, V::Changed},
      {"size high differs", T0, 0, big, T0, 5, kNoStamp, kUtc, V::Changed},
      {"size high agrees", T0, 0, big, T0, big, kNoStamp, kUtc, V::Unchanged},
      {"an hour on, 12:30:00 and 13:30:01: same minute and unit", T0 + hour + 1, 0, 5, T0, 5, kNoStamp, kUtc,
       V::Unchanged},
      {"an hour on from an odd second, 12:30:01 and 13:30:02: next unit", T0 + hour + 2, 0, 5, T0 + 1, 5,
       kNoStamp, kUtc, V::Changed},
      {"an hour and two seconds on", T0 + hour + 2, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"an hour and a minute on", T0 + hour + 60, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"24 hours on", T0 + day, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"24 hours back", T0 - day, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"25 hours on", T0 + day + hour, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"a day on at 02:00, the same minute and second", UtcSeconds(1996, 3, 11, 2, 0, 0), 0, 5,
       UtcSeconds(1996, 3, 10, 2, 0, 0), 5, kNoStamp, kUtc, V::Changed},
      {"days two apart", UtcSeconds(1996, 3, 12, 12, 30, 0), 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"across midnight, an hour", UtcSeconds(1996, 3, 11, 0, 30, 0), 0, 5, UtcSeconds(1996, 3, 10, 23, 30, 0),
       5, kNoStamp, kUtc, V::Unchanged},
      {"across a month's end, an hour", UtcSeconds(1996, 4, 1, 0, 30, 0), 0, 5,
       UtcSeconds(1996, 3, 31, 23, 30, 0), 5, kNoStamp, kUtc, V::Unchanged},
      {"across a year's end, three hours", UtcSeconds(1997, 1, 1, 2, 30, 0), 0, 5,
       UtcSeconds(1996, 12, 31, 23, 30, 0), 5, kNoStamp, kUtc, V::Unchanged},
      {"a year apart, the same day and time", UtcSeconds(1997, 3, 10, 12, 30, 0), 0, 5, T0, 5, kNoStamp, kUtc,
       V::Changed},
      {"months 1 and 9, the same day and time", UtcSeconds(1996, 9, 15, 12, 30, 0), 0, 5,
       UtcSeconds(1996, 1, 15, 12, 30, 0), 5, kNoStamp, kUtc, V::Changed},
      {"months 1 and 2", UtcSeconds(1996, 2, 15, 12, 30, 0), 0, 5, UtcSeconds(1996, 1, 15, 12, 30, 0), 5,
       kNoStamp, kUtc, V::Changed},
      {"1970: the same unit", y1970 + 1, 500000000, 5, y1970, 5, kNoStamp, kUtc, V::Unchanged},
      {"1970: the next unit", y1970 + 2, 0, 5, y1970, 5, kNoStamp, kUtc, V::Changed},
      {"1970: an hour's shift", y1970 + hour, 0, 5, y1970, 5, kNoStamp, kUtc, V::Unchanged},
      {"1970: a size change", y1970, 0, 6, y1970, 5, kNoStamp, kUtc, V::Changed},
      {"1970 against 1996", y1970, 0, 5, T0, 5, kNoStamp, kUtc, V::Changed},
      {"1969's last second against 1970's first", -1, 0, 5, 0, 5, kNoStamp, kUtc, V::Changed},
      {"2110: the same unit", y2110 + 1, 0, 5, y2110, 5, kNoStamp, kUtc, V::Unchanged},
      {"2110: an hour back", y2110 - hour, 0, 5, y2110, 5, kNoStamp, kUtc, V::Unchanged},
      {"2110: a day on", y2110 + day, 0, 5, y2110, 5, kNoStamp, kUtc, V::Changed},

      // Records against the stamp of the run that made them.
      {"recorded a second before the stamp", R, 0, 5, R, 5, stampR, kUtc, V::Suspect},
      {"recorded two seconds before the stamp", R - 1, 0, 5, R - 1, 5, stampR, kUtc, V::Suspect},
      {"recorded three seconds before the stamp", R - 2, 0, 5, R - 2, 5, stampR, kUtc, V::Unchanged},
      {"recorded after the stamp", R + 60, 0, 5, R + 60, 5, stampR, kUtc, V::Suspect},
      {"suspect, and the present time in the same unit", R + 1, 300000000, 5, R, 5, stampR, kUtc, V::Suspect},
      {"suspect, and an hour's shift", R + hour, 0, 5, R, 5, stampR, kUtc, V::Suspect},
      {"suspect but changed: changed", R, 0, 6, R, 5, stampR, kUtc, V::Changed},
      {"recorded long before the stamp", R - day, 0, 5, R - day, 5, stampR, kUtc, V::Unchanged},
      {"no stamp: every record is suspect", R - 400 * day, 0, 5, R - 400 * day, 5, kAbsent, kUtc, V::Suspect},
      {"a stamp that is no stamp", R - 400 * day, 0, 5, R - 400 * day, 5, "yesterday", kUtc, V::Suspect},
      {"a date that does not exist", R - 400 * day, 0, 5, R - 400 * day, 5, "30-FEB-24; 12:30:01", kUtc,
       V::Suspect},
      {"month names in any case", R, 0, 5, R, 5, "10-Mar-24; 12:30:01", kUtc, V::Suspect},
      {"a two-digit year 96 is 1996", UtcSeconds(2000, 1, 1, 0, 0, 0), 0, 5, UtcSeconds(2000, 1, 1, 0, 0, 0), 5,
       "05-MAR-96; 13:49:33", kUtc, V::Suspect},
      {"a two-digit year 24 is 2024", UtcSeconds(2000, 1, 1, 0, 0, 0), 0, 5, UtcSeconds(2000, 1, 1, 0, 0, 0), 5,
       stampR, kUtc, V::Unchanged},
      // The stamp is local time.
      {"summer time: 14:00 CEST is 12:00 UTC, recorded 11:59:58", UtcSeconds(2024, 7, 15, 11, 59, 58), 0, 5,
       UtcSeconds(2024, 7, 15, 11, 59, 58), 5, "15-JUL-24; 14:00:00", kCet, V::Suspect},
      {"summer time: recorded 11:59:57", UtcSeconds(2024, 7, 15, 11, 59, 57), 0, 5,
       UtcSeconds(2024, 7, 15, 11, 59, 57), 5, "15-JUL-24; 14:00:00", kCet, V::Unchanged},
      {"winter time: 14:00 CET is 13:00 UTC, recorded 12:59:58", UtcSeconds(2024, 1, 15, 12, 59, 58), 0, 5,
       UtcSeconds(2024, 1, 15, 12, 59, 58), 5, "15-JAN-24; 14:00:00", kCet, V::Suspect},
      {"winter time: recorded 12:59:57", UtcSeconds(2024, 1, 15, 12, 59, 57), 0, 5,
       UtcSeconds(2024, 1, 15, 12, 59, 57), 5, "15-JAN-24; 14:00:00", kCet, V::Unchanged},
      // 02:30 comes twice on 27 October 2024: 00:30 and 01:30 UTC. The
      // earlier counts, so that no record of either run escapes.
      {"the repeated hour: its first 02:30, recorded 00:29:58 UTC", UtcSeconds(2024, 10, 27, 0, 29, 58), 0, 5,
       UtcSeconds(2024, 10, 27, 0, 29, 58), 5, "27-OCT-24; 02:30:00", kCet, V::Suspect},
      {"the repeated hour: recorded 00:29:57 UTC", UtcSeconds(2024, 10, 27, 0, 29, 57), 0, 5,
       UtcSeconds(2024, 10, 27, 0, 29, 57), 5, "27-OCT-24; 02:30:00", kCet, V::Unchanged},
      // 02:30 never comes on 31 March 2024; read as summer time it is
      // 00:30 UTC, the earlier reading.
      {"the skipped hour: recorded 00:29:58 UTC", UtcSeconds(2024, 3, 31, 0, 29, 58), 0, 5,
       UtcSeconds(2024, 3, 31, 0, 29, 58), 5, "31-MAR-24; 02:30:00", kCet, V::Suspect},
      {"the skipped hour: recorded 00:29:57 UTC", UtcSeconds(2024, 3, 31, 0, 29, 57), 0, 5,
       UtcSeconds(2024, 3, 31, 0, 29, 57), 5, "31-MAR-24; 02:30:00", kCet, V::Unchanged},
  };
  // Every whole number of hours from 1 to 23, either way, is a shifted
  // clock; across midnight and a month's end alike.
  const int64_t endOfMonth = UtcSeconds(1996, 2, 29, 23, 10, 4);
  // Four rows for each number of hours. From 12:30 a shift of 12 hours on or 13 back already
  // reaches another day, so both directions cross midnight within the loop.
  for (int k = 1; k <= 23; ++k) {
    rows.push_back({"an hour's shift x" + std::to_string(k), T0 + k * hour, 0, 5, T0, 5, kNoStamp, kUtc,
                    V::Unchanged});
    rows.push_back({"an hour's shift x-" + std::to_string(k), T0 - k * hour, 0, 5, T0, 5, kNoStamp, kUtc,
                    V::Unchanged});
    // One hour from 29 February 1996, 23:10:04, is already 1 March. The extra second, 04 to 05,
    // stays within the unit, so the shift is still excused.
    rows.push_back({"across February's end, x" + std::to_string(k), endOfMonth + k * hour + 1, 0, 5, endOfMonth,
                    5, kNoStamp, kUtc, V::Unchanged});
    // Two seconds more than whole hours reach the next unit, and the excuse for a shifted clock no
    // longer holds.
    rows.push_back({"an hour's shift x" + std::to_string(k) + " and the next unit", T0 + k * hour + 2, 0, 5, T0,
                    5, kNoStamp, kUtc, V::Changed});
  }

  for (const Row& r : rows) {
    SCOPED_TRACE(r.title);
    // The zone must be set before the stamp is converted below. It is put back at the end of each
    // round, so no row sees the zone of the one before.
    ScopedZone zone(r.zone);
    platform::FindData p, q;
    p.ftLastWriteTime = platform::UnixToFileTime(r.present, r.presentNs);
    q.ftLastWriteTime = platform::UnixToFileTime(r.recorded, 0);
    p.nFileSizeHigh = uint32_t(r.presentSize >> 32), p.nFileSizeLow = uint32_t(r.presentSize);
    q.nFileSizeHigh = uint32_t(r.recordedSize >> 32), q.nFileSizeLow = uint32_t(r.recordedSize);
    int64_t from = kNothingSuspect;
    // The pointers are compared, not the texts. This works because the rows use the constant
    // itself; a row that spelt out the same text could have another address and would be read as a
    // stamp.
    if (r.stamp == kAbsent) {
      // The second argument says whether the key was there. A missing stamp gives a limit that
      // makes every unchanged record suspect, even one 400 days old.
      from = SuspectFromStamp("", false);
    } else if (r.stamp != kNoStamp) {
      from = SuspectFromStamp(r.stamp, true);
    }
    EXPECT_EQ(int(JudgeFile(p, q, from)), int(r.verdict));
    // Suspect counts as not changed here: FileChanged knows nothing of the stamp, and only
    // JudgeFile splits the unchanged files in two.
    EXPECT_EQ(FileChanged(p, q), r.verdict == V::Changed);
    // The test is symmetric in the two times.
    EXPECT_EQ(FileChanged(q, p), FileChanged(p, q));
  }
}

}  // namespace
}  // namespace mirrovel
