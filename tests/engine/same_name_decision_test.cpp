// The decision for a name present on both sides, in-process: every
// combination of the two records (state, kind, record with or without a
// deletion mark, suspect flag) and of the pair (conflict-key order, sizes)
// is decided and checked against the one row of the table below that
// describes it. The rows do not overlap and leave nothing out, so a changed
// branch of the decision, a missing row or a row that can never happen all
// fail. The end-to-end scenarios of same_name_table_test.cpp show the
// actions themselves.
#include "engine/same_name.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/fs.h"

namespace mirrovel {
namespace {

using A = SameNameAction;

// Each field is a set of values, one bit each, so that a row can stand for
// several.
enum : unsigned { kUnchanged = 1, kChanged = 2, kGone = 4 };  // state (unchanged: also new, without record)
enum : unsigned { kFile = 1, kDir = 2 };                      // kind
enum : unsigned { kNoRecord = 1, kPlainRecord = 2, kMarkedRecord = 4 };  // the side's state-file line
enum : unsigned { kTrusted = 1, kSuspect = 2 };               // the record's suspect flag
enum : unsigned { kLeftLater = 1, kRightLater = 2, kEqualKeys = 4 };  // conflict keys of the two
enum : unsigned { kSameSize = 1, kOtherSize = 2 };            // sizes of the two
constexpr unsigned kNotChanged = kUnchanged | kGone;
constexpr unsigned kRecorded = kPlainRecord | kMarkedRecord;
constexpr unsigned kAny = ~0u;

struct Side {
  unsigned state = kAny, kind = kAny, record = kAny, suspect = kAny;
};

struct Case {
  const char* name;
  A expected;
  Side left, right;
  unsigned keys = kAny, sizes = kAny;
};

const Case kCases[] = {
    // Changed on the left only (the right unchanged or gone).
    {"ChangedDirectoryOnLeftReplacesRightEntry", A::CopyDirectoryLeftToRight, {kChanged, kDir}, {kNotChanged}},
    {"ChangedFileOnLeftGoesOverRightFileOrWhereItWasDeleted", A::CopyFileLeftToRight, {kChanged, kFile},
     {kNotChanged, kFile}},
    {"ChangedFileOnLeftComesBackWhereTheDirectoryWasDeleted", A::CopyFileLeftToRight, {kChanged, kFile},
     {kGone, kDir}},
    {"ChangedFileOnLeftLosesTheNameToUnchangedDirectory", A::ResolveConflictRightWins, {kChanged, kFile},
     {kUnchanged, kDir}},
    // Changed on the right only.
    {"ChangedDirectoryOnRightReplacesLeftEntry", A::CopyDirectoryRightToLeft, {kNotChanged}, {kChanged, kDir}},
    {"ChangedFileOnRightGoesOverLeftFileOrWhereItWasDeleted", A::CopyFileRightToLeft, {kNotChanged, kFile},
     {kChanged, kFile}},
    {"ChangedFileOnRightComesBackWhereTheDirectoryWasDeleted", A::CopyFileRightToLeft, {kGone, kDir},
     {kChanged, kFile}},
    {"ChangedFileOnRightLosesTheNameToUnchangedDirectory", A::ResolveConflictLeftWins, {kUnchanged, kDir},
     {kChanged, kFile}},

    // Changed on both sides.
    {"DirectoriesChangedOnBothSidesAreMerged", A::MergeChangedDirectories, {kChanged, kDir}, {kChanged, kDir}},
    {"ChangedDirectoryOnLeftBeatsChangedFile", A::ResolveConflictLeftWins, {kChanged, kDir}, {kChanged, kFile}},
    {"ChangedDirectoryOnRightBeatsChangedFile", A::ResolveConflictRightWins, {kChanged, kFile}, {kChanged, kDir}},
    {"ChangedFilesLeftLaterKeyWins", A::ResolveConflictLeftWins, {kChanged, kFile}, {kChanged, kFile}, kLeftLater},
    {"ChangedFilesRightLaterKeyWins", A::ResolveConflictRightWins, {kChanged, kFile}, {kChanged, kFile},
     kRightLater},
    {"ChangedFilesEqualKeysDifferentSizesLeftWins", A::ResolveConflictLeftWins, {kChanged, kFile},
     {kChanged, kFile}, kEqualKeys, kOtherSize},
    {"ChangedFilesTieInTheWinnerTableComparedByContent", A::CompareChangedFilesLeftWinsIfDifferent,
     {kChanged, kFile}, {kChanged, kFile}, kEqualKeys, kSameSize},

    // Gone on the left, unchanged on the right.
    {"DeletedOnLeftDeletesUnchangedFileOnRight", A::DeleteFileOnRight, {kGone}, {kUnchanged, kFile}},
    {"DeletedOnLeftRemovesUnchangedTreeOnRight", A::RemoveTreeOnRight, {kGone},
     {kUnchanged, kDir, kNoRecord | kPlainRecord}},
    {"DirectoryMadeAgainOnRightAfterItsDeletionIsCopied", A::CopyDirectoryRightToLeft, {kGone},
     {kUnchanged, kDir, kMarkedRecord}},
    // Unchanged on the left, gone on the right.
    {"DeletedOnRightDeletesUnchangedFileOnLeft", A::DeleteFileOnLeft, {kUnchanged, kFile}, {kGone}},
    {"DeletedOnRightRemovesUnchangedTreeOnLeft", A::RemoveTreeOnLeft, {kUnchanged, kDir, kNoRecord | kPlainRecord},
     {kGone}},
    {"DirectoryMadeAgainOnLeftAfterItsDeletionIsCopied", A::CopyDirectoryLeftToRight,
     {kUnchanged, kDir, kMarkedRecord}, {kGone}},

    // Gone on both sides.
    {"DirectoryGoneOnBothSidesIsStillWalkedInto", A::DescendIntoDirectories, {kGone, kDir}, {kGone}},
    {"FileGoneOnBothSidesNeedsNothing", A::Nothing, {kGone, kFile}, {kGone}},

    // Unchanged on both sides, recorded on both.
    {"SuspectRecordOnLeftSettledByContent", A::SettleSuspectByContent, {kUnchanged, kFile, kRecorded, kSuspect},
     {kUnchanged, kFile, kRecorded}},
    {"SuspectRecordOnRightSettledByContent", A::SettleSuspectByContent, {kUnchanged, kFile, kRecorded, kTrusted},
     {kUnchanged, kFile, kRecorded, kSuspect}},
    {"AgreedFilesNeedNothing", A::Nothing, {kUnchanged, kFile, kRecorded, kTrusted},
     {kUnchanged, kFile, kRecorded, kTrusted}},
    {"UnchangedFileAgainstRecordedDirectoryNeedsNothing", A::Nothing, {kUnchanged, kFile, kRecorded},
     {kUnchanged, kDir, kRecorded}},
    {"RecordedUnchangedDirectoryOnLeftIsWalkedInto", A::DescendIntoDirectories, {kUnchanged, kDir, kRecorded},
     {kUnchanged}},
    // Unchanged on both sides, recorded on one side only.
    {"UnrecordedDirectoryOnLeftAgainstRecordedEntryIsWalkedInto", A::DescendIntoDirectories,
     {kUnchanged, kDir, kNoRecord}, {kUnchanged, kAny, kRecorded}},
    {"UnrecordedFileOnLeftAgainstRecordedEntryNeedsNothing", A::Nothing, {kUnchanged, kFile, kNoRecord},
     {kUnchanged, kAny, kRecorded}},
    {"RecordedFileOnLeftAgainstUnrecordedEntryNeedsNothing", A::Nothing, {kUnchanged, kFile, kRecorded},
     {kUnchanged, kAny, kNoRecord}},

    // New on both sides: neither state file records the name.
    {"NewDirectoriesOnBothSidesAreWalkedInto", A::DescendIntoDirectories, {kUnchanged, kDir, kNoRecord},
     {kUnchanged, kDir, kNoRecord}},
    {"NewDirectoryOnLeftBeatsNewFile", A::ResolveConflictLeftWins, {kUnchanged, kDir, kNoRecord},
     {kUnchanged, kFile, kNoRecord}},
    {"NewDirectoryOnRightBeatsNewFile", A::ResolveConflictRightWins, {kUnchanged, kFile, kNoRecord},
     {kUnchanged, kDir, kNoRecord}},
    {"NewFilesOfOneSizeComparedLeftWinsOnLaterKeyOrTie", A::CompareNewFilesLeftWinsIfDifferent,
     {kUnchanged, kFile, kNoRecord}, {kUnchanged, kFile, kNoRecord}, kLeftLater | kEqualKeys, kSameSize},
    {"NewFilesOfOneSizeComparedRightWinsOnLaterKey", A::CompareNewFilesRightWinsIfDifferent,
     {kUnchanged, kFile, kNoRecord}, {kUnchanged, kFile, kNoRecord}, kRightLater, kSameSize},
    {"NewFilesOfDifferentSizesLeftWinsOnLaterOrEqualKey", A::ResolveConflictLeftWins,
     {kUnchanged, kFile, kNoRecord}, {kUnchanged, kFile, kNoRecord}, kLeftLater | kEqualKeys, kOtherSize},
    {"NewFilesOfDifferentSizesRightWinsOnLaterKey", A::ResolveConflictRightWins, {kUnchanged, kFile, kNoRecord},
     {kUnchanged, kFile, kNoRecord}, kRightLater, kOtherSize},
};

const char* ActionName(A a) {
  switch (a) {
    case A::Nothing: return "Nothing";
    case A::CopyDirectoryLeftToRight: return "CopyDirectoryLeftToRight";
    case A::CopyDirectoryRightToLeft: return "CopyDirectoryRightToLeft";
    case A::CopyFileLeftToRight: return "CopyFileLeftToRight";
    case A::CopyFileRightToLeft: return "CopyFileRightToLeft";
    case A::ResolveConflictLeftWins: return "ResolveConflictLeftWins";
    case A::ResolveConflictRightWins: return "ResolveConflictRightWins";
    case A::CompareChangedFilesLeftWinsIfDifferent: return "CompareChangedFilesLeftWinsIfDifferent";
    case A::CompareNewFilesLeftWinsIfDifferent: return "CompareNewFilesLeftWinsIfDifferent";
    case A::CompareNewFilesRightWinsIfDifferent: return "CompareNewFilesRightWinsIfDifferent";
    case A::SettleSuspectByContent: return "SettleSuspectByContent";
    case A::DeleteFileOnRight: return "DeleteFileOnRight";
    case A::RemoveTreeOnRight: return "RemoveTreeOnRight";
    case A::DeleteFileOnLeft: return "DeleteFileOnLeft";
    case A::RemoveTreeOnLeft: return "RemoveTreeOnLeft";
    case A::MergeChangedDirectories: return "MergeChangedDirectories";
    case A::DescendIntoDirectories: return "DescendIntoDirectories";
  }
  return "(not an action)";
}

// One concrete value of each field.
struct Concrete {
  unsigned state, kind, record, suspect;
};

const int64_t kTime = 1592215200;  // 2020-06-15 10:00:00 UTC, a time with a DOS date

EntryRecord MakeRecord(const Concrete& c, int64_t time, uint32_t size) {
  EntryRecord e;
  e.data.cFileName = "n.txt";
  e.data.dwFileAttributes = c.kind == kDir ? platform::FILE_ATTRIBUTE_DIRECTORY : 0;
  e.data.ftLastWriteTime = platform::UnixToFileTime(time, 0);
  e.data.nFileSizeLow = size;
  e.StateFlags = c.state == kUnchanged ? kStateUnchanged : c.state == kChanged ? kStateChanged : kStateGone;
  e.hasRecord = c.record != kNoRecord;
  if (c.record == kPlainRecord) e.recordedLine = "0 6,15-06-2020,10:00:00,-----";
  if (c.record == kMarkedRecord) e.recordedLine = "0 6,15-06-2020,10:00:00,-----,D1592215200";
  e.suspect = c.suspect == kSuspect;
  return e;
}

bool Matches(const Side& s, const Concrete& c) {
  return (s.state & c.state) && (s.kind & c.kind) && (s.record & c.record) && (s.suspect & c.suspect);
}

std::string Describe(const Concrete& c) {
  std::ostringstream os;
  os << (c.state == kUnchanged ? "unchanged" : c.state == kChanged ? "changed" : "gone") << ' '
     << (c.kind == kDir ? "dir" : "file") << ", "
     << (c.record == kNoRecord ? "no record" : c.record == kPlainRecord ? "record" : "record with mark")
     << (c.suspect == kSuspect ? ", suspect" : "");
  return os.str();
}

TEST(SameNameDecision, EveryCombinationIsDecidedAsItsOneRowSays) {
  const unsigned states[] = {kUnchanged, kChanged, kGone};
  const unsigned kinds[] = {kFile, kDir};
  const unsigned records[] = {kNoRecord, kPlainRecord, kMarkedRecord};
  const unsigned suspects[] = {kTrusted, kSuspect};
  std::vector<Concrete> sides;
  for (unsigned st : states)
    for (unsigned k : kinds)
      for (unsigned rec : records)
        for (unsigned sus : suspects) sides.push_back({st, k, rec, sus});

  constexpr size_t kRows = sizeof kCases / sizeof kCases[0];
  size_t hits[kRows] = {};
  size_t combinations = 0;
  for (const Concrete& lc : sides) {
    for (const Concrete& rc : sides) {
      for (unsigned keys : {kLeftLater, kRightLater, kEqualKeys}) {
        for (unsigned sizes : {kSameSize, kOtherSize}) {
          ++combinations;
          // The later key is a minute later in the same hour.
          const int64_t lt = kTime + (keys == kLeftLater ? 60 : 0);
          const int64_t rt = kTime + (keys == kRightLater ? 60 : 0);
          const EntryRecord l = MakeRecord(lc, lt, 6);
          const EntryRecord r = MakeRecord(rc, rt, sizes == kSameSize ? 6 : 7);
          const std::string what = "left " + Describe(lc) + "; right " + Describe(rc) + "; " +
                                   (keys == kLeftLater ? "left key later" : keys == kRightLater ? "right key later"
                                                                                                : "equal keys") +
                                   ", " + (sizes == kSameSize ? "same size" : "different sizes");

          size_t matched = kRows, count = 0;
          for (size_t i = 0; i < kRows; ++i) {
            const Case& c = kCases[i];
            if (Matches(c.left, lc) && Matches(c.right, rc) && (c.keys & keys) && (c.sizes & sizes)) {
              ++count;
              matched = i;
            }
          }
          ASSERT_EQ(count, 1u) << what << ": the table's rows must cover it exactly once";
          ++hits[matched];
          EXPECT_EQ(ActionName(DecideSameName(l, r)), std::string(ActionName(kCases[matched].expected)))
              << what << " (row " << kCases[matched].name << ")";
        }
      }
    }
  }
  EXPECT_EQ(combinations, 36u * 36u * 3u * 2u);
  for (size_t i = 0; i < kRows; ++i) EXPECT_GT(hits[i], 0u) << kCases[i].name << " never applies";
}

// The decision reads the records only: the name's own text, other attribute
// bits and the recorded time of the line take no part.
TEST(SameNameDecision, DependsOnTheRecordsMeaningNotOnTheirDetails) {
  const Concrete changedFile{kChanged, kFile, kPlainRecord, kTrusted};
  const Concrete unchangedFile{kUnchanged, kFile, kPlainRecord, kTrusted};
  EntryRecord l = MakeRecord(changedFile, kTime, 6);
  EntryRecord r = MakeRecord(unchangedFile, kTime, 6);
  EXPECT_EQ(DecideSameName(l, r), A::CopyFileLeftToRight);
  l.data.cFileName = r.data.cFileName = "other name";
  l.data.dwFileAttributes |= platform::FILE_ATTRIBUTE_READONLY;
  r.recordedLine = "9 9,01-01-1999,00:00:00,R----";
  EXPECT_EQ(DecideSameName(l, r), A::CopyFileLeftToRight);

  // A damaged line carries no mark: a directory present again under it is
  // removed like any other unchanged one.
  const Concrete gone{kGone, kFile, kPlainRecord, kTrusted};
  const Concrete dirUnderMark{kUnchanged, kDir, kMarkedRecord, kTrusted};
  EntryRecord dir = MakeRecord(dirUnderMark, kTime, 0);
  EXPECT_EQ(DecideSameName(MakeRecord(gone, kTime, 6), dir), A::CopyDirectoryRightToLeft);
  dir.recordedLine = "0 0,15-06-2020,10:00";
  EXPECT_EQ(DecideSameName(MakeRecord(gone, kTime, 6), dir), A::RemoveTreeOnRight);
}

// The hour and the day take no part in the conflict key: a change on the
// left written hours later but in an earlier minute loses.
TEST(SameNameDecision, ConflictWinnerFollowsTheKeyNotTheWholeTime) {
  const Concrete changed{kChanged, kFile, kPlainRecord, kTrusted};
  const EntryRecord l = MakeRecord(changed, kTime + 4 * 3600 + 3 * 60, 6);  // 14:03
  const EntryRecord r = MakeRecord(changed, kTime + 5 * 60, 7);             // 10:05
  EXPECT_EQ(DecideSameName(l, r), A::ResolveConflictRightWins);
  EXPECT_EQ(DecideSameName(r, l), A::ResolveConflictLeftWins);
  // An hour apart with equal keys and sizes is the winner table's tie.
  const EntryRecord later = MakeRecord(changed, kTime + 3600, 6);
  EXPECT_EQ(DecideSameName(MakeRecord(changed, kTime, 6), later), A::CompareChangedFilesLeftWinsIfDifferent);
}

}  // namespace
}  // namespace mirrovel
