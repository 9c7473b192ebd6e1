// Entry lines, directory identities and the write rules of the state file.
#include "state/state_file.h"

#include <cstdlib>
#include <optional>
#include <set>

#include "state_fixture.h"

namespace mirrovel {
namespace {

using testing::UtcSeconds;
using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_DIRECTORY;
using platform::FILE_ATTRIBUTE_HIDDEN;
using platform::FILE_ATTRIBUTE_NORMAL;
using platform::FILE_ATTRIBUTE_READONLY;
using platform::FILE_ATTRIBUTE_SYSTEM;

// Pins down the text of a state file: how an entry line is built from a file's size, time,
// attributes and deletion, how it is scanned back, how directory identities are formed, and when
// an entry may be written. The line tests work on strings alone, comparing tables of expected
// values field by field. The fixture tests go through the profile cache, so reading back from the
// disk takes a flush and then a cache reset, in that order. The identity below serves as the
// section name under which entries are stored.
constexpr const char* kPartner = "000007447490004977312300001234567";

// Builds the find data a directory scan would deliver. The size is split into two 32-bit halves:
// (1 << 32) + 5 gives high 1 and low 5, which is why that case's line begins "1 5".
platform::FindData Entry(const std::string& name, uint64_t size, int64_t utcSeconds,
                         uint32_t attributes, long nanoseconds = 0) {
  platform::FindData d;
  d.cFileName = name;
  d.nFileSizeHigh = uint32_t(size >> 32);
  d.nFileSizeLow = uint32_t(size);
  d.ftLastWriteTime = platform::UnixToFileTime(utcSeconds, nanoseconds);
  d.dwFileAttributes = attributes;
  return d;
}

// ---- Formatting and reading back -------------------------------------------

struct FormatCase {
  const char* title;
  uint64_t size;
  int64_t utc;
  long nanoseconds;
  uint32_t attributes;
  bool deleted;
  // Supplies the number after the mark's "D", so rows that are not deleted leave it 0.
  int64_t now;
  const char* line;
};

// Runs both directions on the same data: the line must match the expected text exactly, and
// parsing it must give back what was recorded. That is less than what went in, since fractions of
// a second and the attribute bits without a letter are lost on the way.
TEST(StateFileLine, FormatsAndReadsBack) {
  const int64_t t = UtcSeconds(1996, 3, 5, 13, 49, 33);
  const FormatCase cases[] = {
      {"the plain example", 1234, t, 0, FILE_ATTRIBUTE_ARCHIVE, false, 0,
       "0 1234,05-03-1996,13:49:33,----A"},
      {"deleted at that second", 1234, t, 0, FILE_ATTRIBUTE_ARCHIVE, true, 826033773,
       "0 1234,05-03-1996,13:49:33,----A,D826033773"},
      {"size high first", (uint64_t(1) << 32) + 5, t, 0, FILE_ATTRIBUTE_ARCHIVE, false, 0,
       "1 5,05-03-1996,13:49:33,----A"},
      {"largest size", ~uint64_t(0), t, 0, 0, false, 0,
       "4294967295 4294967295,05-03-1996,13:49:33,-----"},
      {"23:30 UTC on 31 December", 0, UtcSeconds(1995, 12, 31, 23, 30, 0), 0, 0, false, 0,
       "0 0,31-12-1995,23:30:00,-----"},
      {"milliseconds dropped", 7, t, 999999900, 0, false, 0, "0 7,05-03-1996,13:49:33,-----"},
      {"all five letters", 0, t, 0,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
           FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
       false, 0, "0 0,05-03-1996,13:49:33,DHRSA"},
      {"read-only and system", 3, t, 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM, false, 0,
       "0 3,05-03-1996,13:49:33,--RS-"},
      {"other bits are not recorded", 3, t, 0, FILE_ATTRIBUTE_NORMAL | 0x100 | 0x800, false, 0,
       "0 3,05-03-1996,13:49:33,-----"},
      {"1970", 9, 86400, 0, 0, false, 0, "0 9,02-01-1970,00:00:00,-----"},
      {"leap day", 9, UtcSeconds(2024, 2, 29, 6, 7, 8), 0, 0, true, 1709186828,
       "0 9,29-02-2024,06:07:08,-----,D1709186828"},
  };
  // The local zone must play no part: run far from UTC.
  std::optional<std::string> oldTz;
  // Copied into a string because the pointer from getenv may no longer hold the old value once
  // setenv has run.
  if (const char* tz = std::getenv("TZ")) oldTz = tz;
  // POSIX zone strings count westward, so "-14" means 14 hours ahead of UTC. Were local time used
  // anywhere, the case of 23:30 on 31 December would come out as 13:30 on 1 January.
  setenv("TZ", "ZZZ-14", 1);
  tzset();
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.title);
    platform::FindData d = Entry("x", c.size, c.utc, c.attributes, c.nanoseconds);
    std::string line = FormatStateLine(d, c.deleted, c.now);
    EXPECT_EQ(line, c.line);

