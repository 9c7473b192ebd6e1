// Listings read ahead by the Linux door: one is taken only for the same
// directory, unchanged since it was read; whatever happened to the
// directory in between, ListDirectory gives what a read in place gives, and
// a read-ahead that failed, or was pushed out, is simply read again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/linux_fs.h"
#include "support/fixture.h"
#include "testing/faults.h"

namespace {

using platform::ErrorCode;
using testsupport::MakeDirs;
using testsupport::WriteFile;
namespace linuxfs = platform::linuxfs;

// A listing as a comparable text: whether it worked, why not, and its
// entries sorted, each with its size and kind.
std::string Describe(const platform::Listing& listing) {
  if (!listing.ok) return "failed: " + std::to_string(static_cast<int>(listing.error.code));
  std::vector<std::string> names;
  for (const platform::FindData& e : listing.entries)
    names.push_back(e.cFileName +
                    (e.IsDirectory() ? std::string("/") : std::string(" ").append(std::to_string(e.Size()))) +
                    (e.dosLoaded ? " dos" : ""));
  std::sort(names.begin(), names.end());
  std::string text = "ok:";
  for (const std::string& n : names) text += " " + n;
  return text;
}

class ReadAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(d + "/sub");
    WriteFile(d + "/a.txt", "a");
    WriteFile(d + "/b.txt", "bb");
    MakeDirs(R);
    MakeDirs(t / "other/x");
    WriteFile(t / "other/o.txt", "ooo");
    // A directory changed within the last moments is never read ahead (a
    // change in the same tick of the clock would not show); these must be
    // older than that.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    platform::SetTrustedRoots(L, R);
  }
  void TearDown() override {
    testing_fs::faults::Reset();
    platform::ClearTrustedRoots();
  }

  // Hints `dir` and waits until the readers are done with it.
  void HintAndWait(const std::string& dir) {
    platform::ListAhead({dir}, false);
    linuxfs::WaitForReadAheadForTest();
  }

  // What a listing in place gives now: a fresh pair of roots holds nothing
  // read ahead.
  std::string InPlace(const std::string& dir, bool dosAttributes = false) {
    platform::SetTrustedRoots(L, R);
    return Describe(platform::ListDirectory(dir, dosAttributes));
  }

  testsupport::TempDir t;
  const std::string L = t / "L";
  const std::string R = t / "R";
  const std::string d = t / "L/d";
};

TEST_F(ReadAhead, AnUnchangedDirectoryIsTakenFromTheReadAhead) {
  HintAndWait(d);
  ASSERT_TRUE(linuxfs::ListingHeldForTest(d));
  const uint64_t served = linuxfs::ListingsReadAheadForTest();
  const std::string listed = Describe(platform::ListDirectory(d, false));
  EXPECT_EQ(linuxfs::ListingsReadAheadForTest(), served + 1);
  EXPECT_EQ(listed, "ok: a.txt 1 b.txt 2 sub/");
  // Used once: the next listing is read in place.
  EXPECT_FALSE(linuxfs::ListingHeldForTest(d));
  EXPECT_EQ(Describe(platform::ListDirectory(d, false)), listed);
  EXPECT_EQ(linuxfs::ListingsReadAheadForTest(), served + 1);
}

