// The file-system door itself: the free functions reach the file system in
// use, each its own operation; a failure is told through the door's error,
// which the logs print; and a File may hold another door's open file.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fileops/fileops.h"
#include "platform/fs.h"
#include "platform/window.h"
#include "support/fixture.h"
#include "support/sync_context.h"
#include "support/system_error.h"
#include "testing/forwarding_file_system.h"

namespace {

using platform::Error;
using platform::ErrorCode;
using testsupport::SystemError;

// Remembers which operations reached it, and hands them to the Linux door.
class RecordingFileSystem : public testing_fs::ForwardingFileSystem {
 public:
  // The base gets the door in use at the moment of construction, so what a recorder forwards to
  // depends on where it is built: one built while another is installed sits on top of that one.
  RecordingFileSystem() : ForwardingFileSystem(platform::CurrentFileSystem()) {}
  // Called with the operation's name. It is copied into a string, so a whole run can be compared
  // by value with the one name expected.
  void Before(const char* operation) override { seen.push_back(operation); }
  std::vector<std::string> seen;
};

// Runs a table of calls through an installed recorder and demands that each leaves exactly one
// name behind. The table is also a script: its rows share the directory tree and the variables
// above it, so moving, adding or dropping a row can break later ones.
TEST(FileSystemDoor, EachFunctionReachesItsOwnOperation) {
  testsupport::TempDir t;
  testsupport::MakeDirs(t / "dir");
  testsupport::WriteFile(t / "file", "abc");
  const std::string f = t / "file";
  const std::string d = t / "dir";
  // Declared before the guard that installs it, so it is destroyed after the guard has put the
  // former door back.
  RecordingFileSystem recorder;
  platform::ScopedFileSystem installed(recorder);

  // Shared by the rows: GetEntry fills both, then LoadDosAttributes and OpenForRead take the entry
  // and ReplaceFileIfUnchanged the identity. ReadWholeFile later refills the identity for
  // OverwriteInPlace.
  platform::FindData entry;
  platform::FileIdentity identity;
  std::string temp, data;
  bool exists = false;
  platform::FileSystemPlace place;
  // Several rows undo or feed one another: MoveFile takes the file away and ReplaceFile brings it
  // back, "made" is created and then removed, and "staged" stays in use from CreateStagedDirectory
  // until PublishStagedDirectory, with the rows between relying on that.
  const struct Case {
    const char* operation;
    std::function<void()> call;
  } cases[] = {
      {"SetTrustedRoots", [&] { platform::SetTrustedRoots(d, std::string()); }},
      {"InsideTrustedRoot", [&] { EXPECT_TRUE(platform::InsideTrustedRoot(d + "/x")); }},
      {"DirectoryStillInPlace", [&] { EXPECT_TRUE(platform::DirectoryStillInPlace(d)); }},
      {"MovedDirectoriesFound", [&] { platform::MovedDirectoriesFound(); }},
      {"ClearTrustedRoots", [&] { platform::ClearTrustedRoots(); }},
      {"ListDirectory", [&] { EXPECT_TRUE(platform::ListDirectory(t / "", false).ok); }},
      {"ListAhead", [&] { platform::ListAhead({d}, false); }},
      {"GetFileAttributes", [&] { EXPECT_NE(platform::GetFileAttributes(f), platform::INVALID_FILE_ATTRIBUTES); }},
      {"SetFileAttributes", [&] { EXPECT_TRUE(platform::SetFileAttributes(f, platform::FILE_ATTRIBUTE_NORMAL)); }},
      {"MoveFile", [&] { EXPECT_TRUE(platform::MoveFile(f, t / "moved")); }},
      {"ReplaceFile", [&] { EXPECT_TRUE(platform::ReplaceFile(t / "moved", f)); }},
      {"GetEntry", [&] { EXPECT_TRUE(platform::GetEntry(f, entry, &identity)); }},
      {"LoadDosAttributes", [&] { platform::LoadDosAttributes(f, entry); }},
      {"ReplaceFileIfUnchanged",
       [&] {
         // The helper runs while the recorder is listening, so it must not go through the door
         // itself: a second name would fail the row.
         testsupport::WriteFile(t / "other", "x");
         // The identity comes from the GetEntry row, so no row between the two may change the
         // file, or the answer would no longer be Done.
         EXPECT_EQ(platform::ReplaceFileIfUnchanged(t / "other", f, identity), platform::ReplaceResult::Done);
       }},
      {"CreateDirectory", [&] { EXPECT_TRUE(platform::CreateDirectory(t / "made")); }},
      {"RemoveDirectory", [&] { EXPECT_TRUE(platform::RemoveDirectory(t / "made")); }},
      {"CreateStagedDirectory", [&] { EXPECT_TRUE(platform::CreateStagedDirectory(t / "staged")); }},
      {"StagedDirectoryInUse", [&] { EXPECT_TRUE(platform::StagedDirectoryInUse()); }},
      {"PathOnDisk", [&] { EXPECT_NE(platform::PathOnDisk(t / "staged"), t / "staged"); }},
      {"PublishStagedDirectory", [&] { EXPECT_TRUE(platform::PublishStagedDirectory()); }},
      {"RemoveStaleStagedDirectories", [&] { EXPECT_TRUE(platform::RemoveStaleStagedDirectories(d).empty()); }},
      {"DirectoryExists", [&] { EXPECT_TRUE(platform::DirectoryExists(t / "staged")); }},
      {"PathExists", [&] { EXPECT_TRUE(platform::PathExists(f)); }},
      {"CanonicalPath", [&] { EXPECT_FALSE(platform::CanonicalPath(f).empty()); }},
      {"FollowTopLink", [&] { EXPECT_EQ(platform::FollowTopLink(f), f); }},
      {"DirectoryAncestry", [&] { EXPECT_FALSE(platform::DirectoryAncestry(d, exists).empty()); }},
      {"PlaceOnFileSystem", [&] { platform::PlaceOnFileSystem("/", place); }},
      {"GetFullPathName", [&] { EXPECT_EQ(platform::GetFullPathName("/a/../b"), "/b"); }},
      {"OpenForRead",
       [&] {
         // The File closes at the end of this lambda, still inside the recorded call; closing must
         // therefore not show up as an operation of the door.
         platform::File in = platform::OpenForRead(f, &entry);
         EXPECT_TRUE(in.IsOpen());
       }},
      {"OpenForAppend", [&] { EXPECT_TRUE(platform::OpenForAppend(t / "log").IsOpen()); }},
      {"CreateTempBeside",
       [&] {
         // The File is a temporary and already gone when the next line removes the file by the
         // name the call stored. Nothing publishes this one, so the row cleans up itself.
         EXPECT_TRUE(platform::CreateTempBeside(f, temp).IsOpen());
         testsupport::RemoveTree(temp);
       }},
      {"CreateNewFileFor", [&] { EXPECT_TRUE(platform::CreateNewFileFor(t / "new", temp).IsOpen()); }},
      {"IsTempName", [&] { EXPECT_FALSE(platform::IsTempName("plain")); }},
      {"DeleteFile", [&] { EXPECT_TRUE(platform::DeleteFile(t / "log")); }},
      {"NoteDataChange", [&] { platform::NoteDataChange(f); }},
      {"DataPending", [&] { EXPECT_TRUE(platform::DataPending()); }},
      {"PendingFileSystemCount", [&] { platform::PendingFileSystemCount(); }},
      {"DataBarrier", [&] { platform::DataBarrier(); }},
      {"WriteFileAtomically", [&] { EXPECT_TRUE(platform::WriteFileAtomically(t / "state", "[S]\n", false)); }},
      {"ReadWholeFile", [&] { EXPECT_TRUE(platform::ReadWholeFile(t / "state", data, &identity)); }},
      {"OverwriteInPlace",
       [&] {
         // Uses the identity that the ReadWholeFile row took of the same file. Offset 1 is the
         // letter between the brackets, so "[S]\n" becomes "[T]\n", which is checked after the
         // loop.
         EXPECT_EQ(platform::OverwriteInPlace(t / "state", identity, {{1, "T"}}, false), platform::PatchResult::Done);
       }},
      {"AllocateCopyBuffer", [&] { EXPECT_NE(platform::AllocateCopyBuffer(64), nullptr); }},
  };
  for (const Case& c : cases) {
    // Drops what earlier rows left, so that only the coming call counts.
    recorder.seen.clear();
    c.call();
    // Comparing the whole list catches three faults at once: a call that never reached the door,
    // one that reached the wrong operation, and one that reached more than one.
    EXPECT_EQ(recorder.seen, std::vector<std::string>{c.operation}) << c.operation;
  }
  EXPECT_EQ(testsupport::ReadFile(t / "state"), "[T]\n");

  // The operations on an open file.
  platform::File made = platform::CreateNewFileFor(t / "fresh", temp, 0644);
  // Stops the test here on failure, since every row below works on this one open file.
  ASSERT_TRUE(made.IsOpen());
  // Publishing comes last: attributes, times and mode are set while the file is still being
  // prepared. LoadDosAttributes appears in both tables because its path form and its open-file
  // form report the same name.
  const struct FileCase {
    const char* operation;
    std::function<void()> call;
  } fileCases[] = {
      {"SetDosAttributesOfNewFile", [&] { EXPECT_TRUE(platform::SetDosAttributesOfNewFile(made, 0)); }},
      {"StatOpenFile", [&] { EXPECT_TRUE(platform::StatOpenFile(made, entry)); }},
      {"LoadDosAttributes", [&] { platform::LoadDosAttributes(made, entry); }},
      {"SetTimesAndMode", [&] { EXPECT_TRUE(platform::SetTimesAndMode(made, entry, 0644)); }},
      {"FlushFile", [&] { EXPECT_TRUE(platform::FlushFile(made)); }},
      {"PublishNewFile", [&] { EXPECT_TRUE(platform::PublishNewFile(made, temp, t / "fresh")); }},
  };
  for (const FileCase& c : fileCases) {
    recorder.seen.clear();
    c.call();
    EXPECT_EQ(recorder.seen, std::vector<std::string>{c.operation}) << c.operation;
  }
  EXPECT_TRUE(testsupport::Exists(t / "fresh"));
}

// Installs doors in two nested ways, by guard and by hand, and compares addresses, since what
// matters is which object is in use and not how it behaves.
TEST(FileSystemDoor, TheSetterReturnsTheDoorItReplaces) {
  platform::FileSystem& linuxDoor = platform::CurrentFileSystem();
  RecordingFileSystem outer;
  {
    platform::ScopedFileSystem installed(outer);
    EXPECT_EQ(&platform::CurrentFileSystem(), &outer);
    EXPECT_EQ(&installed.previous(), &linuxDoor);
    // Built while the outer recorder is installed, so it is handed that one, not the Linux door,
    // to forward to.
    RecordingFileSystem inner;
    EXPECT_EQ(platform::SetFileSystem(&inner), &outer);
    // The outer door must go back before the block ends: the inner recorder, declared last, is
    // destroyed first and would otherwise still be in use when it dies.
    EXPECT_EQ(platform::SetFileSystem(&outer), &inner);
  }
  EXPECT_EQ(&platform::CurrentFileSystem(), &linuxDoor);
  // Null does not leave the program without a door: the Linux door is in use afterwards, and the
  // return value is still the door that was in use before.
  EXPECT_EQ(platform::SetFileSystem(nullptr), &linuxDoor);
  EXPECT_EQ(&platform::CurrentFileSystem(), &linuxDoor);
}

// errno turns into the code callers tell failures apart by, in the system's
// own words, which the logs print as they printed strerror.
TEST(FileSystemDoorErrors, ErrnoMapsToItsCodeAndKeepsTheSystemsWords) {
  // Codes may merge several errors: ENOSYS and EOPNOTSUPP both become Unsupported, and errors
  // without a code of their own, here ECHILD and E2BIG, become Other.
  const struct {
    int error;
    ErrorCode code;
  } cases[] = {
      {ENOENT, ErrorCode::NotFound},        {ENOTDIR, ErrorCode::NotADirectory}, {EISDIR, ErrorCode::IsADirectory},
      {EEXIST, ErrorCode::Exists},          {EACCES, ErrorCode::AccessDenied},   {EPERM, ErrorCode::NotPermitted},
      {ENOTEMPTY, ErrorCode::NotEmpty},     {ELOOP, ErrorCode::IsALink},         {EMLINK, ErrorCode::TooManyLinks},
      {ESTALE, ErrorCode::Moved},           {ENOSPC, ErrorCode::NoSpace},        {ENOMEM, ErrorCode::OutOfMemory},
      {EDQUOT, ErrorCode::QuotaExceeded},   {EROFS, ErrorCode::ReadOnly},        {EBUSY, ErrorCode::Busy},
      {ENAMETOOLONG, ErrorCode::NameTooLong}, {EXDEV, ErrorCode::CrossDevice},   {EOPNOTSUPP, ErrorCode::Unsupported},
      {ENOSYS, ErrorCode::Unsupported},     {EINVAL, ErrorCode::Invalid},        {EBADF, ErrorCode::BadFile},
      {EAGAIN, ErrorCode::WouldBlock},      {EINTR, ErrorCode::Interrupted},     {EIO, ErrorCode::Io},
      {ECHILD, ErrorCode::Other},           {E2BIG, ErrorCode::Other},
  };
  for (const auto& c : cases) {
    const Error e = SystemError(c.error);
    EXPECT_EQ(e.code, c.code) << std::strerror(c.error);
    // The words stay those of the original errno even where codes merge, so a log still tells
    // ENOSYS from EOPNOTSUPP.
    EXPECT_EQ(e.message, std::strerror(c.error));
    EXPECT_TRUE(e.failed());
  }
  // Zero means no error and must equal a default Error, which does not count as failed.
  EXPECT_EQ(SystemError(0), Error());
  EXPECT_FALSE(Error().failed());
}

TEST(FileSystemDoorErrors, ACodeAloneGetsTheSystemsWordsForIt) {
  // Holds only codes that a single errno maps to in the table above; Unsupported, which has two,
  // is left out.
  const struct {
    ErrorCode code;
    int error;
  } cases[] = {
      {ErrorCode::NotFound, ENOENT}, {ErrorCode::IsADirectory, EISDIR}, {ErrorCode::Exists, EEXIST},
      {ErrorCode::AccessDenied, EACCES}, {ErrorCode::Moved, ESTALE}, {ErrorCode::OutOfMemory, ENOMEM},
      {ErrorCode::BadFile, EBADF},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ErrorFor(c.code), SystemError(c.error));
  EXPECT_EQ(platform::ErrorFor(ErrorCode::None), Error());
  // Other stands for no particular errno, so there are no exact words to compare: the code must
  // survive and the message must say something.
  EXPECT_EQ(platform::ErrorFor(ErrorCode::Other).code, ErrorCode::Other);
  EXPECT_FALSE(platform::ErrorFor(ErrorCode::Other).message.empty());
}

// A failed call records its error, and it stays the last error until the
// next failure: a call that succeeds in between does not hide it.
TEST(FileSystemDoorErrors, AFailureIsTheLastErrorUntilTheNext) {
  testsupport::TempDir t;
  testsupport::WriteFile(t / "here", "x");
  platform::FindData entry;
  EXPECT_FALSE(platform::GetEntry(t / "missing", entry));
  EXPECT_EQ(platform::LastError(), SystemError(ENOENT));
  EXPECT_TRUE(platform::GetEntry(t / "here", entry));
  EXPECT_EQ(platform::LastError(), SystemError(ENOENT));
  // The name is taken by a plain file, which makes this the second failure, with a different error
  // that must replace the first.
  EXPECT_FALSE(platform::CreateDirectory(t / "here"));
  EXPECT_EQ(platform::LastError(), SystemError(EEXIST));
  // A File that never held an open file: reading must fail with -1 and record an error like any
  // failed call, although there is no open file to ask.
  platform::File closed;
  char byte;
  EXPECT_EQ(closed.Read(&byte, 1), -1);
  EXPECT_EQ(platform::LastError(), SystemError(EBADF));
}

// Another door's failure, in its own words, is what a failed deletion tells:
// the file operations take the reason from the door, never from errno.
TEST(FileSystemDoorErrors, TheLogsTellTheDoorsOwnReason) {
  class Refusing : public testing_fs::ForwardingFileSystem {
   public:
    Refusing() : ForwardingFileSystem(platform::CurrentFileSystem()) {}
    // Reports every path as an ordinary file, so "some/file" need not exist on disk for the
    // deletion to be tried.
    uint32_t GetFileAttributes(const std::string&) override { return platform::FILE_ATTRIBUTE_NORMAL; }
    bool DeleteFile(const std::string&) override {
      platform::SetLastError(Error{ErrorCode::Busy, "held by the test door"});
      errno = ENOENT;  // what a caller reading errno would wrongly report
      return false;
    }
  } refusing;
  // The list of notices may already hold some from earlier tests, so the check is for one more
  // than before, not for a fixed number.
  const size_t before = win::headless::ShownNotices().size();
  {
    platform::ScopedFileSystem installed(refusing);
    testsupport::TestContext context;
    EXPECT_FALSE(mirrovel::DeleteOneFile(context.ctx, "some/file"));
  }
  const std::vector<std::string>& notices = win::headless::ShownNotices();
  // Must stop the test on a mismatch, because back() on an empty list is undefined.
  ASSERT_EQ(notices.size(), before + 1);
  EXPECT_EQ(notices.back(), "File some/file could not be deleted. (held by the test door)");
}

// A File may hold the open file of any door: it hands its reads and writes
// to it with itself for its name and flags, closes it once, and keeps its
// flags when moved. The Linux door refuses a file it did not open.
TEST(FileSystemDoorFiles, AFileHoldsAnotherDoorsOpenFile) {
  // Kept outside the open file and reached by reference, because Close destroys that object and
  // the numbers are read afterwards. Declared before the File objects, it also outlives them.
  struct Counts {
    int reads = 0, writes = 0, closes = 0, destroyed = 0;
    std::string lastPath;
    bool lastUnnamed = false;
  } counts;
  class Memory : public platform::OpenFile {
   public:
    explicit Memory(Counts& c) : c_(c) {}
    ~Memory() override { ++c_.destroyed; }
    // Keeps no position: each read starts at the beginning of the text again, and the last
    // argument is ignored.
    long Read(const platform::File& file, void* buffer, size_t size, size_t) override {
      ++c_.reads;
      c_.lastPath = file.path();
      // Never copies more than either side holds: 16 bytes asked for and 6 in the text give 6, the
      // count expected below.
      const size_t n = std::min(size, text_.size());
      std::memcpy(buffer, text_.data(), n);
      return static_cast<long>(n);
    }
    // Stores nothing and claims the full size; only the name and flag seen through the File
    // matter.
    long Write(const platform::File& file, const void*, size_t size) override {
      ++c_.writes;
      c_.lastPath = file.path();
      c_.lastUnnamed = file.unnamed();
      return static_cast<long>(size);
    }
    bool Close() override {
      ++c_.closes;
      return true;
    }

   private:
    Counts& c_;
    std::string text_ = "memory";
  };

  platform::File a(std::make_unique<Memory>(counts), "mem/a");
  // Both are set to values that the checks after the moves can recognise, to show that they travel
  // with the open file.
  a.SetUnnamed(true);
  a.SetMadeMode(0640);
  char buffer[16] = {};
  EXPECT_EQ(a.Read(buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "memory");
  EXPECT_EQ(counts.lastPath, "mem/a");

  platform::File b(std::move(a));
  // Looking at a moved-from File is intended: it must report itself closed, so that its destructor
  // has nothing left to close.
  EXPECT_FALSE(a.IsOpen());
  ASSERT_TRUE(b.IsOpen());
  EXPECT_TRUE(b.unnamed());
  EXPECT_EQ(b.madeMode(), 0640);
  EXPECT_EQ(b.Write("xy", 2), 2);
  EXPECT_EQ(counts.lastPath, "mem/a");
  // Only Write sets this, and it starts false, so true proves that the flag set before the move
  // reached the open file through the new owner.
  EXPECT_TRUE(counts.lastUnnamed);

  // Assignment into an existing, empty File is a separate path from the move constructor above and
  // must carry the same things.
  platform::File c;
  c = std::move(b);
  EXPECT_FALSE(b.IsOpen());
  EXPECT_TRUE(c.unnamed());
  // Two moves so far and no close: ownership passed on without touching the open file.
  EXPECT_EQ(counts.closes, 0);

  // Not a Linux file: the Linux door refuses it as a file it cannot use.
  platform::FindData entry;
  // No other door is installed here, so this goes to the Linux door.
  EXPECT_FALSE(platform::StatOpenFile(c, entry));
  EXPECT_EQ(platform::LastError().code, ErrorCode::BadFile);

  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.IsOpen());
  EXPECT_TRUE(c.path().empty());
  // Closing again succeeds without reaching the open file a second time, which is why the count
  // below stays at one.
  EXPECT_TRUE(c.Close());
  EXPECT_EQ(counts.closes, 1);
  // Already one while the File still exists, so Close itself lets the open file go and does not
  // wait for the destructor.
  EXPECT_EQ(counts.destroyed, 1);
  EXPECT_EQ(counts.reads, 1);
  EXPECT_EQ(counts.writes, 1);
}

}  // namespace