    ParsedStateLine p = ParseStateLine(line);
    EXPECT_TRUE(p.Usable());
    // Two size halves, three date parts and three time parts make eight conversions; the letters
    // are the ninth and the deletion mark the tenth.
    EXPECT_EQ(p.converted, c.deleted ? 10 : 9);
    EXPECT_EQ(p.sizeHigh, d.nFileSizeHigh);
    EXPECT_EQ(p.sizeLow, d.nFileSizeLow);
    // The expected time is built with zero nanoseconds, because the line stops at whole seconds.
    // The case with 999999900 ns must therefore come back as exactly 13:49:33, cut off and not
    // rounded up to 34.
    EXPECT_EQ(p.lastWrite, platform::UnixToFileTime(c.utc, 0));
    EXPECT_TRUE(p.haveAttributes);
    // 0x37 covers the five attributes that have a letter: 0x10 directory, 0x02 hidden, 0x01
    // read-only, 0x04 system and 0x20 archive. Other bits, such as 0x100 and 0x800, vanish in the
    // line and so must read back as 0.
    EXPECT_EQ(p.attributes, c.attributes & 0x37u);
    EXPECT_EQ(p.deleted, c.deleted);
    if (c.deleted) {
      EXPECT_EQ(p.markSeconds, int32_t(c.now));
    }
  }
  // A variable that was not set before is removed again, since an empty TZ is not the same as
  // none. The loop uses EXPECT throughout: an ASSERT would return before this line and leave the
  // far zone in force for later tests.
  if (oldTz) setenv("TZ", oldTz->c_str(), 1); else unsetenv("TZ");
  tzset();
}

// The largest file time lies tens of thousands of years beyond 30827, the last year a Windows
// calendar time can hold. The line is expected to stop at the last second of that year, and the
// result must still count as usable.
TEST(StateFileLine, TimeBeyondTheCalendarStillReadsBack) {
  platform::FindData d;
  d.nFileSizeLow = 3;
  d.ftLastWriteTime = ~platform::FileTime(0);
  std::string line = FormatStateLine(d, false, 0);
  EXPECT_EQ(line, "0 3,31-12-30827,23:59:59,-----");
  EXPECT_TRUE(ParseStateLine(line).Usable());
}

// One line of text with the outcome of scanning it. Fields the scan does not reach are expected to
// be 0, so a row that stops early also checks that nothing is left uninitialised.
struct ParseCase {
  const char* value;
  int converted;
  bool usable;
  uint32_t sizeHigh, sizeLow;
  unsigned day, month, year, hour, minute, second;
  bool haveAttributes;
  uint32_t attributes;
  bool deleted;
  int32_t mark;
};