// The directory changes after its listing was read ahead and before its
// turn: the listing is the fresh one, exactly as read in place, never the
// one read ahead.
TEST_F(ReadAhead, ADirectoryChangedAfterItsReadAheadIsReadAgain) {
  const struct Case {
    const char* name;
    std::function<void()> change;
    std::string fresh;
  } cases[] = {
      {"EntryCreated", [&] { WriteFile(d + "/c.txt", "cccc"); }, "ok: a.txt 1 b.txt 2 c.txt 4 sub/"},
      {"EntryDeleted", [&] { ASSERT_EQ(unlink((d + "/a.txt").c_str()), 0); }, "ok: b.txt 2 sub/"},
      {"EntryRenamedAway",
       [&] { ASSERT_EQ(rename((d + "/b.txt").c_str(), (t / "other/b.txt").c_str()), 0); }, "ok: a.txt 1 sub/"},
      {"ReplacedByAnotherDirectory",
       [&] {
         ASSERT_EQ(rename(d.c_str(), (L + "/d.old").c_str()), 0);
         ASSERT_EQ(rename((t / "other").c_str(), d.c_str()), 0);
       },
       "ok: o.txt 3 x/"},
      {"ReplacedByALink",
       [&] {
         ASSERT_EQ(rename(d.c_str(), (L + "/d.old").c_str()), 0);
         ASSERT_EQ(symlink((t / "other").c_str(), d.c_str()), 0);
       },
       "failed: " + std::to_string(static_cast<int>(ErrorCode::NotADirectory))},
      {"Removed", [&] { ASSERT_TRUE(testsupport::RemoveTree(d)); },
       "failed: " + std::to_string(static_cast<int>(ErrorCode::NotFound))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RemoveTree(d);
    testsupport::RemoveTree(L + "/d.old");
    testsupport::RemoveTree(t / "other");
    SetUp();
    HintAndWait(d);
    ASSERT_TRUE(linuxfs::ListingHeldForTest(d));
    c.change();
    const uint64_t served = linuxfs::ListingsReadAheadForTest();
    const std::string listed = Describe(platform::ListDirectory(d, false));
    EXPECT_EQ(linuxfs::ListingsReadAheadForTest(), served);
    EXPECT_EQ(listed, InPlace(d));
    EXPECT_EQ(listed, c.fresh);
  }
}

// A read-ahead that finds nothing to read leaves the listing to the read in
// place, which fails as it always did.
TEST_F(ReadAhead, AFailedReadAheadFallsBackToTheReadInPlace) {
  const std::string missing = L + "/missing";
  const std::string link = L + "/link";
  ASSERT_EQ(symlink((t / "other").c_str(), link.c_str()), 0);
  const std::string file = d + "/a.txt";
  for (const std::string& dir : {missing, link, file}) {
    SCOPED_TRACE(dir);
    HintAndWait(dir);
    EXPECT_FALSE(linuxfs::ListingHeldForTest(dir));
    const platform::Listing listed = platform::ListDirectory(dir, false);
    EXPECT_FALSE(listed.ok);
    EXPECT_EQ(Describe(listed), InPlace(dir));
  }
}

// Faults are decided when the listing is asked for: a rule on it fails it
// though its listing was read ahead.
TEST_F(ReadAhead, AFaultRuleOnTheListingStillFailsIt) {
  ASSERT_TRUE(testing_fs::faults::Configure("list:1:1:EACCES@/L/d"));
  HintAndWait(d);
  ASSERT_TRUE(linuxfs::ListingHeldForTest(d));
  const platform::Listing failed = platform::ListDirectory(d, false);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.code, ErrorCode::AccessDenied);
  EXPECT_EQ(platform::LastError().code, ErrorCode::AccessDenied);
}

// A listing read without the DOS attributes serves no listing that wants
// them, and hints for listings with them are not read ahead at all.
TEST_F(ReadAhead, ListingsWithDosAttributesAreReadInPlace) {
  HintAndWait(d);
  const uint64_t served = linuxfs::ListingsReadAheadForTest();
  EXPECT_EQ(Describe(platform::ListDirectory(d, true)), InPlace(d, true));
  platform::ListAhead({d}, true);
  linuxfs::WaitForReadAheadForTest();
  EXPECT_FALSE(linuxfs::ListingHeldForTest(d));
  EXPECT_EQ(linuxfs::ListingsReadAheadForTest(), served);
}

// Directories outside the two trees are never read ahead.
TEST_F(ReadAhead, OnlyDirectoriesBelowTheRootsAreReadAhead) {
  HintAndWait(t / "other");
  EXPECT_FALSE(linuxfs::ListingHeldForTest(t / "other"));
  platform::ClearTrustedRoots();
  HintAndWait(d);
  EXPECT_FALSE(linuxfs::ListingHeldForTest(d));
}

// What is held stays bounded: a batch beyond the bound is cut, and a new
// batch, which the walk enters first, pushes out the oldest listings.
TEST_F(ReadAhead, HeldListingsAreBoundedAndTheNewestBatchStays) {
  std::vector<std::string> first, second;
  for (int i = 0; i < 70; ++i) first.push_back(L + "/f" + std::to_string(i));
  for (int i = 0; i < 10; ++i) second.push_back(L + "/s" + std::to_string(i));
  for (const auto* batch : {&first, &second})
    for (const std::string& dir : *batch) MakeDirs(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  platform::ListAhead(first, false);
  linuxfs::WaitForReadAheadForTest();
  platform::ListAhead(second, false);
  linuxfs::WaitForReadAheadForTest();
  auto held = [](const std::vector<std::string>& dirs, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) n += linuxfs::ListingHeldForTest(dirs[i]) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(held(second, 0, 10), 10u);
  EXPECT_EQ(held(first, 0, 54), 54u);
  EXPECT_EQ(held(first, 54, 70), 0u);
}

// A directory too large to hold is left to the read in place, which lists
// it whole: a read-ahead cut short is never taken for the listing.
TEST_F(ReadAhead, ADirectoryTooLargeToHoldIsReadWholeInPlace) {
  const std::string big = L + "/big";
  MakeDirs(big);
  constexpr int kFiles = 12000;
  for (int i = 0; i < kFiles; ++i) {
    const int fd = open((big + "/a-rather-long-name-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  HintAndWait(big);
  EXPECT_FALSE(linuxfs::ListingHeldForTest(big));
  const platform::Listing listed = platform::ListDirectory(big, false);
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.entries.size(), size_t(kFiles));
}

}  // namespace
