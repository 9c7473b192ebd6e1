// The dry-run door over the Linux one in a real temporary tree: sequences
// of changes read back as if they had been made, with the disk untouched;
// and whole pair jobs run dry, which must plan (and report) exactly what
// the real run that follows does.

#include "platform/dry_run_file_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/progress.h"
#include "log/log.h"
#include "platform/fs.h"
#include "support/fixture.h"
#include "support/in_process.h"
#include "testing/forwarding_file_system.h"

namespace {

using platform::ErrorCode;
using platform::FindData;

// Fixed base time in whole seconds, so the tests can state exact file times. Later edits are
// stamped kT0 + 600 or kT0 + 1200, ten or twenty minutes on, and so differ from it without any
// waiting.
const int64_t kT0 = testsupport::UtcSeconds(2020, 6, 15, 12, 0, 0);

// A set, because the order of a listing is no part of what is tested. The trailing slash keeps a
// directory apart from a file of the same name. `listing.ok` is not looked at here, so a caller
// that cares about it checks it itself.
std::set<std::string> Names(const platform::Listing& listing) {
  std::set<std::string> names;
  for (const FindData& e : listing.entries) names.insert(e.cFileName + (e.IsDirectory() ? "/" : ""));
  return names;
}

// A small real tree with the dry-run door installed over it once seeded.
class DryRunSequences : public ::testing::Test {
 public:
  // The image is taken after the last seeding write and before the door goes in, so it holds
  // exactly what the disk must still hold when a case ends.
  void SetUp() override {
    testsupport::WriteFile(P("src"), "source bytes");
    testsupport::SetMtime(P("src"), kT0);
    testsupport::MakeDirs(P("dir/sub"));
    testsupport::WriteFile(P("dir/a"), "aaa");
    testsupport::WriteFile(P("dir/sub/b"), "bb");
    testsupport::WriteFile(P("log"), "old line\n");
    testsupport::WriteFile(P("target"), "old target");
    before_ = testsupport::DiskImage(tmp_.path());
    Fresh();
  }
  // The door is taken out of use before it is destroyed, since `use_` was made from a reference to
  // `*dry_`.
  void TearDown() override {
    use_.reset();
    dry_.reset();
    EXPECT_EQ(testsupport::DiskImage(tmp_.path()), before_) << "the dry run changed the disk";
  }
  std::string P(const std::string& rel) const { return tmp_ / rel; }
  // A new dry-run door, with no change recorded, in use.
  void Fresh() {
    // Must come first: with the old door still in use, CurrentFileSystem() would return that door,
    // and the new one would be laid over an object which this very assignment destroys.
    use_.reset();
    dry_ = std::make_unique<platform::DryRunFileSystem>(platform::CurrentFileSystem());
    use_ = std::make_unique<platform::ScopedFileSystem>(*dry_);
  }