// The scan works like sscanf: it stops at the first mismatch and keeps what it has. "0
// 1234,05/03/1996,..." yields two sizes and the day, then fails at "/", giving 3 conversions.
TEST(StateFileLine, ReadsByTheScanRules) {
  constexpr uint32_t A = FILE_ATTRIBUTE_ARCHIVE, D = FILE_ATTRIBUTE_DIRECTORY,
                     R = FILE_ATTRIBUTE_READONLY, ALL = 0x37;
  // The mark is read as a field of 12 characters, "D" included, and then wrapped to 32 signed
  // bits. "D1234567890123" is cut to 12345678901; less 3 * 4294967296 that is -539222987. A day of
  // 65547 wraps at 16 bits to 11, while twenty nines saturate first and leave 65535.
  const ParseCase cases[] = {
      // value, converted, usable, sizes, d m y h mi s, letters?, bits, deleted, mark
      {"0 1234,05-03-1996,13:49:33,----A", 9, true, 0, 1234, 5, 3, 1996, 13, 49, 33, true, A, false, 0},
      {"0 1234 , 05-03-1996 , 13:49:33, ----A", 9, true, 0, 1234, 5, 3, 1996, 13, 49, 33, true, A, false, 0},
      {"0 1234,05-03-1996,13:49:33 ,----A", 8, true, 0, 1234, 5, 3, 1996, 13, 49, 33, false, 0, false, 0},
      {"0 1234,05/03/1996,13:49:33,----A", 3, false, 0, 1234, 5, 0, 0, 0, 0, 0, false, 0, false, 0},
      {"", 0, false, 0, 0, 0, 0, 0, 0, 0, 0, false, 0, false, 0},
      {"garbage", 0, false, 0, 0, 0, 0, 0, 0, 0, 0, false, 0, false, 0},
      {"0 1234", 2, false, 0, 1234, 0, 0, 0, 0, 0, 0, false, 0, false, 0},
      {"0 1234,05-03-1996,13:49", 7, false, 0, 1234, 5, 3, 1996, 13, 49, 0, false, 0, false, 0},
      // White space before a number is always allowed, even after "-".
      {" \t0\t 1234,\t05- 03-\t1996,13: 49: 33,----A", 9, true, 0, 1234, 5, 3, 1996, 13, 49, 33, true, A, false, 0},
      // ...but "-" must follow its number directly.
      {"0 1234,05 -03-1996,13:49:33,----A", 3, false, 0, 1234, 5, 0, 0, 0, 0, 0, false, 0, false, 0},
      {"0 1234,05-03-1996,13 :49:33,----A", 6, false, 0, 1234, 5, 3, 1996, 13, 0, 0, false, 0, false, 0},
      // Marks, with the white space allowed around their comma.
      {"0 1234,05-03-1996,13:49:33,----A,D826033773", 10, true, 0, 1234, 5, 3, 1996, 13, 49, 33, true, A, true, 826033773},
      {"0 1234,05-03-1996,13:49:33,----A , D12", 10, true, 0, 1234, 5, 3, 1996, 13, 49, 33, true, A, true, 12},
      {"0 1,05-03-1996,13:49:33,-----,D", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, true, 0},
      {"0 1,05-03-1996,13:49:33,-----,D-5", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, true, -5},
      {"0 1,05-03-1996,13:49:33,-----,D+7x9", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, true, 7},
      {"0 1,05-03-1996,13:49:33,-----,Dx9", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, true, 0},
      {"0 1,05-03-1996,13:49:33,-----,X123", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"0 1,05-03-1996,13:49:33,-----,d123", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, false, 0},
      // Eleven digits wrap at 32 bits; the field holds at most 12 characters.
      {"0 1,05-03-1996,13:49:33,-----,D99999999999", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, true, 1215752191},
      {"0 1,05-03-1996,13:49:33,-----,D1234567890123", 10, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, true, -539222987},
      // Letters: each counts only as its own capital at its own place.
      {"0 1,05-03-1996,13:49:33,D-R", 9, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, D | R, false, 0},
      {"0 1,05-03-1996,13:49:33,A----", 9, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"0 1,05-03-1996,13:49:33,dhrsa", 9, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"0 1,05-03-1996,13:49:33,DHRSAX,D5", 9, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, ALL, false, 0},
      {"0 1,05-03-1996,13:49:33,---- A", 9, true, 0, 1, 5, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"0 1,05-03-1996,13:49:33,,D5", 8, true, 0, 1, 5, 3, 1996, 13, 49, 33, false, 0, false, 0},
      // Numbers wrap instead of overflowing: %lu at 32 bits, %hu at 16.
      {"4294967296 4294967301,05-03-1996,13:49:33,-----", 9, true, 0, 5, 5, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"-1 +5,05-03-1996,13:49:33,-----", 9, true, 0xFFFFFFFFu, 5, 5, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"0 5,65547-03-1996,13:49:33,-----", 9, true, 0, 5, 11, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"0 5,4295032843-03-1996,13:49:33,-----", 9, true, 0, 5, 11, 3, 1996, 13, 49, 33, true, 0, false, 0},
      {"0 5,99999999999999999999-03-1996,13:49:33,-----", 9, false, 0, 5, 65535, 3, 1996, 13, 49, 33, true, 0, false, 0},
      // Eight numbers but no instant: the snapshot must refuse these.
      {"0 5,10-13-1996,12:00:00,-----", 9, false, 0, 5, 10, 13, 1996, 12, 0, 0, true, 0, false, 0},
      {"0 5,30-02-1996,12:00:00,-----", 9, false, 0, 5, 30, 2, 1996, 12, 0, 0, true, 0, false, 0},
      {"0 5,29-02-1900,12:00:00,-----", 9, false, 0, 5, 29, 2, 1900, 12, 0, 0, true, 0, false, 0},
      {"0 5,29-02-2000,12:00:00,-----", 9, true, 0, 5, 29, 2, 2000, 12, 0, 0, true, 0, false, 0},
      {"0 5,00-03-1996,12:00:00,-----", 9, false, 0, 5, 0, 3, 1996, 12, 0, 0, true, 0, false, 0},
      {"0 5,10-03-1996,24:00:00,-----", 9, false, 0, 5, 10, 3, 1996, 24, 0, 0, true, 0, false, 0},
      {"0 5,10-03-1996,23:60:00,-----", 9, false, 0, 5, 10, 3, 1996, 23, 60, 0, true, 0, false, 0},
      {"0 5,10-03-1996,23:59:60,-----", 9, false, 0, 5, 10, 3, 1996, 23, 59, 60, true, 0, false, 0},
      {"0 5,10-03-1600,12:00:00,-----", 9, false, 0, 5, 10, 3, 1600, 12, 0, 0, true, 0, false, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.value);
    ParsedStateLine p = ParseStateLine(c.value);
    EXPECT_EQ(p.converted, c.converted);
    // Valid asks just for the eight numbers; letters may be missing. Usable also needs them to
    // name a real instant, so "10-13-1996" is valid but not usable, and so is the year 1600, which
    // precedes the file-time epoch of 1601.
    EXPECT_EQ(p.Valid(), c.converted >= 8);
    EXPECT_EQ(p.Usable(), c.usable);
    EXPECT_EQ(p.sizeHigh, c.sizeHigh);
    EXPECT_EQ(p.sizeLow, c.sizeLow);
    EXPECT_EQ(p.day, c.day);
    EXPECT_EQ(p.month, c.month);
    EXPECT_EQ(p.year, c.year);
    EXPECT_EQ(p.hour, c.hour);
    EXPECT_EQ(p.minute, c.minute);
    EXPECT_EQ(p.second, c.second);
    EXPECT_EQ(p.haveAttributes, c.haveAttributes);
    EXPECT_EQ(p.attributes, c.attributes);
    // A tenth conversion is not yet a deletion: ",X123" and ",d123" both convert 10 fields, but
    // without a capital "D" in front they leave the entry undeleted and the mark at 0.
    EXPECT_EQ(p.deleted, c.deleted);
    EXPECT_EQ(p.markSeconds, c.mark);
    // Rows that are not usable, such as 30 February, have no instant to compare with, so their
    // time is left unchecked.
    if (c.usable) {
      EXPECT_EQ(p.lastWrite,
                platform::UnixToFileTime(UtcSeconds(int(c.year), int(c.month), int(c.day),
                                                    int(c.hour), int(c.minute), int(c.second)),
                                         0));
    }
  }
}

