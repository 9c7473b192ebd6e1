// One set of cases of the file-system door's contracts, run against the
// Linux door in a real temporary directory, against the MemoryFileSystem
// and against the dry-run door over the Linux one, each with and without
// trusted roots set over the directory: what the engine relies on (results,
// failure codes, what a tree holds afterwards) must come out the same from
// all, so a test that runs the engine against the memory door tells what it
// would do on disk, and a dry run plans what a real run does. After every
// case of the dry-run door, the directory on disk must be exactly as the
// case's own seeding left it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dry_run_file_system.h"
#include "platform/fs.h"
#include "support/fixture.h"
#include "testing/memory_file_system.h"

namespace {

using platform::ErrorCode;
using platform::FindData;

enum class DoorKind { Linux, Memory, DryRun };

struct DoorParam {
  DoorKind kind;
  bool underRoots;  // the directory is a trusted root, as during a pair job
};

std::string ParamName(const ::testing::TestParamInfo<DoorParam>& info) {
  const DoorKind kind = info.param.kind;
  return std::string(kind == DoorKind::Linux ? "Linux" : kind == DoorKind::Memory ? "Memory" : "DryRun") +
         (info.param.underRoots ? "UnderRoots" : "Plain");
}

const int64_t kSeedTime = testsupport::UtcSeconds(2020, 6, 15, 12, 0, 0);

// A directory on one door, seeded without going through that door, so that
// what a case checks is the door's doing. The dry-run door is installed
// once the first seed is on disk (Install); its seeding goes to the disk
// beneath it, as a user's change during a run would.
class Door {
 public:
  explicit Door(DoorKind kind) : kind_(kind) {
    if (kind == DoorKind::Memory) {
      memory_ = std::make_unique<testing_fs::MemoryFileSystem>();
      base_ = "/conformance/base";
      memory_->MakeDirectories(base_);
      installed_ = std::make_unique<platform::ScopedFileSystem>(*memory_);
    } else {
      tmp_ = std::make_unique<testsupport::TempDir>(testsupport::TempPlace::kXattrs);
      base_ = tmp_->path();
    }
    dosKept_ = memory_ || testsupport::UserXattrsWork(base_);
  }

  std::string P(const std::string& rel) const { return rel.empty() ? base_ : base_ + "/" + rel; }
  const std::string& base() const { return base_; }

  // A file with its parents.
  void Put(const std::string& rel, const std::string& bytes, int64_t mtime = kSeedTime) {
    if (memory_) {
      memory_->PutFile(P(rel), bytes, platform::UnixToFileTime(mtime, 0));
    } else {
      const std::string path = P(rel);
      testsupport::MakeDirs(path.substr(0, path.rfind('/')));
      testsupport::WriteFile(path, bytes);
      testsupport::SetMtime(P(rel), mtime);
      Seeded();
    }
  }
  void Dir(const std::string& rel) {
    if (memory_) {
      memory_->MakeDirectories(P(rel));
    } else {
      testsupport::MakeDirs(P(rel));
      Seeded();
    }
  }
  void Install() {
    if (kind_ != DoorKind::DryRun) return;
    dry_ = std::make_unique<platform::DryRunFileSystem>(platform::CurrentFileSystem());
    installed_ = std::make_unique<platform::ScopedFileSystem>(*dry_);
    Seeded();
  }
  // What a file written through a File (a copy) holds as Tree shows it: the
  // dry-run door counts those bytes without keeping them.
  std::string Copied(const std::string& bytes) const {
    return dry_ ? "<" + std::to_string(bytes.size()) + " bytes>" : bytes;
  }
  // The dry-run door has changed nothing on disk since the last seeding:
  // every entry's bytes, mode, times, attributes and identity are as they
  // were.
  void ExpectDiskUntouched() const {
    if (dry_) {
      EXPECT_EQ(DiskState(), seeded_) << "the dry-run door changed the disk";
    }
  }
  // Everything below the directory, dot names included: path -> bytes, or
  // "<dir>".
  std::map<std::string, std::string> Tree() const {
    if (memory_) return memory_->Contents(base_);
    ExpectDiskUntouched();
    // Reading through the door must not change the error a case checks.
    const platform::Error last = platform::LastError();
    std::map<std::string, std::string> out;
    Collect("", out);
    platform::SetLastError(last);
    return out;
  }
  // Probed once, before the dry-run door is installed: the probe writes a
  // file.
  bool DosAttributesKept() const { return dosKept_; }

