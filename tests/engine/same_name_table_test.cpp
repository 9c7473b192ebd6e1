// The merge walk's decisions, one scenario per case of a name on both sides
// (with the variants that matter: file or directory, present or gone), the
// one-sided names, conflicts and names new on both sides. Each scenario
// starts from two synchronised trees, changes them as the case needs, runs
// the real program and checks both trees, the global log and that the next
// run has nothing to do.
#include <gtest/gtest.h>

#include <functional>

#include "engine/sync_pair.h"

using namespace synctest;
using testsupport::GetMtime;
using testsupport::SetMtime;

namespace {

const int64_t kT1 = kT0 + 7 * 60;  // a clearly later edit
constexpr const char* kGone = "<gone>";

// Every scenario starts from this tree, synchronised.
const Tree kBase = {
    {"README", "readme"}, {"d", "<dir>"}, {"d/in.txt", "inside"}, {"f.txt", "base-f"},
    {"keep.txt", "keep"}, {"old.txt", "from 1970"},
};
// old.txt is dated 1970, a time without a DOS date.
constexpr int64_t kOldTime = 86400;

// A name of 255 bytes, the most Linux allows: the conflict name is made
// to fit by shortening the base at its end.
const std::string kLongName = std::string(251, 'n') + ".txt";
const std::string kLongLoser = std::string(249, 'n') + "~1.txt";

struct Scenario {
  const char* name;
  std::function<void(const Pair&)> change;
  Tree delta;                      // differences of the result from kBase (kGone: absent)
  std::vector<std::string> log;    // every global log line of the run, in order
  Tree extraBase = {};             // added to kBase before the first run
  std::function<void(const Pair&)> extra = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

void SeedBase(const Pair& p, const Tree& extra) {
  Tree all = kBase;
  for (const auto& [k, v] : extra) all[k] = v;
  for (const auto& [rel, content] : all) {
    if (content == "<dir>") {
      Dir(p.left, rel);
    } else {
      Put(p.left, rel, content, rel == "old.txt" ? kOldTime : kT0);
    }
  }
}

Tree Expected(const Scenario& s) {
  Tree t = kBase;
  for (const auto& [k, v] : s.extraBase) t[k] = v;
  for (const auto& [k, v] : s.delta) {
    if (v == kGone) {
      t.erase(k);
    } else {
      t[k] = v;
    }
  }
  return t;
}

// The mirror image of a scenario's change: what is done to one side is done
// to the other.
const Scenario kScenarios[] = {
    // A changed directory on the left (a file became one) against an
    // unchanged right entry, present or gone.
    {"ChangedDirectoryOnLeftReplacesUnchangedFile",
     [](const Pair& p) {
       Remove(p.left, "f.txt");
       Put(p.left, "f.txt/new.txt", "n", kT1);
     },
     {{"f.txt", "<dir>"}, {"f.txt/new.txt", "n"}},
     {"Deleted file: R/f.txt.", "Created directory: R/f.txt.", "Copied L/f.txt/new.txt to R/f.txt/new.txt."}},
    {"ChangedDirectoryOnLeftReplacesDeletedFile",
     [](const Pair& p) {
       Remove(p.left, "f.txt");
       Put(p.left, "f.txt/new.txt", "n", kT1);
       Remove(p.right, "f.txt");
     },
     {{"f.txt", "<dir>"}, {"f.txt/new.txt", "n"}},
     {"Created directory: R/f.txt.", "Copied L/f.txt/new.txt to R/f.txt/new.txt."}},
    // The mirror: a changed directory on the right.
    {"ChangedDirectoryOnRightReplacesUnchangedFile",
     [](const Pair& p) {
       Remove(p.right, "f.txt");
       Put(p.right, "f.txt/new.txt", "n", kT1);
     },
     {{"f.txt", "<dir>"}, {"f.txt/new.txt", "n"}},
     {"Deleted file: L/f.txt.", "Created directory: L/f.txt.", "Copied R/f.txt/new.txt to L/f.txt/new.txt."}},
    {"ChangedDirectoryOnRightReplacesDeletedFile",
     [](const Pair& p) {
       Remove(p.right, "f.txt");
       Put(p.right, "f.txt/new.txt", "n", kT1);
       Remove(p.left, "f.txt");
     },
     {{"f.txt", "<dir>"}, {"f.txt/new.txt", "n"}},
     {"Created directory: L/f.txt.", "Copied R/f.txt/new.txt to L/f.txt/new.txt."}},

    // A changed file on the left over an unchanged or deleted one.
    {"ChangedFileOnLeftGoesOverUnchangedFile", [](const Pair& p) { Put(p.left, "f.txt", "left edit", kT1); },
     {{"f.txt", "left edit"}},
     {"Copied L/f.txt to R/f.txt."}},
    {"ChangedFileOnLeftOfSameSizeLaterTimeGoesOver", [](const Pair& p) { Put(p.left, "f.txt", "BASE-F", kT1); },
     {{"f.txt", "BASE-F"}},
     {"Copied L/f.txt to R/f.txt."}},
    {"ChangedFileOnLeftBeatsDeletionOnRight",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left edit", kT1);
       Remove(p.right, "f.txt");
     },
     {{"f.txt", "left edit"}},
     {"Copied L/f.txt to R/f.txt."}},
    // A time without a DOS date is compared like any other: the next
    // two-second unit is a change.
    {"FileTimeWithoutDosDateChangedByTwoSecondsGoesOver",
     [](const Pair& p) { SetMtime(p.L("old.txt"), kOldTime + 2); },
     {},
     {"Copied L/old.txt to R/old.txt."},
     {},
     [](const Pair& p) { EXPECT_EQ(GetMtime(p.R("old.txt")), kOldTime + 2); }},
    // The mirror: a changed file on the right.
    {"ChangedFileOnRightGoesOverUnchangedFile", [](const Pair& p) { Put(p.right, "f.txt", "right edit", kT1); },
     {{"f.txt", "right edit"}},
     {"Copied R/f.txt to L/f.txt."}},
    {"ChangedFileOnRightBeatsDeletionOnLeft",
     [](const Pair& p) {
       Put(p.right, "f.txt", "right edit", kT1);
       Remove(p.left, "f.txt");
     },
     {{"f.txt", "right edit"}},
     {"Copied R/f.txt to L/f.txt."}},