  // Copies `from` to `to` as the engine copies a file to a free name.
  void Copy(const std::string& from, const std::string& to) {
    FindData source;
    platform::File in = platform::OpenForRead(P(from), &source);
    ASSERT_TRUE(in.IsOpen());
    std::string temp;
    // The temp's name comes back in `temp` and is needed again to publish. An ASSERT that fails in
    // this helper ends only Copy, not the case that called it; the checks after the call then show
    // what is missing.
    platform::File out = platform::CreateNewFileFor(P(to), temp, source.mode);
    ASSERT_TRUE(out.IsOpen()) << platform::LastError().message;
    char buffer[4096];
    long got;
    while ((got = in.Read(buffer, sizeof buffer)) > 0) ASSERT_EQ(out.Write(buffer, static_cast<size_t>(got)), got);
    // Attributes, times and mode are set on the still open temp, before publishing, so the file
    // never stands under its final name with only part of them.
    ASSERT_TRUE(platform::SetDosAttributesOfNewFile(out, platform::FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(platform::SetTimesAndMode(out, source, source.mode));
    ASSERT_TRUE(platform::PublishNewFile(out, temp, P(to)));
  }

  // Members are destroyed in reverse order: first the use of the door, then the door, and the tree
  // under both last.
  testsupport::TempDir tmp_{testsupport::TempPlace::kXattrs};
  // What the disk must look like after each case. Fresh() does not take it anew, so a case that
  // itself writes to the disk outside the door has to update it.
  std::map<std::string, std::string> before_;
  std::unique_ptr<platform::DryRunFileSystem> dry_;
  std::unique_ptr<platform::ScopedFileSystem> use_;
};

// Each case is a lambda that gets the fixture by reference. That is why the fixture's members are
// public: the test's derived class could not reach protected ones through a DryRunSequences&. A
// failed ASSERT ends only its own lambda, so the loop still goes on to the next case.
TEST_F(DryRunSequences, ChangesReadBackAsIfMade) {
  const struct Case {
    const char* what;
    std::function<void(DryRunSequences&)> run;
  } cases[] = {
      {"a new directory exists and is empty",
       [](DryRunSequences& t) {
         ASSERT_TRUE(platform::CreateDirectory(t.P("new")));
         EXPECT_TRUE(platform::DirectoryExists(t.P("new")));
         const platform::Listing listing = platform::ListDirectory(t.P("new"), true);
         ASSERT_TRUE(listing.ok);
         EXPECT_TRUE(listing.entries.empty());
         // The parent is a directory of the disk, so its listing has to merge the disk's names
         // with the one made only in the overlay.
         EXPECT_EQ(Names(platform::ListDirectory(t.P(""), true)).count("new/"), 1u);
         EXPECT_FALSE(platform::CreateDirectory(t.P("new")));
         EXPECT_EQ(platform::LastError().code, ErrorCode::Exists);
         // Parents are not made on the way: `new/x` is missing, so this is NotFound and not a
         // chain of new directories.
         EXPECT_FALSE(platform::CreateDirectory(t.P("new/x/y")));
         EXPECT_EQ(platform::LastError().code, ErrorCode::NotFound);
       }},
      {"a copy into a new directory has its source's size and time",
       [](DryRunSequences& t) {
         ASSERT_TRUE(platform::CreateDirectory(t.P("new")));
         t.Copy("src", "new/copy");
         FindData copy;
         ASSERT_TRUE(platform::GetEntry(t.P("new/copy"), copy, nullptr));
         // "source bytes" is 12 characters long. The size is known although the bytes themselves
         // are not kept.
         EXPECT_EQ(copy.Size(), 12u);
         EXPECT_EQ(copy.ftLastWriteTime, platform::UnixToFileTime(kT0, 0));
         EXPECT_EQ(copy.dwFileAttributes, platform::FILE_ATTRIBUTE_ARCHIVE);
         // Exactly one name: the temp that the copy was written under must be gone once it is
         // published.
         EXPECT_EQ(Names(platform::ListDirectory(t.P("new"), true)), (std::set<std::string>{"copy"}));
         // Its bytes were never kept: reading them fails, never gives zeros.
         std::string data;
         EXPECT_FALSE(platform::ReadWholeFile(t.P("new/copy"), data, nullptr));
         EXPECT_EQ(platform::LastError().code, ErrorCode::Unsupported);
         EXPECT_FALSE(platform::OpenForRead(t.P("new/copy"), nullptr).IsOpen());
         EXPECT_EQ(platform::LastError().code, ErrorCode::Unsupported);
       }},
      {"a file deleted then copied anew",
       [](DryRunSequences& t) {
         ASSERT_TRUE(platform::DeleteFile(t.P("dir/a")));
         FindData entry;
         // The disk still holds dir/a. Only the recorded deletion hides it, and it must do so for
         // a lookup, for a listing and for a second delete alike.
         EXPECT_FALSE(platform::GetEntry(t.P("dir/a"), entry, nullptr));
         EXPECT_EQ(platform::LastError().code, ErrorCode::NotFound);
         EXPECT_EQ(Names(platform::ListDirectory(t.P("dir"), true)), (std::set<std::string>{"sub/"}));
         EXPECT_FALSE(platform::DeleteFile(t.P("dir/a")));
         EXPECT_EQ(platform::LastError().code, ErrorCode::NotFound);
         t.Copy("src", "dir/a");
         ASSERT_TRUE(platform::GetEntry(t.P("dir/a"), entry, nullptr));
         // 12 is the size of the new copy; a 3 here would mean that the "aaa" still on the disk
         // showed through.
         EXPECT_EQ(entry.Size(), 12u);
         EXPECT_EQ(Names(platform::ListDirectory(t.P("dir"), true)), (std::set<std::string>{"a", "sub/"}));
       }},
      {"a directory removed then made again is empty",
       [](DryRunSequences& t) {
         // Whether a directory is empty is judged on the merged view. It is refused while the
         // disk's `b` is visible and allowed once `b` is deleted in the overlay, though the disk's
         // directory is as full as before.
         EXPECT_FALSE(platform::RemoveDirectory(t.P("dir/sub")));
         EXPECT_EQ(platform::LastError().code, ErrorCode::NotEmpty);
         ASSERT_TRUE(platform::DeleteFile(t.P("dir/sub/b")));
         ASSERT_TRUE(platform::RemoveDirectory(t.P("dir/sub")));
         EXPECT_FALSE(platform::DirectoryExists(t.P("dir/sub")));
         EXPECT_FALSE(platform::PathExists(t.P("dir/sub/b")));
         // The new directory has the same path as one the disk still holds with `b` inside. The
         // overlay must remember that this one was made afresh, or the old content would come back
         // into view.
         ASSERT_TRUE(platform::CreateDirectory(t.P("dir/sub")));
         const platform::Listing listing = platform::ListDirectory(t.P("dir/sub"), true);
         ASSERT_TRUE(listing.ok);
         EXPECT_TRUE(listing.entries.empty()) << "the removed file came back";
         EXPECT_FALSE(platform::PathExists(t.P("dir/sub/b")));
       }},
      {"a directory moved with its content",
       [](DryRunSequences& t) {
         // Deleted before the move so that the move has a deletion to carry along: the disk's
         // `dir` still contains `a`, yet `moved` must list only `sub/`.
         ASSERT_TRUE(platform::DeleteFile(t.P("dir/a")));
         ASSERT_TRUE(platform::MoveFile(t.P("dir"), t.P("moved")));
         EXPECT_FALSE(platform::PathExists(t.P("dir")));
         EXPECT_FALSE(platform::ListDirectory(t.P("dir"), true).ok);
         EXPECT_EQ(Names(platform::ListDirectory(t.P("moved"), true)), (std::set<std::string>{"sub/"}));
         std::string data;
         // No bytes were copied by the move. The new name has to lead back to the disk's
         // dir/sub/b, so unlike a copied file this one can still be read.
         ASSERT_TRUE(platform::ReadWholeFile(t.P("moved/sub/b"), data, nullptr));
         EXPECT_EQ(data, "bb");
         // Moved back over the whiteout its old name left.
         ASSERT_TRUE(platform::MoveFile(t.P("moved/sub"), t.P("dir2")));
         ASSERT_TRUE(platform::MoveFile(t.P("dir2"), t.P("dir")));
         // What is now called `dir` is the former `sub`, so it holds `b` alone. The `a` and `sub/`
         // that the disk has under that name must not mix in.
         EXPECT_EQ(Names(platform::ListDirectory(t.P("dir"), true)), (std::set<std::string>{"b"}));
         EXPECT_TRUE(platform::ListDirectory(t.P("moved"), true).entries.empty());
         // MoveFile does not replace: an existing target is refused with Exists.
         EXPECT_FALSE(platform::MoveFile(t.P("src"), t.P("dir/b")));
         EXPECT_EQ(platform::LastError().code, ErrorCode::Exists);
         // The target lies beneath the directory being moved and also under `b`, which is a file.
         // Only the refusal is checked here, not which error it gives.
         EXPECT_FALSE(platform::MoveFile(t.P("dir"), t.P("dir/b/inside")));
       }},
      {"a directory moved away and made anew under its old name",
       [](DryRunSequences& t) {
         // Recorded under the old path, this deletion must follow the directory to moved/sub,
         // where the disk's `b` would otherwise reappear.
         ASSERT_TRUE(platform::DeleteFile(t.P("dir/sub/b")));
         ASSERT_TRUE(platform::MoveFile(t.P("dir"), t.P("moved")));
         EXPECT_TRUE(platform::ListDirectory(t.P("moved/sub"), true).entries.empty());
         // From here two directories have to do with the disk's `dir`: `moved`, which still takes
         // its content from there, and this new one, which starts empty although it has the old
         // path.
         ASSERT_TRUE(platform::CreateDirectory(t.P("dir")));
         ASSERT_TRUE(platform::CreateDirectory(t.P("dir/sub")));
         const platform::Listing listing = platform::ListDirectory(t.P("dir/sub"), true);
         ASSERT_TRUE(listing.ok);
         EXPECT_TRUE(listing.entries.empty());
         // A file made under the old path belongs to the new directory alone; moved/sub, checked
         // below, must stay empty.
         t.Copy("src", "dir/sub/b");
         EXPECT_EQ(Names(platform::ListDirectory(t.P("dir/sub"), true)), (std::set<std::string>{"b"}));
         EXPECT_TRUE(platform::ListDirectory(t.P("moved/sub"), true).entries.empty());
         EXPECT_EQ(Names(platform::ListDirectory(t.P("moved"), true)), (std::set<std::string>{"a", "sub/"}));
       }},
      {"a staged directory appears on publish",
       [](DryRunSequences& t) {
         // Until it is published, the staged directory is reached by its final path, so files can
         // be put in it, while a listing of its parent leaves it out.
         ASSERT_TRUE(platform::CreateStagedDirectory(t.P("staged")));
         ASSERT_TRUE(platform::CreateDirectory(t.P("staged/sub")));
         t.Copy("src", "staged/sub/x");
         EXPECT_TRUE(platform::DirectoryExists(t.P("staged/sub")));
         EXPECT_EQ(Names(platform::ListDirectory(t.P(""), true)).count("staged/"), 0u) << "seen before publish";
         ASSERT_TRUE(platform::PublishStagedDirectory(nullptr));
         EXPECT_EQ(Names(platform::ListDirectory(t.P("staged/sub"), true)), (std::set<std::string>{"x"}));
         // After publishing, the parent's listing must not show a temp name left over from the
         // staging.
         for (const std::string& name : Names(platform::ListDirectory(t.P(""), true)))
           EXPECT_FALSE(platform::IsTempName(name)) << name;
       }},
      {"a state file written whole, patched in place, read back",
       [](DryRunSequences& t) {
         ASSERT_TRUE(platform::WriteFileAtomically(t.P("state"), "[General]\nA=1\n", true));
         std::string data;
         platform::FileIdentity identity;
         ASSERT_TRUE(platform::ReadWholeFile(t.P("state"), data, &identity));
         EXPECT_EQ(data, "[General]\nA=1\n");
         // "[General]\n" takes bytes 0 to 9, `A` is at 10, `=` at 11 and the `1` at 12, so the
         // patch at 12 turns A=1 into A=2. The last argument is text to append, which makes the
         // file grow from 14 to 18 bytes.
         EXPECT_EQ(platform::OverwriteInPlace(t.P("state"), identity, {{12, "2"}}, true, "B=3\n"),
                   platform::PatchResult::Done);
         ASSERT_TRUE(platform::ReadWholeFile(t.P("state"), data, nullptr));
         EXPECT_EQ(data, "[General]\nA=2\nB=3\n");
         // A stale identity is refused as on disk.
         platform::FileIdentity stale = identity;
         stale.size -= 4;
         EXPECT_EQ(platform::OverwriteInPlace(t.P("state"), stale, {{0, "x"}}, true, ""),
                   platform::PatchResult::NotApplicable);
         // A file of the disk, patched: its bytes are kept from then on.
         ASSERT_TRUE(platform::ReadWholeFile(t.P("target"), data, &identity));
         EXPECT_EQ(platform::OverwriteInPlace(t.P("target"), identity, {{0, "O"}}, true, ""),
                   platform::PatchResult::Done);
         ASSERT_TRUE(platform::ReadWholeFile(t.P("target"), data, nullptr));
         EXPECT_EQ(data, "Old target");
       }},
      {"an append to an existing log reads back after the old lines",
       [](DryRunSequences& t) {
         // The log is opened anew for each line, so the second append must find the end that the
         // first one left in the overlay, not the end of the file on disk.
         for (const char* line : {"one\n", "two\n"}) {
           platform::File log = platform::OpenForAppend(t.P("log"), true);
           ASSERT_TRUE(log.IsOpen());
           ASSERT_EQ(log.Write(line, 4), 4);
         }
         std::string data;
         ASSERT_TRUE(platform::ReadWholeFile(t.P("log"), data, nullptr));
         EXPECT_EQ(data, "old line\none\ntwo\n");
         FindData entry;
         ASSERT_TRUE(platform::GetEntry(t.P("log"), entry, nullptr));
         EXPECT_EQ(entry.Size(), data.size());
         // Read in small pieces across the old bytes and the appended ones.
         platform::File in = platform::OpenForRead(t.P("log"), nullptr);
         ASSERT_TRUE(in.IsOpen());
         std::string pieces;
         // The data is 9 old bytes and twice 4 new ones, 17 in all. With full reads of 3 bytes,
         // one piece starts exactly at byte 9, where the appended text begins, the piece from 12
         // to 15 crosses the seam between the two appends at 13, and the last one is 2 bytes short
         // of nothing: a partial read.
         char buffer[3];
         long got;
         while ((got = in.Read(buffer, sizeof buffer)) > 0) pieces.append(buffer, static_cast<size_t>(got));
         EXPECT_EQ(pieces, data);
       }},
      {"a replace is refused once the disk's file changed underneath",
       [](DryRunSequences& t) {
         FindData entry;
         platform::FileIdentity identity;
         // The identity is taken before anything else happens to the file; it is what the replace
         // later compares with the file it finds.
         ASSERT_TRUE(platform::GetEntry(t.P("target"), entry, &identity));
         std::string temp;
         platform::File out = platform::CreateTempBeside(t.P("target"), temp);
         ASSERT_TRUE(out.IsOpen());
         ASSERT_EQ(out.Write("copy", 4), 4);
         out.Close();
         // The user saves the file on disk meanwhile (outside the door).
         testsupport::WriteFile(t.P("target"), "saved by the user");
         // The test has just changed the disk on purpose, so the expected image is taken again;
         // otherwise the check after the case would blame the dry run for it.
         t.before_ = testsupport::DiskImage(t.tmp_.path());
         EXPECT_EQ(platform::ReplaceFileIfUnchanged(temp, t.P("target"), identity), platform::ReplaceResult::Changed);
         std::string data;
         ASSERT_TRUE(platform::ReadWholeFile(t.P("target"), data, nullptr));
         EXPECT_EQ(data, "saved by the user");
         // Unchanged since it was looked at, a replace goes through.
         ASSERT_TRUE(platform::GetEntry(t.P("target"), entry, &identity));
         // The same temp is used as in the refused attempt, so a refusal must leave the temp in
         // place for another try.
         EXPECT_EQ(platform::ReplaceFileIfUnchanged(temp, t.P("target"), identity), platform::ReplaceResult::Done);
         ASSERT_TRUE(platform::GetEntry(t.P("target"), entry, &identity));
         EXPECT_EQ(entry.Size(), 4u);
         EXPECT_FALSE(platform::PathExists(temp));
         // And a file this door made is checked by its own identity.
         ASSERT_TRUE(platform::SetFileAttributes(t.P("target"), platform::FILE_ATTRIBUTE_READONLY));
         out = platform::CreateTempBeside(t.P("target"), temp);
         out.Close();
         EXPECT_EQ(platform::ReplaceFileIfUnchanged(temp, t.P("target"), identity), platform::ReplaceResult::Changed);
       }},
      {"a directory made here is entered and names resolve in it",
       [](DryRunSequences& t) {
         ASSERT_TRUE(platform::CreateDirectory(t.P("new")));
         // The working directory outlives the case, so its full path is kept and put back at the
         // end, before the overlay that holds `new` is dropped.
         const std::string saved = platform::GetFullPathName(".");
         ASSERT_TRUE(platform::SetCurrentDirectory(t.P("new")));
         EXPECT_EQ(platform::GetFullPathName("x"), t.P("new/x"));
         // A relative name must resolve against a working directory that is not on the disk at
         // all.
         ASSERT_TRUE(platform::CreateDirectory("rel"));
         EXPECT_TRUE(platform::DirectoryExists(t.P("new/rel")));
         EXPECT_TRUE(platform::DirectoryStillInPlace(t.P("new/rel")));
         ASSERT_TRUE(platform::SetCurrentDirectory(saved));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case on the tree as seeded: a fresh overlay.
    Fresh();
    c.run(*this);
    // Checked after each case as well as in TearDown, so that a change to the disk is reported
    // under the name of the case that made it.
    EXPECT_EQ(testsupport::DiskImage(tmp_.path()), before_) << "the dry run changed the disk";
  }
}

// --- Whole pair jobs, dry and then real ---

// The report lines of a run without their "DD-MON-YY; HH:MM:SS: " stamps.
std::vector<std::string> Unstamped(const mirrovel::RunReport& report) {
  static const std::regex stamp("^[0-9]{2}-[A-Z]{3}-[0-9]{2}; [0-9]{2}:[0-9]{2}:[0-9]{2}: ");
  std::vector<std::string> lines;
  for (const std::string& line : report.lines) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

class DryRunPairJob : public ::testing::Test {
 protected:
  // What is cleared here belongs to no fixture object and would otherwise carry over into the next
  // test.
  void TearDown() override { platform::ClearTrustedRoots(); }
  std::string L(const std::string& rel) const { return tmp_ / ("left/" + rel); }
  std::string R(const std::string& rel) const { return tmp_ / ("right/" + rel); }
  // Expects a path with a slash in it, as L() and R() give, to find the parent directory. The time
  // is set last because writing the file would change it again.
  void Put(const std::string& path, const std::string& bytes, int64_t mtime) {
    testsupport::MakeDirs(path.substr(0, path.rfind('/')));
    testsupport::WriteFile(path, bytes);
    testsupport::SetMtime(path, mtime);
  }
  // The parts of a run that the dry and the real one must agree on. The lines are kept without
  // their stamps, since the two runs happen at different times.
  struct Outcome {
    int result = -1;
    std::vector<std::string> lines;
    uint32_t copied = 0, deleted = 0, failures = 0;
  };
  Outcome Run(bool dry) {
    mirrovel::NullProgress progress;
    mirrovel::RunReport report;
    report.report = 1;
    Outcome outcome;
    if (dry) {
      // The door lives only in this block, so its overlay is gone before the real run starts.
      // `use` is declared after `door` and therefore ends before it.
      platform::DryRunFileSystem door(platform::CurrentFileSystem());
      platform::ScopedFileSystem use(door);
      outcome.result = testsupport::RunPairInProcess(tmp_ / "left", tmp_ / "right", progress, report);
      platform::ClearTrustedRoots();
    } else {
      outcome.result = testsupport::RunPairInProcess(tmp_ / "left", tmp_ / "right", progress, report);
    }
    outcome.lines = Unstamped(report);
    outcome.copied = report.counts.filesCopied;
    outcome.deleted = report.counts.filesDeleted;
    outcome.failures = report.counts.failures;
    return outcome;
  }
  // A dry run leaves the disk as it was and plans what the real run that
  // follows then does.
  void ExpectDryRunPlansTheRealRun(const char* stage) {
    SCOPED_TRACE(stage);
    const auto before = testsupport::DiskImage(tmp_.path());
    // The dry run has to go first: the real one does the work on the disk, and a dry run after it
    // would find a different task.
    const Outcome dry = Run(true);
    EXPECT_EQ(testsupport::DiskImage(tmp_.path()), before) << "the dry run changed the disk";
    const Outcome real = Run(false);
    EXPECT_NE(testsupport::DiskImage(tmp_.path()), before) << "the real run did nothing: nothing was compared";
    // Vectors are compared element by element, so the order of the report lines must match too,
    // not just their text.
    EXPECT_EQ(dry.lines, real.lines);
    EXPECT_EQ(dry.result, real.result);
    EXPECT_EQ(dry.copied, real.copied);
    EXPECT_EQ(dry.deleted, real.deleted);
    EXPECT_EQ(dry.failures, real.failures);
    EXPECT_FALSE(real.lines.empty());
  }

  testsupport::TempDir tmp_{testsupport::TempPlace::kXattrs};
};

// The stages build on each other: each starts from the trees and state files that the real run of
// the stage before has left on the disk.
TEST_F(DryRunPairJob, PlansWhatTheRealRunDoes) {
  for (const char* name : {"same", "changed", "deleted", "conflict", "same-edit", "readonly", "system",
                           "edited-deleted", "becomes-dir"}) {
    Put(L(name), std::string(name) + " v1", kT0);
    Put(R(name), std::string(name) + " v1", kT0);
  }
  Put(L("keep/inner"), "inner", kT0);
  Put(R("keep/inner"), "inner", kT0);
  Put(L("only-left"), "first sync copies me", kT0);
  testsupport::MakeDirs(R("empty-right"));
  // New on both sides: the bytes decide.
  Put(L("both-new-same"), "equal bytes", kT0);
  // The times are ten minutes apart while the bytes are equal, so going by time alone would call
  // this pair different.
  Put(R("both-new-same"), "equal bytes", kT0 + 600);
  Put(L("both-new-different"), "left bytes", kT0);
  Put(R("both-new-different"), "right bytes", kT0 + 600);
  // The first sync: no state files yet.
  ExpectDryRunPlansTheRealRun("first sync");

  // The writes of this stage get a time after kT0, so the edited files differ from the first sync
  // by time as well as by content.
  Put(L("new-left"), "new on the left", kT0 + 600);
  Put(R("new-right"), "new on the right", kT0 + 600);
  Put(L("changed"), "changed on the left", kT0 + 600);
  testsupport::RemoveTree(R("deleted"));
  Put(L("tree/a/b"), "a new tree", kT0 + 600);
  Put(L("tree/c"), "more of it", kT0 + 600);
  testsupport::MakeDirs(L("tree/empty"));
  Put(L("conflict"), "the left's edit", kT0 + 600);
  Put(R("conflict"), "the right's edit", kT0 + 1200);
  testsupport::RemoveTree(L("keep"));
  // Both sides saved the same bytes.
  Put(L("same-edit"), "one edit", kT0 + 600);
  Put(R("same-edit"), "one edit", kT0 + 1200);
  // Refusals: a read-only target, a System source.
  Put(L("readonly"), "not to be written", kT0 + 600);
  // No door is in use at this point, so the attribute is set on the real file and both runs meet
  // it.
  ASSERT_TRUE(platform::SetFileAttributes(R("readonly"), platform::FILE_ATTRIBUTE_READONLY));
  Put(R("system"), "system edit", kT0 + 600);
  ASSERT_TRUE(platform::SetFileAttributes(R("system"), platform::FILE_ATTRIBUTE_SYSTEM));
  // Edited on one side, deleted on the other; a file replaced by a tree.
  Put(L("edited-deleted"), "edited", kT0 + 600);
  testsupport::RemoveTree(R("edited-deleted"));
  // The file has to go first, since no directory can be made while a file holds the name.
  testsupport::RemoveTree(L("becomes-dir"));
  Put(L("becomes-dir/inside"), "now a tree", kT0 + 600);
  ExpectDryRunPlansTheRealRun("changes on both sides");

  // A last run, dry, finds what the real one then finds: at most the
  // refusals again.
  const auto before = testsupport::DiskImage(tmp_.path());
  // The checks are written out here because ExpectDryRunPlansTheRealRun also demands that the real
  // run change the disk, which a run with nothing left to do need not.
  const Outcome quiet = Run(true);
  EXPECT_EQ(testsupport::DiskImage(tmp_.path()), before);
  const Outcome real = Run(false);
  EXPECT_EQ(quiet.lines, real.lines);
  EXPECT_EQ(quiet.copied, real.copied);
  EXPECT_EQ(quiet.deleted, real.deleted);
  EXPECT_EQ(quiet.failures, real.failures);
}

// Whole runs, MIRROVEL.INI to exit code: the global log, the activity logs
// and the state files a dry run writes exist only in its overlay, where
// they read back as the real run then writes them to disk.
class DryRunWholeRun : public ::testing::Test {
 protected:
  // The settings are written straight to the disk, so the dry and the real run read the same file.
  // The pair's paths are put together here because the temporary tree has no fixed place.
  DryRunWholeRun() {
    testsupport::MakeDirs(tmp_ / "home");
    testsupport::MakeDirs(tmp_ / "left");
    testsupport::MakeDirs(tmp_ / "right");
    testsupport::WriteFile(tmp_ / "home/MIRROVEL.INI", "[General]\nAlwaysWriteLog=1\n\n[default]\n" +
                                                           (tmp_ / "left") + "=" + (tmp_ / "right") + ", S\n");
  }
  void TearDown() override { platform::ClearTrustedRoots(); }
  void Put(const std::string& rel, const std::string& bytes, int64_t mtime) {
    const std::string path = tmp_ / rel;
    testsupport::MakeDirs(path.substr(0, path.rfind('/')));
    testsupport::WriteFile(path, bytes);
    testsupport::SetMtime(path, mtime);
  }
  // The records of a run, read through the door in use, each line without
  // what differs from one run to the next: stamps, the ids the state files
  // make up, the times deletions were recorded at.
  std::map<std::string, std::vector<std::string>> Records() const {
    // Three alternatives: a date and time anywhere, a run of 20 or more digits, and ",D" with
    // digits at the end of a line. The `$` works because the lines are replaced one at a time:
    // "x,D123" becomes "x<varies>", while a 19-digit number stays as it is.
    static const std::regex stamp(
        "[0-9]{2}-[A-Z]{3}-[0-9]{2}; [0-9]{2}:[0-9]{2}:[0-9]{2}|[0-9]{20,}|,D[0-9]+$");
    std::map<std::string, std::vector<std::string>> out;
    for (const char* rel : {"home/MIRROVEL.LOG", "left/!MIRROVE.LOG", "right/!MIRROVE.LOG", "left/!MIRROVE.INI",
                            "right/!MIRROVE.INI", "left/sub/!MIRROVE.INI", "right/sub/!MIRROVE.INI"}) {
      std::string data;
      if (!platform::ReadWholeFile(tmp_ / rel, data, nullptr)) {
        // A file that cannot be read gets a marker instead of being left out, so a record that
        // only one of the two runs writes shows up as a difference.
        out[rel] = {"<absent>"};
        continue;
      }
      std::vector<std::string>& lines = out[rel];
      size_t pos = 0;
      // "a\nb\n" gives two lines and so does "a\nb": a final newline adds no empty line. An empty
      // file gives an empty list, which differs from the "<absent>" marker.
      while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        lines.push_back(std::regex_replace(data.substr(pos, end - pos), stamp, "<varies>"));
        pos = end + 1;
      }
    }
    return out;
  }
  struct Outcome {
    int code = -1;
    std::map<std::string, std::vector<std::string>> records;
  };
  Outcome Run(bool dry) {
    mirrovel::RunReport report;
    Outcome outcome;
    if (dry) {
      platform::DryRunFileSystem door(platform::CurrentFileSystem());
      platform::ScopedFileSystem use(door);
      outcome.code = testsupport::RunMirrovelInProcess(tmp_ / "home", report);
      // Must be read inside this block: the files written by the dry run go away with the door,
      // and afterwards the same paths would show only what the disk holds.
      outcome.records = Records();
      platform::ClearTrustedRoots();
    } else {
      outcome.code = testsupport::RunMirrovelInProcess(tmp_ / "home", report);
      outcome.records = Records();
    }
    return outcome;
  }
  // The disk but for the pair lock, which is the system's, not the door's,
  // and the directory holding it.
  std::map<std::string, std::string> Disk() const {
    auto image = testsupport::DiskImage(tmp_.path());
    // Removes the entry of the directory itself and nothing beneath it, so files in `home`, such
    // as the global log, are still compared.
    image.erase(tmp_ / "home");
    // No step in the loop header, because erase already returns the next entry. ".lock" has 5
    // characters, and the check for more than 5 comes first so that the subtraction cannot wrap
    // around on a short path.
    for (auto it = image.begin(); it != image.end();)
      it = it->first.size() > 5 && it->first.compare(it->first.size() - 5, 5, ".lock") == 0 ? image.erase(it) : ++it;
    return image;
  }
  // Unlike its counterpart for pair jobs, this does not ask that the real run change the disk, so
  // it also serves the stage with nothing to do.
  void ExpectDryRunWritesWhatTheRealRunDoes(const char* stage) {
    SCOPED_TRACE(stage);
    const auto before = Disk();
    const Outcome dry = Run(true);
    EXPECT_EQ(Disk(), before) << "the dry run changed the disk";
    const Outcome real = Run(false);
    EXPECT_EQ(dry.code, real.code);
    EXPECT_EQ(dry.records, real.records);
  }

  testsupport::TempDir tmp_{testsupport::TempPlace::kXattrs};
};

TEST_F(DryRunWholeRun, RecordsReadBackAsTheRealRunWritesThem) {
  Put("left/a", "a v1", kT0);
  Put("right/a", "a v1", kT0);
  Put("left/sub/b", "b v1", kT0);
  Put("right/sub/b", "b v1", kT0);
  Put("left/gone", "gone v1", kT0);
  Put("right/gone", "gone v1", kT0);
  ExpectDryRunWritesWhatTheRealRunDoes("first run");
  // The state files and logs exist now: the next run patches and appends.
  Put("left/a", "a v2", kT0 + 600);
  Put("right/new", "new", kT0 + 600);
  Put("right/sub/c", "c", kT0 + 600);
  testsupport::RemoveTree(tmp_ / "left/gone");
  ExpectDryRunWritesWhatTheRealRunDoes("second run");
  // Nothing was edited since the last real run, so this compares the records of a run that starts
  // from trees already in step.
  ExpectDryRunWritesWhatTheRealRunDoes("nothing to do");
}

// The door below learns only of the directories the dry run leaves as they
// are there: one it made or removed is listed from its own records.
class HintRecorder : public testing_fs::ForwardingFileSystem {
 public:
  // Takes the file system in use at the moment of construction, so a recorder must be made before
  // the door that is to stand on it is installed.
  HintRecorder() : ForwardingFileSystem(platform::CurrentFileSystem()) {}
  // Notes the directories and then passes the hint on, so recording does not alter what happens
  // below.
  void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) override {
    hinted.insert(hinted.end(), dirs.begin(), dirs.end());
    ForwardingFileSystem::ListAhead(dirs, dosAttributes);
  }
  std::vector<std::string> hinted;
};

TEST(DryRunReadAhead, OnlyDirectoriesLeftAsTheyAreBelowAreHintedOn) {
  testsupport::TempDir t;
  testsupport::MakeDirs(t / "kept/sub");
  testsupport::MakeDirs(t / "gone");
  HintRecorder below;
  platform::DryRunFileSystem dry(below);
  platform::ScopedFileSystem use(dry);
  ASSERT_TRUE(platform::CreateDirectory(t / "made"));
  ASSERT_TRUE(platform::RemoveDirectory(t / "gone"));
  // `made` does not exist below, and `gone` does but counts as removed in the overlay, so neither
  // may be passed on. The other two come through in the order given.
  platform::ListAhead({t / "kept", t / "made", t / "gone", t / "kept/sub"}, false);
  EXPECT_EQ(below.hinted, (std::vector<std::string>{t / "kept", t / "kept/sub"}));
  // The disk itself is asked here: the removal and the creation must have stayed in the overlay.
  EXPECT_TRUE(testsupport::Exists(t / "gone"));
  EXPECT_FALSE(testsupport::Exists(t / "made"));
}

}  // namespace