 private:
  void Collect(const std::string& rel, std::map<std::string, std::string>& out) const {
    // Read through the door in use for this kind.
    const platform::Listing listing = platform::ListDirectory(P(rel), false);
    for (const FindData& e : listing.entries) {
      const std::string r = rel.empty() ? e.cFileName : rel + "/" + e.cFileName;
      if (e.IsDirectory()) {
        out[r] = "<dir>";
        Collect(r, out);
      } else if (!dry_) {
        out[r] = testsupport::ReadFile(P(r));
      } else if (!platform::ReadWholeFile(P(r), out[r], nullptr)) {
        EXPECT_EQ(platform::LastError().code, ErrorCode::Unsupported) << r;
        out[r] = "<" + std::to_string(e.Size()) + " bytes>";
      }
    }
  }
  void Seeded() {
    if (dry_) seeded_ = DiskState();
  }
  // Everything on disk at and below the directory, read with the system's
  // calls beneath the dry-run door.
  std::map<std::string, std::string> DiskState() const { return testsupport::DiskImage(base_); }

  DoorKind kind_;
  std::unique_ptr<testing_fs::MemoryFileSystem> memory_;
  std::unique_ptr<platform::DryRunFileSystem> dry_;
  std::unique_ptr<platform::ScopedFileSystem> installed_;
  std::unique_ptr<testsupport::TempDir> tmp_;
  std::string base_;
  std::map<std::string, std::string> seeded_;
  bool dosKept_ = true;
};

class DoorConformance : public ::testing::TestWithParam<DoorParam> {
 protected:
  void SetUp() override {
    savedCwd_ = platform::GetFullPathName(".");
    door_ = std::make_unique<Door>(GetParam().kind);
    D().Put("f", "abc");
    D().Dir("d");
    D().Put("d/inner", "in");
    D().Dir("e");
    D().Install();
    if (GetParam().underRoots) platform::SetTrustedRoots(door_->base(), std::string());
    // Another test may have left changes pending.
    platform::DataBarrier();
  }
  void TearDown() override {
    D().ExpectDiskUntouched();
    platform::ClearTrustedRoots();
    if (GetParam().kind != DoorKind::Memory) platform::SetCurrentDirectory(savedCwd_);
  }
  std::string P(const std::string& rel) const { return door_->P(rel); }

  Door& D() const { return *door_; }