// ---- Identities ------------------------------------------------------------

struct IdCase {
  platform::LocalTime time;
  uint32_t tick;
  unsigned addend;
  const char* id;
};

// Each identity is three numbers of 11 digits. For 5 March 1996 the first is 1996 * 372 + 3 * 744
// + 5 = 744749. The second is the millisecond of the day: 13:49:33.123 gives 49773123. The third
// is the tick plus the addend. In the year 20000000 the first sum is 7440000745, which wraps to
// 3145033449.
TEST(StateFileId, FormatsTheThreeNumbers) {
  const IdCase cases[] = {
      {{1996, 3, 5, 13, 49, 33, 123}, 1234567, 0, "000007447490004977312300001234567"},
      // The right directory's identity of the same instant differs at the end.
      {{1996, 3, 5, 13, 49, 33, 123}, 1234567, 1, "000007447490004977312300001234568"},
      // Only the addend's low eight bits count.
      {{1996, 3, 5, 13, 49, 33, 123}, 1234567, 0x101, "000007447490004977312300001234568"},
      // 744 per month, so December of one year sorts after January of the next.
      {{1996, 12, 1, 0, 0, 0, 0}, 0, 0, "000007514410000000000000000000000"},
      {{1997, 1, 1, 0, 0, 0, 0}, 0, 0, "000007436290000000000000000000000"},
      {{1999, 12, 31, 23, 59, 59, 999}, 0, 0, "000007525870008639999900000000000"},
      // Everything wraps at 32 bits.
      {{1996, 3, 5, 0, 0, 0, 0}, 0xFFFFFFFFu, 1, "000007447490000000000000000000000"},
      {{20000000, 1, 1, 0, 0, 0, 0}, 7, 0, "031450334490000000000000000000007"},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(FormatDirectoryId(c.time, c.tick, c.addend), c.id);
  }
}