    // A changed file on the left (the directory became a file) meets
    // an unchanged directory: the directory keeps the name, the file lives
    // on as d~1. on both sides. Against a gone directory the file is copied.
    {"ChangedFileOnLeftLosesNameToUnchangedDirectory",
     [](const Pair& p) {
       Remove(p.left, "d");
       Put(p.left, "d", "file-d", kT1);
     },
     {{"d~1.", "file-d"}},
     {"Renamed file: L/d to L/d~1..", "Created directory: L/d.", "Copied R/d/in.txt to L/d/in.txt.",
      "Copied L/d~1. to R/d~1.."}},
    {"ChangedFileOnLeftReplacesDeletedDirectory",
     [](const Pair& p) {
       Remove(p.left, "d");
       Put(p.left, "d", "file-d", kT1);
       Remove(p.right, "d");
     },
     {{"d", "file-d"}, {"d/in.txt", kGone}},
     {"Copied L/d to R/d."}},
    // The mirror: the directory became a file on the right.
    {"ChangedFileOnRightLosesNameToUnchangedDirectory",
     [](const Pair& p) {
       Remove(p.right, "d");
       Put(p.right, "d", "file-d", kT1);
     },
     {{"d~1.", "file-d"}},
     {"Renamed file: R/d to R/d~1..", "Created directory: R/d.", "Copied L/d/in.txt to R/d/in.txt.",
      "Copied R/d~1. to L/d~1.."}},
    {"ChangedFileOnRightReplacesDeletedDirectory",
     [](const Pair& p) {
       Remove(p.right, "d");
       Put(p.right, "d", "file-d", kT1);
       Remove(p.left, "d");
     },
     {{"d", "file-d"}, {"d/in.txt", kGone}},
     {"Copied R/d to L/d."}},

    // Both sides turned the file into a directory: merged inside.
    {"DirectoriesChangedOnBothSidesAreMerged",
     [](const Pair& p) {
       Remove(p.left, "f.txt");
       Put(p.left, "f.txt/a", "la", kT1);
       Put(p.left, "f.txt/same", "same", kT1);
       Remove(p.right, "f.txt");
       Put(p.right, "f.txt/b", "rb", kT1);
       Put(p.right, "f.txt/same", "same", kT1 + 60);
     },
     {{"f.txt", "<dir>"}, {"f.txt/a", "la"}, {"f.txt/b", "rb"}, {"f.txt/same", "same"}},
     {"Copied L/f.txt/a to R/f.txt/a.", "Copied R/f.txt/b to L/f.txt/b."}},