 private:
  std::unique_ptr<Door> door_;
  std::string savedCwd_;
};

// Which error a failed call left, "ok" when it succeeded.
std::string Outcome(bool ok) {
  if (ok) return "ok";
  return "failed: " + platform::ErrorFor(platform::LastError().code).message;
}

// Each failing call with the door's code for it. The seed: file "f", a
// directory "d" holding the file "inner", an empty directory "e".
TEST_P(DoorConformance, FailuresCarryTheirCodes) {
  platform::FindData entry;
  platform::FileIdentity identity;
  std::string data, temp;
  const struct Case {
    const char* what;
    std::function<bool()> call;
    ErrorCode code;
  } cases[] = {
      {"DeleteFile of nothing", [&] { return platform::DeleteFile(P("missing")); }, ErrorCode::NotFound},
      {"DeleteFile of a directory", [&] { return platform::DeleteFile(P("e")); }, ErrorCode::IsADirectory},
      {"DeleteFile below a file", [&] { return platform::DeleteFile(P("f/x")); }, ErrorCode::NotADirectory},
      {"MoveFile onto a file", [&] { return platform::MoveFile(P("f"), P("d/inner")); }, ErrorCode::Exists},
      {"MoveFile onto a directory", [&] { return platform::MoveFile(P("f"), P("e")); }, ErrorCode::Exists},
      {"MoveFile of nothing", [&] { return platform::MoveFile(P("missing"), P("x")); }, ErrorCode::NotFound},
      {"MoveFile into a missing directory", [&] { return platform::MoveFile(P("f"), P("nodir/x")); },
       ErrorCode::NotFound},
      {"CreateDirectory over a file", [&] { return platform::CreateDirectory(P("f")); }, ErrorCode::Exists},
      {"CreateDirectory over a directory", [&] { return platform::CreateDirectory(P("d")); }, ErrorCode::Exists},
      {"CreateDirectory of two levels", [&] { return platform::CreateDirectory(P("nodir/x")); },
       ErrorCode::NotFound},
      {"CreateDirectory below a file", [&] { return platform::CreateDirectory(P("f/x")); },
       ErrorCode::NotADirectory},
      {"RemoveDirectory of a full one", [&] { return platform::RemoveDirectory(P("d")); }, ErrorCode::NotEmpty},
      {"RemoveDirectory of nothing", [&] { return platform::RemoveDirectory(P("missing")); }, ErrorCode::NotFound},
      {"RemoveDirectory of a file", [&] { return platform::RemoveDirectory(P("f")); }, ErrorCode::NotADirectory},
      {"ListDirectory of nothing", [&] { return platform::ListDirectory(P("missing"), true).ok; },
       ErrorCode::NotFound},
      {"ListDirectory of a file", [&] { return platform::ListDirectory(P("f"), true).ok; },
       ErrorCode::NotADirectory},
      {"GetEntry of nothing", [&] { return platform::GetEntry(P("missing"), entry, &identity); },
       ErrorCode::NotFound},
      {"GetFileAttributes of nothing",
       [&] { return platform::GetFileAttributes(P("missing")) != platform::INVALID_FILE_ATTRIBUTES; },
       ErrorCode::NotFound},
      {"SetFileAttributes of nothing",
       [&] { return platform::SetFileAttributes(P("missing"), platform::FILE_ATTRIBUTE_READONLY); },
       ErrorCode::NotFound},
      {"PathExists of nothing", [&] { return platform::PathExists(P("missing")); }, ErrorCode::NotFound},
      {"PathExists below a file", [&] { return platform::PathExists(P("f/x")); }, ErrorCode::NotADirectory},
      {"SetCurrentDirectory to nothing", [&] { return platform::SetCurrentDirectory(P("missing")); },
       ErrorCode::NotFound},
      {"SetCurrentDirectory to a file", [&] { return platform::SetCurrentDirectory(P("f")); },
       ErrorCode::NotADirectory},
      {"OpenForRead of nothing", [&] { return platform::OpenForRead(P("missing"), &entry).IsOpen(); },
       ErrorCode::NotFound},
      {"OpenForRead of a directory", [&] { return platform::OpenForRead(P("d"), nullptr).IsOpen(); },
       ErrorCode::IsADirectory},
      {"OpenForAppend of a directory", [&] { return platform::OpenForAppend(P("d"), true).IsOpen(); },
       ErrorCode::IsADirectory},
      {"OpenForAppend in a missing directory", [&] { return platform::OpenForAppend(P("nodir/log"), true).IsOpen(); },
       ErrorCode::NotFound},
      {"ReadWholeFile of nothing", [&] { return platform::ReadWholeFile(P("missing"), data, &identity); },
       ErrorCode::NotFound},
      {"ReadWholeFile of a directory", [&] { return platform::ReadWholeFile(P("d"), data, &identity); },
       ErrorCode::IsADirectory},
      {"WriteFileAtomically over a directory", [&] { return platform::WriteFileAtomically(P("e"), "x", false); },
       ErrorCode::Exists},
      {"WriteFileAtomically in a missing directory",
       [&] { return platform::WriteFileAtomically(P("nodir/x"), "x", false); }, ErrorCode::NotFound},
      {"CreateTempBeside in a missing directory",
       [&] { return platform::CreateTempBeside(P("nodir/x"), temp).IsOpen(); }, ErrorCode::NotFound},
      {"CreateNewFileFor in a missing directory",
       [&] { return platform::CreateNewFileFor(P("nodir/x"), temp, 0644).IsOpen(); }, ErrorCode::NotFound},
      {"ReplaceFile of nothing", [&] { return platform::ReplaceFile(P("missing"), P("f")); }, ErrorCode::NotFound},
      {"ReplaceFile of a file over a directory", [&] { return platform::ReplaceFile(P("f"), P("e")); },
       ErrorCode::IsADirectory},
      {"ReplaceFileIfUnchanged without an identity",
       [&] {
         return platform::ReplaceFileIfUnchanged(P("f"), P("d/inner"), platform::FileIdentity{}) !=
                platform::ReplaceResult::Failed;
       },
       ErrorCode::Invalid},
      {"PublishStagedDirectory with none staged", [&] { return platform::PublishStagedDirectory(nullptr); },
       ErrorCode::NotFound},
  };
  const auto before = D().Tree();
  for (const Case& c : cases) {
    platform::SetLastError(platform::Error{});
    EXPECT_EQ(Outcome(c.call()), "failed: " + platform::ErrorFor(c.code).message) << c.what;
    EXPECT_NE(platform::LastError().message, "") << c.what;
  }
  // Not one of them changed anything.
  EXPECT_EQ(D().Tree(), before);
}

TEST_P(DoorConformance, ListingHoldsFilesAndDirectoriesOnly) {
  D().Put(".hidden", "h", kSeedTime + 60);
  ASSERT_TRUE(platform::SetFileAttributes(P("f"), platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_ARCHIVE));
  for (const bool dos : {true, false}) {
    const platform::Listing listing = platform::ListDirectory(P(""), dos);
    ASSERT_TRUE(listing.ok);
    std::map<std::string, FindData> byName;
    for (const FindData& e : listing.entries) byName[e.cFileName] = e;
    ASSERT_EQ(byName.size(), listing.entries.size()) << "a name listed twice";
    EXPECT_EQ((std::set<std::string>{".hidden", "d", "e", "f"}), [&] {
      std::set<std::string> names;
      for (const auto& [name, e] : byName) names.insert(name);
      return names;
    }());
    const FindData& f = byName["f"];
    EXPECT_EQ(f.Size(), 3u);
    EXPECT_EQ(f.ftLastWriteTime, platform::UnixToFileTime(kSeedTime, 0));
    EXPECT_EQ(byName[".hidden"].ftLastWriteTime, platform::UnixToFileTime(kSeedTime + 60, 0));
    EXPECT_FALSE(f.IsDirectory());
    EXPECT_TRUE(byName["d"].IsDirectory());
    EXPECT_TRUE(byName["e"].IsDirectory());
    EXPECT_EQ(f.dosLoaded, dos);
    EXPECT_EQ(f.mode, f.mode & 07777u);
    EXPECT_NE(f.mode & 0200u, 0u);
    const uint32_t expected = dos && D().DosAttributesKept()
                                  ? platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_ARCHIVE
                                  : platform::FILE_ATTRIBUTE_NORMAL;
    EXPECT_EQ(f.dwFileAttributes, expected) << "listed with attributes: " << dos;
    // Completed later, the entry reads as a listing with attributes gives it.
    FindData later = f;
    platform::LoadDosAttributes(P("f"), later);
    EXPECT_TRUE(later.dosLoaded);
    EXPECT_EQ(later.dwFileAttributes, D().DosAttributesKept()
                                          ? platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_ARCHIVE
                                          : platform::FILE_ATTRIBUTE_NORMAL);
  }
  EXPECT_TRUE(platform::ListDirectory(P("e"), true).entries.empty());
}

// ReadOnly is the owner's write bit; NORMAL clears everything; a directory
// keeps its DIRECTORY bit.
TEST_P(DoorConformance, AttributesAreSetAndReadBack) {
  using namespace platform;
  const bool dosKept = D().DosAttributesKept();
  const struct Case {
    const char* path;
    uint32_t set;
    uint32_t read;  // where H/S/A are kept
    uint32_t readWithoutDos;
  } cases[] = {
      {"f", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
      {"f", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {"f", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY,
       FILE_ATTRIBUTE_READONLY},
      {"f", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL},
      {"e", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY},
      {"e", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetFileAttributes(P(c.path), c.set)) << c.path << " " << c.set;
    EXPECT_EQ(GetFileAttributes(P(c.path)), dosKept ? c.read : c.readWithoutDos) << c.path << " " << c.set;
    FindData entry;
    ASSERT_TRUE(GetEntry(P(c.path), entry, nullptr));
    EXPECT_EQ(entry.dwFileAttributes, dosKept ? c.read : c.readWithoutDos) << c.path << " " << c.set;
    EXPECT_EQ((entry.mode & 0200u) == 0, (c.set & FILE_ATTRIBUTE_READONLY) != 0) << c.path << " " << c.set;
  }
}

// Renames never replace; a directory moves with what it holds; a deletion
// and a removal take exactly their own entry.
TEST_P(DoorConformance, NamesAndDirectories) {
  EXPECT_TRUE(platform::MoveFile(P("d"), P("e/moved")));
  EXPECT_TRUE(platform::MoveFile(P("f"), P("g")));
  EXPECT_TRUE(platform::CreateDirectory(P("n")));
  EXPECT_TRUE(platform::CreateDirectory(P("n/m/")));
  EXPECT_TRUE(platform::DirectoryExists(P("n/m")));
  EXPECT_FALSE(platform::DirectoryExists(P("g")));
  EXPECT_TRUE(platform::PathExists(P("g")));
  EXPECT_EQ(D().Tree(), (std::map<std::string, std::string>{{"e", "<dir>"},
                                                            {"e/moved", "<dir>"},
                                                            {"e/moved/inner", "in"},
                                                            {"g", "abc"},
                                                            {"n", "<dir>"},
                                                            {"n/m", "<dir>"}}));
  EXPECT_TRUE(platform::DeleteFile(P("e/moved/inner")));
  EXPECT_TRUE(platform::RemoveDirectory(P("e/moved")));
  EXPECT_TRUE(platform::RemoveDirectory(P("n/m")));
  EXPECT_EQ(D().Tree(), (std::map<std::string, std::string>{{"e", "<dir>"}, {"g", "abc"}, {"n", "<dir>"}}));
}

// Changes to user data are pending until the barrier; the program's own
// whole-file writes and appends are not user data.
TEST_P(DoorConformance, DataBarrierFollowsChanges) {
  const struct Case {
    const char* what;
    std::function<bool()> change;
    bool pending;
  } cases[] = {
      {"DeleteFile", [&] { return platform::DeleteFile(P("d/inner")); }, true},
      {"MoveFile", [&] { return platform::MoveFile(P("f"), P("g")); }, true},
      {"CreateDirectory", [&] { return platform::CreateDirectory(P("n")); }, true},
      {"RemoveDirectory", [&] { return platform::RemoveDirectory(P("e")); }, true},
      {"WriteFileAtomically", [&] { return platform::WriteFileAtomically(P("state"), "x", true); }, false},
      {"OpenForAppend and Write",
       [&] {
         platform::File log = platform::OpenForAppend(P("log"), true);
         return log.IsOpen() && log.Write("line\n", 5) == 5;
       },
       false},
  };
  for (const Case& c : cases) {
    platform::DataBarrier();
    EXPECT_FALSE(platform::DataPending()) << c.what;
    ASSERT_TRUE(c.change()) << c.what;
    EXPECT_EQ(platform::DataPending(), c.pending) << c.what;
    EXPECT_EQ(platform::PendingFileSystemCount(), c.pending ? 1u : 0u) << c.what;
  }
  platform::DataBarrier();
  EXPECT_FALSE(platform::DataPending());
}

// A staged directory is filled under a hidden name, appears whole on
// publish, and never replaces what took its name meanwhile.
TEST_P(DoorConformance, StagedDirectoryAppearsWhole) {
  for (const bool takenMeanwhile : {false, true}) {
    SCOPED_TRACE(takenMeanwhile ? "name taken meanwhile" : "name free");
    const std::string top = takenMeanwhile ? "taken" : "new";
    ASSERT_TRUE(platform::CreateStagedDirectory(P(top)));
    EXPECT_TRUE(platform::StagedDirectoryInUse());
    EXPECT_FALSE(platform::CreateStagedDirectory(P("other")));
    ASSERT_TRUE(platform::CreateDirectory(P(top + "/sub")));
    std::string temp;
    platform::File file = platform::CreateNewFileFor(P(top + "/sub/x"), temp, 0644);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.inStagedDirectory());
    EXPECT_EQ(temp, P(top + "/sub/x"));
    ASSERT_EQ(file.Write("bytes", 5), 5);
    ASSERT_TRUE(platform::PublishNewFile(file, temp, P(top + "/sub/x")));
    file.Close();
    // Reached by its name, kept under the hidden one.
    EXPECT_TRUE(platform::DirectoryExists(P(top + "/sub")));
    const std::string onDisk = platform::PathOnDisk(P(top + "/sub"));
    EXPECT_NE(onDisk, P(top + "/sub"));
    const std::string hidden = onDisk.substr(0, onDisk.size() - 4);
    EXPECT_TRUE(platform::IsTempName(hidden)) << hidden;
    EXPECT_EQ(hidden.rfind(P("." + top + ".mvtmp-"), 0), 0u) << hidden;
    if (takenMeanwhile) D().Put(top + "/mine", "user");
    std::string published;
    const bool ok = platform::PublishStagedDirectory(&published);
    EXPECT_EQ(published, hidden);
    EXPECT_FALSE(platform::StagedDirectoryInUse());
    const std::string hiddenName = hidden.substr(hidden.rfind('/') + 1);
    auto tree = D().Tree();
    if (takenMeanwhile) {
      EXPECT_EQ(Outcome(ok), "failed: " + platform::ErrorFor(ErrorCode::Exists).message);
      EXPECT_EQ(tree[top + "/mine"], "user");
      EXPECT_EQ(tree.count(top + "/sub"), 0u);
      EXPECT_EQ(tree[hiddenName + "/sub/x"], D().Copied("bytes"));
      // What a killed run left beside its top goes with the next run.
      EXPECT_TRUE(platform::RemoveStaleStagedDirectories(P(top)).empty());
      tree = D().Tree();
      EXPECT_EQ(tree.count(hiddenName), 0u);
      EXPECT_EQ(tree[top + "/mine"], "user");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(tree[top + "/sub/x"], D().Copied("bytes"));
      EXPECT_EQ(tree.count(hiddenName), 0u);
    }
  }
}

// A new file has no name until it is published, and publishing never
// replaces.
TEST_P(DoorConformance, NewFileIsPublishedWithoutReplacing) {
  for (const bool targetTaken : {false, true}) {
    SCOPED_TRACE(targetTaken ? "target taken" : "target free");
    const std::string target = P(targetTaken ? "d/inner" : "new");
    const auto before = D().Tree();
    std::string temp = "stale";
    platform::File file = platform::CreateNewFileFor(target, temp, 0644);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.unnamed(), temp.empty());
    EXPECT_TRUE(platform::IsTempName(file.path())) << file.path();
    ASSERT_EQ(file.Write("fresh", 5), 5);
    if (file.unnamed()) {
      EXPECT_EQ(D().Tree(), before);
    }
    EXPECT_EQ(Outcome(platform::PublishNewFile(file, temp, target)),
              targetTaken ? "failed: " + platform::ErrorFor(ErrorCode::Exists).message : "ok");
    if (targetTaken) {
      EXPECT_EQ(D().Tree()["d/inner"], "in");
    } else {
      EXPECT_EQ(D().Tree()["new"], D().Copied("fresh"));
    }
  }
}

// A copy's rename over its target happens only while the target is the
// file seen when the copy began. Each case has a target of its own, seeded
// afresh, so that none starts from what an earlier one left.
TEST_P(DoorConformance, ReplaceOnlyAnUnchangedTarget) {
  const struct Case {
    const char* what;
    std::function<void()> meanwhile;
    platform::ReplaceResult result;
    const char* target;  // what stands at the target afterwards, "" for nothing
  } cases[] = {
      {"unchanged", [] {}, platform::ReplaceResult::Done, "copy"},
      {"rewritten", [&] { D().Put("t1", "saved by the user", kSeedTime + 3600); },
       platform::ReplaceResult::Changed, "saved by the user"},
      {"attributes changed", [&] { platform::SetFileAttributes(P("t2"), platform::FILE_ATTRIBUTE_READONLY); },
       platform::ReplaceResult::Changed, "old"},
      {"deleted", [&] { platform::DeleteFile(P("t3")); }, platform::ReplaceResult::Changed, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string t = "t" + std::to_string(index++);
    D().Put(t, "old");
    platform::FindData entry;
    platform::FileIdentity identity;
    ASSERT_TRUE(platform::GetEntry(P(t), entry, &identity)) << c.what;
    ASSERT_TRUE(identity.known);
    std::string temp;
    {
      platform::File file = platform::CreateTempBeside(P(t), temp);
      ASSERT_TRUE(file.IsOpen()) << c.what;
      EXPECT_TRUE(platform::IsTempName(temp)) << temp;
      ASSERT_EQ(file.Write("copy", 4), 4);
      ASSERT_TRUE(platform::SetTimesAndMode(file, entry, 0640));
    }
    c.meanwhile();
    EXPECT_EQ(platform::ReplaceFileIfUnchanged(temp, P(t), identity), c.result) << c.what;
    auto tree = D().Tree();
    EXPECT_EQ(std::string(c.target).empty() ? "<absent>" : c.result == platform::ReplaceResult::Done ? D().Copied(c.target) : std::string(c.target),
              tree.count(t) ? tree[t] : std::string("<absent>"))
        << c.what;
    if (c.result == platform::ReplaceResult::Done) {
      FindData after;
      ASSERT_TRUE(platform::GetEntry(P(t), after, nullptr));
      EXPECT_EQ(after.ftLastWriteTime, entry.ftLastWriteTime);
      EXPECT_EQ(after.mode, 0640u);
    } else {
      EXPECT_EQ(tree[temp.substr(temp.rfind('/') + 1)], D().Copied("copy")) << "the copy stays for its caller to remove";
      EXPECT_TRUE(platform::DeleteFile(temp));
    }
    platform::SetFileAttributes(P(t), platform::FILE_ATTRIBUTE_NORMAL);
  }
}

// The profile store's writes: a whole file renamed over the old one, read
// back with its identity, then patched in place within sectors while it is
// still that file.
TEST_P(DoorConformance, WholeFilesAndPatchesInPlace) {
  const std::string big = std::string(1100, 'a');
  const struct Case {
    const char* what;
    std::string content;
    std::vector<platform::Patch> patches;
    std::string append;
    bool rewrittenMeanwhile;
    platform::PatchResult result;
    std::string after;
  } cases[] = {
      {"a patch", "0123456789", {{2, "ab"}}, "", false, platform::PatchResult::Done, "01ab456789"},
      {"two patches and an append", "0123456789", {{0, "x"}, {9, "y"}}, "tail", false,
       platform::PatchResult::Done, "x12345678ytail"},
      {"across a sector", big, {{510, "bbbb"}}, "", false, platform::PatchResult::NotApplicable, big},
      {"in the second sector", big, {{512, "bbbb"}}, "", false, platform::PatchResult::Done,
       big.substr(0, 512) + "bbbb" + big.substr(516)},
      {"past the end", "0123", {{3, "xy"}}, "", false, platform::PatchResult::NotApplicable, "0123"},
      {"nothing to do", "0123", {}, "", false, platform::PatchResult::NotApplicable, "0123"},
      {"file rewritten since it was read", "0123", {{0, "x"}}, "", true, platform::PatchResult::NotApplicable,
       "rewritten"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::WriteFileAtomically(P("s"), c.content, true)) << c.what;
    std::string data;
    platform::FileIdentity identity;
    ASSERT_TRUE(platform::ReadWholeFile(P("s"), data, &identity)) << c.what;
    EXPECT_EQ(data, c.content);
    ASSERT_TRUE(identity.known);
    EXPECT_EQ(identity.size, c.content.size());
    if (c.rewrittenMeanwhile) {
      ASSERT_TRUE(platform::WriteFileAtomically(P("s"), "rewritten", false));
    }
    EXPECT_EQ(platform::OverwriteInPlace(P("s"), identity, c.patches, true, c.append), c.result) << c.what;
    ASSERT_TRUE(platform::ReadWholeFile(P("s"), data, nullptr));
    EXPECT_EQ(data, c.after) << c.what;
    if (c.result == platform::PatchResult::Done) {
      // The identity now describes the patched file: a second patch applies.
      EXPECT_EQ(identity.size, c.after.size());
      EXPECT_EQ(platform::OverwriteInPlace(P("s"), identity, {{0, "Z"}}, false, ""), platform::PatchResult::Done)
          << c.what;
    }
  }
  // No temporary file is left of the whole-file writes.
  for (const auto& [name, content] : D().Tree()) EXPECT_FALSE(platform::IsTempName(name)) << name;
}

TEST_P(DoorConformance, OpenFilesReadAppendAndOutliveTheirName) {
  FindData entry;
  platform::File in = platform::OpenForRead(P("f"), &entry);
  ASSERT_TRUE(in.IsOpen());
  EXPECT_EQ(entry.Size(), 3u);
  EXPECT_FALSE(entry.dosLoaded);
  EXPECT_EQ(entry.cFileName, "f");
  ASSERT_TRUE(platform::DeleteFile(P("f")));
  char buffer[16];
  EXPECT_EQ(in.Read(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(in.Read(buffer, sizeof buffer), 0);
  FindData stat;
  EXPECT_TRUE(platform::StatOpenFile(in, stat));
  EXPECT_EQ(stat.Size(), 3u);
  for (const char* line : {"one\n", "two\n"}) {
    platform::File log = platform::OpenForAppend(P("log"), true);
    ASSERT_TRUE(log.IsOpen());
    ASSERT_EQ(log.Write(line, 4), 4);
    EXPECT_TRUE(platform::FlushFile(log));
  }
  EXPECT_EQ(D().Tree()["log"], "one\ntwo\n");
  platform::File closed;
  EXPECT_EQ(closed.Read(buffer, sizeof buffer), -1);
  EXPECT_EQ(platform::LastError().code, ErrorCode::BadFile);
}

TEST_P(DoorConformance, TempNames) {
  const struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".a.mvtmp-0123456789ab", true},
      {"dir/.a.b.mvtmp-0123456789ab", true},
      {"a.mvtmp-0123456789ab", false},
      {".a.mvtmp-0123456789aB", false},
      {".a.mvtmp-0123456789a", false},
      {".a.mvtmp-0123456789abc", false},
      {".mvtmp-0123456789ab", false},
      {".a.mvtmp_0123456789ab", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsTempName(c.name), c.temp) << c.name;
}

// Paths are made absolute lexically; canonical paths and the ancestry of
// directories agree with them where nothing is a link.
TEST_P(DoorConformance, PathsAndAncestry) {
  ASSERT_TRUE(platform::SetCurrentDirectory(P("d")));
  const std::string base = platform::CanonicalPath(P(""));
  const struct Case {
    std::string name;
    std::string full;
  } cases[] = {
      {"x", P("d/x")},
      {"../y/./z/", P("y/z/")},
      {P("a//b/../c"), P("a/c")},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::GetFullPathName(c.name), c.full) << c.name;
  EXPECT_EQ(platform::CanonicalPath(P("d/")), base + "/d");
  EXPECT_EQ(platform::CanonicalPath(P("nope/x")), base + "/nope/x");
  EXPECT_EQ(platform::FollowTopLink(P("d")), P("d"));

  bool exists = false;
  const auto top = platform::DirectoryAncestry(P(""), exists);
  EXPECT_TRUE(exists);
  ASSERT_FALSE(top.empty());
  const auto d = platform::DirectoryAncestry(P("d"), exists);
  EXPECT_TRUE(exists);
  ASSERT_EQ(d.size(), top.size() + 1);
  EXPECT_EQ(std::vector(d.begin() + 1, d.end()), top);
  EXPECT_FALSE(d[0] == top[0]);
  EXPECT_EQ(platform::DirectoryAncestry(P("nope/x"), exists), top);
  EXPECT_FALSE(exists);
  EXPECT_EQ(platform::DirectoryAncestry(P("f"), exists), top);
  EXPECT_FALSE(exists);

  platform::FileSystemPlace a, b;
  ASSERT_TRUE(platform::PlaceOnFileSystem(base + "/d", a));
  ASSERT_TRUE(platform::PlaceOnFileSystem(base + "/e", b));
  EXPECT_EQ(a.device, b.device);
  EXPECT_NE(a.path, b.path);
}

// A directory is where its path says unless it moved; below the roots a
// missing one is found out as moved.
TEST_P(DoorConformance, DirectoriesStayInPlace) {
  const uint64_t before = platform::MovedDirectoriesFound();
  EXPECT_TRUE(platform::DirectoryStillInPlace(P("")));
  EXPECT_TRUE(platform::DirectoryStillInPlace(P("d")));
  EXPECT_EQ(platform::MovedDirectoriesFound(), before);
  EXPECT_EQ(platform::InsideTrustedRoot(P("d")), GetParam().underRoots);
  EXPECT_FALSE(platform::InsideTrustedRoot(P("")));
  EXPECT_EQ(platform::DirectoryStillInPlace(P("gone")), !GetParam().underRoots);
  EXPECT_EQ(platform::MovedDirectoriesFound(), before + (GetParam().underRoots ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Doors, DoorConformance,
                         ::testing::Values(DoorParam{DoorKind::Linux, false}, DoorParam{DoorKind::Linux, true},
                                           DoorParam{DoorKind::Memory, false},
                                           DoorParam{DoorKind::Memory, true}, DoorParam{DoorKind::DryRun, false},
                                           DoorParam{DoorKind::DryRun, true}),
                         ParamName);

}  // namespace