TEST(StateFileId, MakesThirtyThreeDigitsDifferingByAddend) {
  std::string left = MakeDirectoryId(0);
  std::string right = MakeDirectoryId(1);
  for (const std::string& id : {left, right}) {
    // ASSERT stops here on a wrong length, before the digits are looked at.
    ASSERT_EQ(id.size(), 33u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  }
  EXPECT_NE(left, right);
}

// A tree copy makes identities for many directories within one millisecond;
// each must still be its own, whatever the addends.
TEST(StateFileId, IdentitiesMadeInQuickSuccessionAllDiffer) {
  std::set<std::string> ids;
  // The addends run 0, 1, 255, 1, 0, 255 and repeat. Mixing them matters because the addend is
  // added to the tick: tick 100 with addend 1 would give the same third number as tick 101 with
  // addend 0. A set keeps equal strings once, so one collision makes the count fall short.
  for (unsigned n = 0; n < 5000; ++n) ids.insert(MakeDirectoryId(n % 3 == 2 ? 255 : n % 2));
  EXPECT_EQ(ids.size(), 5000u);
}

class StateFileFixture : public testing::StateFixture {};

// Covers both paths: a first call that creates the identity and its "Created" value, and a later
// one that finds them. The second call passes another addend, so an identity made afresh would
// differ.
TEST_F(StateFileFixture, EnsureDirectoryIdWritesOnceAndKeepsIt) {
  const std::string path = StateFilePath(root_);
  EXPECT_EQ(path, root_ + "/!MIRROVE.INI");
  EXPECT_EQ(StateFilePath(root_ + "/"), root_ + "/!MIRROVE.INI");

  std::string id = EnsureDirectoryId(root_, 1);
  ASSERT_EQ(id.size(), 33u);
  EXPECT_EQ(platform::GetPrivateProfileString("General", "ID", "", 100, path), id);
  std::string created = platform::GetPrivateProfileString("General", "Created", "", 100, path);
  EXPECT_FALSE(created.empty());
  // The flush has to come before the reset, which drops cached copies along with changes not yet
  // written.
  ASSERT_TRUE(platform::FlushAllProfiles());
  platform::ResetProfileCache();

  // Read back from the disk: the same identity, nothing rewritten.
  EXPECT_EQ(EnsureDirectoryId(root_, 0), id);
  // A clean profile shows that the second call wrote nothing, not even an equal "Created" value
  // with a new time.
  EXPECT_FALSE(platform::ProfileDirty(path));
  EXPECT_EQ(platform::GetPrivateProfileString("General", "Created", "", 100, path), created);
}

TEST_F(StateFileFixture, EnsureDirectoryIdReadsAtMostThirtyNineCharacters) {
  const std::string path = StateFilePath(root_);
  const std::string longId(50, '7');
  platform::WritePrivateProfileString("General", "ID", longId, path, platform::KeyMatch::Exact);
  // Profile reads return at most one character less than the size asked for, so 39 characters
  // correspond to a size of 40. The returned text is shorter than the stored one, which stays at
  // 50.
  EXPECT_EQ(EnsureDirectoryId(root_, 0), std::string(39, '7'));
  // An identity already there is never replaced.
  EXPECT_EQ(platform::GetPrivateProfileString("General", "ID", "", 100, path), longId);
  // The default "none" comes back because the key is absent: "Created" is written along with a new
  // identity, not added to an existing one.
  EXPECT_EQ(platform::GetPrivateProfileString("General", "Created", "none", 100, path), "none");
}

// ---- WriteStateEntry -------------------------------------------------------

struct WriteCase {
  const char* title;
  uint32_t attributes;
  // An int and not a bool, so that a row can pass 2, which must write the line without a mark.
  int deleted;
  bool optionA;
  bool written;
  bool marked;
};

// The table amounts to three rules. A system file needs option A, deleted or not. A read-only
// file's line is kept when the deletion value is 1, and option A does not lift that, even for a
// file that is also a system file. Where a write is allowed, the value 1 adds the mark.
TEST_F(StateFileFixture, WriteStateEntryProtectionRules) {
  constexpr uint32_t RO = FILE_ATTRIBUTE_READONLY, SYS = FILE_ATTRIBUTE_SYSTEM;
  const WriteCase cases[] = {
      {"plain", 0, 0, false, true, false},
      {"plain, deleted", 0, 1, false, true, true},
      {"deleted 2 is no mark", 0, 2, false, true, false},
      {"read-only", RO, 0, false, true, false},
      {"read-only, deleted: line kept", RO, 1, false, false, false},
      {"read-only, deleted, option A: line kept", RO, 1, true, false, false},
      {"system without A", SYS, 0, false, false, false},
      {"system without A, deleted", SYS, 1, false, false, false},
      {"system with A", SYS, 0, true, true, false},
      {"system with A, deleted", SYS, 1, true, true, true},
      {"read-only system with A, deleted", RO | SYS, 1, true, false, false},
      {"directory", FILE_ATTRIBUTE_DIRECTORY, 1, false, true, true},
  };
  const std::string path = StateFilePath(root_);
  const int64_t t = UtcSeconds(2001, 7, 8, 9, 10, 12);
  int n = 0;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh key per row keeps one row's result from passing for the next one's.
    const std::string name = "entry" + std::to_string(n++);
    const std::string old = "0 1,01-01-2000,00:00:00,-----";
    // An earlier line is put in place first, so a refused write can be told from one that emptied
    // or removed the entry.
    platform::WritePrivateProfileString(kPartner, name, old, path, platform::KeyMatch::Exact);
    // Set before the call, because ctx_ was built from options_ when the fixture was made and the
    // row's choice has to reach it through there.
    options_.overrideProtection = c.optionA;
    platform::FindData d = Entry(name, 42, t, c.attributes);

    // The mark takes the current time, which the test cannot fix. Reading the clock on both sides
    // of the call gives the bounds that the mark must lie between, ends included.
    const int64_t before = platform::CurrentTimeSeconds();
    bool result = WriteStateEntry(ctx_, kPartner, d, c.deleted, root_);
    const int64_t after = platform::CurrentTimeSeconds();

    std::string line = platform::GetPrivateProfileString(kPartner, name, "", 260, path,
                                                         platform::KeyMatch::Exact);
    if (!c.written) {
      EXPECT_FALSE(result);
      EXPECT_EQ(line, old);
      continue;
    }
    EXPECT_TRUE(result);
    ParsedStateLine p = ParseStateLine(line);
    ASSERT_TRUE(p.Usable()) << line;
    // The mark, when there is one, is the last ",D" (a directory's letters
    // begin with one too).
    EXPECT_EQ(c.marked ? line.substr(0, line.rfind(",D")) : line, FormatStateLine(d, false, 0));
    EXPECT_EQ(p.deleted, c.marked) << line;
    if (c.marked) {
      EXPECT_GE(p.markSeconds, int32_t(before));
      EXPECT_LE(p.markSeconds, int32_t(after));
    }
  }
}