    // Conflicts. The winner by conflictKey (month low bits, minute,
    // two-second units): the hour and the day do not count.
    {"ConflictRightLaterMinuteWins",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left version", kT0 + 3 * 60);
       Put(p.right, "f.txt", "right version!", kT0 + 5 * 60);
     },
     {{"f.txt", "right version!"}, {"f~1.txt", "left version"}},
     {"Renamed file: L/f.txt to L/f~1.txt.", "Copied R/f.txt to L/f.txt.", "Copied L/f~1.txt to R/f~1.txt."}},
    {"ConflictLeftLaterMinuteWins",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left version", kT0 + 5 * 60);
       Put(p.right, "f.txt", "right version!", kT0 + 3 * 60);
     },
     {{"f.txt", "left version"}, {"f~1.txt", "right version!"}},
     {"Renamed file: R/f.txt to R/f~1.txt.", "Copied L/f.txt to R/f.txt.", "Copied R/f~1.txt to L/f~1.txt."}},
    {"ConflictHourDoesNotCount",
     [](const Pair& p) {
       Put(p.left, "f.txt", "written 14:03", Utc(2020, 6, 15, 14, 3, 0));
       Put(p.right, "f.txt", "written 10:05", Utc(2020, 6, 15, 10, 5, 0));
     },
     {{"f.txt", "written 10:05"}, {"f~1.txt", "written 14:03"}},
     {"Renamed file: L/f.txt to L/f~1.txt.", "Copied R/f.txt to L/f.txt.", "Copied L/f~1.txt to R/f~1.txt."}},
    {"ConflictDayDoesNotCount",
     [](const Pair& p) {
       Put(p.left, "f.txt", "written on the 20th", Utc(2020, 6, 20, 9, 15, 0));
       Put(p.right, "f.txt", "written on the 15th", Utc(2020, 6, 15, 9, 30, 0));
     },
     {{"f.txt", "written on the 15th"}, {"f~1.txt", "written on the 20th"}},
     {"Renamed file: L/f.txt to L/f~1.txt.", "Copied R/f.txt to L/f.txt.", "Copied L/f~1.txt to R/f~1.txt."}},
    {"ConflictEqualKeysDifferentSizesLeftWins",
     [](const Pair& p) {
       Put(p.left, "f.txt", "short", kT0 + 4 * 60);
       Put(p.right, "f.txt", "a longer version", kT0 + 4 * 60 + 3600);
     },
     {{"f.txt", "short"}, {"f~1.txt", "a longer version"}},
     {"Renamed file: R/f.txt to R/f~1.txt.", "Copied L/f.txt to R/f.txt.", "Copied R/f~1.txt to L/f~1.txt."}},
    {"BothSidesChangedToTheSameFile",
     [](const Pair& p) {
       Put(p.left, "f.txt", "same new", kT1);
       Put(p.right, "f.txt", "same new", kT1);
     },
     {{"f.txt", "same new"}},
     {}},
    // The winner table ties (equal keys, equal sizes) but the bytes differ:
    // two versions, both kept, the left one under the name.
    {"ConflictTieWithDifferentBytesKeepsBoth",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left-1", kT0 + 4 * 60);
       Put(p.right, "f.txt", "right1", kT0 + 4 * 60 + 3600);
     },
     {{"f.txt", "left-1"}, {"f~1.txt", "right1"}},
     {"Renamed file: R/f.txt to R/f~1.txt.", "Copied L/f.txt to R/f.txt.", "Copied R/f~1.txt to L/f~1.txt."}},
    {"ConflictTimesWithoutDosDateLaterSecondWins",
     [](const Pair& p) {
       Put(p.left, "old.txt", "left old", kOldTime + 10);
       Put(p.right, "old.txt", "right old!", kOldTime + 5);
     },
     {{"old.txt", "left old"}, {"old~1.txt", "right old!"}},
     {"Renamed file: R/old.txt to R/old~1.txt.", "Copied L/old.txt to R/old.txt.",
      "Copied R/old~1.txt to L/old~1.txt."}},
    {"ConflictDirectoryBeatsFileOnLeft",
     [](const Pair& p) {
       Remove(p.left, "f.txt");
       Put(p.left, "f.txt/x", "x", kT0 + 2 * 60);
       Put(p.right, "f.txt", "right edit", kT0 + 9 * 60);
     },
     {{"f.txt", "<dir>"}, {"f.txt/x", "x"}, {"f~1.txt", "right edit"}},
     {"Renamed file: R/f.txt to R/f~1.txt.", "Created directory: R/f.txt.", "Copied L/f.txt/x to R/f.txt/x.",
      "Copied R/f~1.txt to L/f~1.txt."}},
    {"ConflictDirectoryBeatsFileOnRight",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left edit", kT0 + 9 * 60);
       Remove(p.right, "f.txt");
       Put(p.right, "f.txt/x", "x", kT0 + 2 * 60);
     },
     {{"f.txt", "<dir>"}, {"f.txt/x", "x"}, {"f~1.txt", "left edit"}},
     {"Renamed file: L/f.txt to L/f~1.txt.", "Created directory: L/f.txt.", "Copied R/f.txt/x to L/f.txt/x.",
      "Copied L/f~1.txt to R/f~1.txt."}},
    {"ConflictFirstFreeNameTakenOnBothSides",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left version", kT0 + 3 * 60);
       Put(p.right, "f.txt", "right version!", kT0 + 5 * 60);
     },
     {{"f.txt", "right version!"}, {"f~2.txt", "left version"}},
     {"Renamed file: L/f.txt to L/f~2.txt.", "Copied R/f.txt to L/f.txt.", "Copied L/f~2.txt to R/f~2.txt."},
     {{"f~1.txt", "an earlier loser"}}},
    {"ConflictFirstFreeNameTakenOnWinnerSideOnly",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left version", kT0 + 3 * 60);
       Put(p.right, "f.txt", "right version!", kT0 + 5 * 60);
       Put(p.right, "f~1.txt", "new on the right", kT1);
     },
     {{"f.txt", "right version!"}, {"f~1.txt", "new on the right"}, {"f~2.txt", "left version"}},
     {"Renamed file: L/f.txt to L/f~2.txt.", "Copied R/f.txt to L/f.txt.", "Copied L/f~2.txt to R/f~2.txt.",
      "Copied R/f~1.txt to L/f~1.txt."}},
    {"ConflictFirstFreeNameTakenOnLoserSideOnly",
     [](const Pair& p) {
       Put(p.left, "f.txt", "left version", kT0 + 3 * 60);
       Put(p.right, "f.txt", "right version!", kT0 + 5 * 60);
       Put(p.left, "f~1.txt", "new on the left", kT1);
     },
     {{"f.txt", "right version!"}, {"f~1.txt", "new on the left"}, {"f~2.txt", "left version"}},
     {"Renamed file: L/f.txt to L/f~2.txt.", "Copied R/f.txt to L/f.txt.", "Copied L/f~2.txt to R/f~2.txt.",
      "Copied L/f~1.txt to R/f~1.txt."}},
    {"ConflictNameWithoutDotKeepsTheAppendedDot",
     [](const Pair& p) {
       Put(p.left, "README", "left readme", kT0 + 3 * 60);
       Put(p.right, "README", "right readme!", kT0 + 5 * 60);
     },
     {{"README", "right readme!"}, {"README~1.", "left readme"}},
     {"Renamed file: L/README to L/README~1..", "Copied R/README to L/README.",
      "Copied L/README~1. to R/README~1.."}},

    {"ConflictNameTooLongForTheSuffixIsShortened",
     [](const Pair& p) {
       Put(p.left, kLongName, "left version", kT0 + 3 * 60);
       Put(p.right, kLongName, "right version!", kT0 + 5 * 60);
     },
     {{kLongName, "right version!"}, {kLongLoser, "left version"}},
     {"Renamed file: L/" + kLongName + " to L/" + kLongLoser + ".", "Copied R/" + kLongName + " to L/" + kLongName + ".",
      "Copied L/" + kLongLoser + " to R/" + kLongLoser + "."},
     {{kLongName, "long"}}},

    // Deleted on one side, unchanged on the other.
    {"FileDeletedOnLeftIsDeletedOnRight", [](const Pair& p) { Remove(p.left, "keep.txt"); },
     {{"keep.txt", kGone}},
     {"Deleted file: R/keep.txt."}},
    {"DirectoryDeletedOnLeftIsRemovedOnRight", [](const Pair& p) { Remove(p.left, "d"); },
     {{"d", kGone}, {"d/in.txt", kGone}},
     {"Deleted file: R/d/in.txt.", "Removed directory: R/d."}},
    {"FileDeletedOnRightIsDeletedOnLeft", [](const Pair& p) { Remove(p.right, "keep.txt"); },
     {{"keep.txt", kGone}},
     {"Deleted file: L/keep.txt."}},
    {"DirectoryDeletedOnRightIsRemovedOnLeft", [](const Pair& p) { Remove(p.right, "d"); },
     {{"d", kGone}, {"d/in.txt", kGone}},
     {"Deleted file: L/d/in.txt.", "Removed directory: L/d."}},

    // Unchanged directories are descended into; both gone is quiet.
    {"UnchangedDirectoriesAreWalkedInto", [](const Pair& p) { Put(p.left, "d/in.txt", "inside v2", kT1); },
     {{"d/in.txt", "inside v2"}},
     {"Copied L/d/in.txt to R/d/in.txt."}},
    {"DirectoryDeletedOnBothSidesIsQuiet",
     [](const Pair& p) {
       Remove(p.left, "d");
       Remove(p.right, "d");
     },
     {{"d", kGone}, {"d/in.txt", kGone}},
     {}},
    // A file deleted on both sides: nothing to do, nothing logged.
    {"FileDeletedOnBothSidesIsQuiet",
     [](const Pair& p) {
       Remove(p.left, "keep.txt");
       Remove(p.right, "keep.txt");
     },
     {{"keep.txt", kGone}},
     {}},

    // Names on one side only.
    {"LeftOnly_NewFile", [](const Pair& p) { Put(p.left, "new.txt", "fresh", kT1); },
     {{"new.txt", "fresh"}},
     {"Copied L/new.txt to R/new.txt."}},
    {"LeftOnly_NewTree", [](const Pair& p) { Put(p.left, "nd/sub/x", "x", kT1); },
     {{"nd", "<dir>"}, {"nd/sub", "<dir>"}, {"nd/sub/x", "x"}},
     {"Created directory: R/nd.", "Created directory: R/nd/sub.", "Copied L/nd/sub/x to R/nd/sub/x."}},
    {"LeftOnly_GoneRecordedOnThatSideOnly",
     [](const Pair& p) {
       Remove(p.left, "keep.txt");
       Remove(p.right, "keep.txt");
       DropStateKey(p.right, "keep.txt");
     },
     {{"keep.txt", kGone}},
     {},
     {},
     [](const Pair& p) {
       const StateFile right = ReadStateFile(p.right);
       ASSERT_EQ(right.PartnerSections().size(), 1u);
       EXPECT_NE(right.Value(right.PartnerSections()[0], "keep.txt").find(",D"), std::string::npos)
           << "the deletion mark is passed to the other side";
     }},
    {"RightOnly_NewFile", [](const Pair& p) { Put(p.right, "new.txt", "fresh", kT1); },
     {{"new.txt", "fresh"}},
     {"Copied R/new.txt to L/new.txt."}},
    {"RightOnly_NewTree", [](const Pair& p) { Put(p.right, "nd/sub/x", "x", kT1); },
     {{"nd", "<dir>"}, {"nd/sub", "<dir>"}, {"nd/sub/x", "x"}},
     {"Created directory: L/nd.", "Created directory: L/nd/sub.", "Copied R/nd/sub/x to L/nd/sub/x."}},
    {"RightOnly_GoneRecordedOnThatSideOnly",
     [](const Pair& p) {
       Remove(p.left, "keep.txt");
       Remove(p.right, "keep.txt");
       DropStateKey(p.left, "keep.txt");
     },
     {{"keep.txt", kGone}},
     {},
     {},
     [](const Pair& p) {
       const StateFile left = ReadStateFile(p.left);
       ASSERT_EQ(left.PartnerSections().size(), 1u);
       EXPECT_NE(left.Value(left.PartnerSections()[0], "keep.txt").find(",D"), std::string::npos);
     }},

    // Names that neither state file records, present on both sides.
    {"NewOnBoth_SameBytesDifferentTimes",
     [](const Pair& p) {
       Put(p.left, "n.txt", "twin", kT1);
       Put(p.right, "n.txt", "twin", kT1 + 600);
     },
     {{"n.txt", "twin"}},
     {},
     {},
     [](const Pair& p) {
       EXPECT_EQ(GetMtime(p.L("n.txt")), kT1);  // nothing copied either way
       EXPECT_EQ(GetMtime(p.R("n.txt")), kT1 + 600);
     }},
    {"NewOnBoth_DifferentBytesIsAConflict",
     [](const Pair& p) {
       Put(p.left, "n.txt", "left n", kT1);
       Put(p.right, "n.txt", "right n!", kT1 + 120);
     },
     {{"n.txt", "right n!"}, {"n~1.txt", "left n"}},
     {"Renamed file: L/n.txt to L/n~1.txt.", "Copied R/n.txt to L/n.txt.", "Copied L/n~1.txt to R/n~1.txt."}},
    {"NewOnBoth_TieInTheWinnerTableLeftKeepsName",
     [](const Pair& p) {
       Put(p.left, "n.txt", "AAAA", kT1);
       Put(p.right, "n.txt", "BBBB", kT1);
     },
     {{"n.txt", "AAAA"}, {"n~1.txt", "BBBB"}},
     {"Renamed file: R/n.txt to R/n~1.txt.", "Copied L/n.txt to R/n.txt.", "Copied R/n~1.txt to L/n~1.txt."}},
    {"NewOnBoth_DirectoryAgainstFile",
     [](const Pair& p) {
       Put(p.left, "n/x", "x", kT1);
       Put(p.right, "n", "file n", kT1 + 300);
     },
     {{"n", "<dir>"}, {"n/x", "x"}, {"n~1.", "file n"}},
     {"Renamed file: R/n to R/n~1..", "Created directory: R/n.", "Copied L/n/x to R/n/x.",
      "Copied R/n~1. to L/n~1.."}},
    {"NewOnBoth_FileAgainstDirectory",
     [](const Pair& p) {
       Put(p.left, "n", "file n", kT1 + 300);
       Put(p.right, "n/x", "x", kT1);
     },
     {{"n", "<dir>"}, {"n/x", "x"}, {"n~1.", "file n"}},
     {"Renamed file: L/n to L/n~1..", "Created directory: L/n.", "Copied R/n/x to L/n/x.",
      "Copied L/n~1. to R/n~1.."}},
    {"NewOnBoth_Directories",
     [](const Pair& p) {
       Put(p.left, "n/a", "a", kT1);
       Put(p.right, "n/b", "b", kT1);
     },
     {{"n", "<dir>"}, {"n/a", "a"}, {"n/b", "b"}},
     {"Copied L/n/a to R/n/a.", "Copied R/n/b to L/n/b."}},

    // State-file keys match exactly: names equal but for case are two.
    {"CaseDistinctNewNames",
     [](const Pair& p) {
       Put(p.left, "Makefile", "upper", kT1);
       Put(p.right, "makefile", "lower", kT1);
     },
     {{"Makefile", "upper"}, {"makefile", "lower"}},
     {"Copied L/Makefile to R/Makefile.", "Copied R/makefile to L/makefile."}},
    {"CaseDistinctNamesEditedApart",
     [](const Pair& p) {
       Put(p.left, "makefile", "lower v2", kT1);
       Put(p.right, "Makefile", "upper v2", kT1 + 60);
     },
     {{"Makefile", "upper v2"}, {"makefile", "lower v2"}},
     {"Copied R/Makefile to L/Makefile.", "Copied L/makefile to R/makefile."},
     {{"Makefile", "upper"}, {"makefile", "lower"}}},
};

class EngineSameNameTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(EngineSameNameTable, Scenario) {
  const Scenario& s = GetParam();
  Pair p;
  SeedBase(p, s.extraBase);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  ASSERT_EQ(p.LeftTree(), p.RightTree()) << "set-up";
  ASSERT_TRUE(p.ExpectQuietRun("set-up"));

  s.change(p);
  ASSERT_EQ(p.Run().exitCode, 0) << p.last.stderrText;
  const Tree left = p.LeftTree();
  const Tree right = p.RightTree();
  const Tree expected = Expected(s);
  EXPECT_EQ(left, expected) << "left:\n" << Describe(left) << "expected:\n" << Describe(expected);
  EXPECT_EQ(right, expected) << "right:\n" << Describe(right) << "expected:\n" << Describe(expected);
  EXPECT_EQ(p.lines, s.log);
  EXPECT_TRUE(TempFilesUnder(p.left).empty());
  EXPECT_TRUE(TempFilesUnder(p.right).empty());
  if (s.extra) s.extra(p);
  p.ExpectQuietRun("after the scenario");
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineSameNameTable, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