// On a file system that tells case apart, two spellings are two files and need a line each. The
// sizes 1 to 4 tag the writes, so the size read back tells which write a line came from.
TEST_F(StateFileFixture, WriteStateEntryKeysAreExactNames) {
  const std::string path = StateFilePath(root_);
  const int64_t t = UtcSeconds(2001, 7, 8, 9, 10, 12);
  ASSERT_TRUE(WriteStateEntry(ctx_, kPartner, Entry("readme.txt", 1, t, 0), 0, root_));
  ASSERT_TRUE(WriteStateEntry(ctx_, kPartner, Entry("README.TXT", 2, t, 0), 0, root_));
  // The write replaces the key's earlier line.
  ASSERT_TRUE(WriteStateEntry(ctx_, kPartner, Entry("readme.txt", 3, t, 0), 0, root_));
  // Writing goes on after an abort.
  progress_.Cancel();
  ASSERT_TRUE(WriteStateEntry(ctx_, kPartner, Entry("after abort", 4, t, 0), 0, root_));
  ASSERT_TRUE(platform::FlushAllProfiles());
  platform::ResetProfileCache();

  std::vector<std::string> keys = platform::GetPrivateProfileKeys(kPartner, path);
  // A multiset ignores the order of the keys but still shows a repeated one, which a set would
  // hide.
  EXPECT_EQ(std::multiset<std::string>(keys.begin(), keys.end()),
            (std::multiset<std::string>{"readme.txt", "README.TXT", "after abort"}));
  // A missing key reads as empty text, which parses to size 0. None of the writes used that size,
  // so a lost entry cannot pass the checks below.
  auto size = [&](const char* key) {
    return ParseStateLine(platform::GetPrivateProfileString(kPartner, key, "", 260, path,
                                                            platform::KeyMatch::Exact))
        .sizeLow;
  };
  EXPECT_EQ(size("readme.txt"), 3u);
  EXPECT_EQ(size("README.TXT"), 2u);
  EXPECT_EQ(size("after abort"), 4u);
}

}  // namespace
}  // namespace mirrovel
