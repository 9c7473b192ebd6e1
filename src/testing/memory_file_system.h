// A whole file-system door held in memory, for tests that run the engine in
// the test process without a disk: a tree of directories and regular files,
// each file with its bytes, its four times, its DOS attribute bits and its
// access record. Every operation keeps the contract fs.h gives it and fails
// with the error the Linux door gives in its place; the conformance tests
// (tests/testing/door_conformance_test.cpp) hold the two to that.
//
// Where a Linux notion has no meaning here, the simplest thing that keeps the
// contract:
//  - there are no links, devices or mounts: paths are resolved lexically,
//    CanonicalPath and GetFullPathName are the same, FollowTopLink returns
//    its path, and everything lives on one device ("0:1" to
//    PlaceOnFileSystem, the path itself the place on it);
//  - paths are always resolved afresh from "/", so no handle can lead to a
//    directory moved away: DirectoryStillInPlace is true for every
//    directory that stands under its path (false, NotFound, for a missing
//    one below a trusted root, as on Linux) and the trusted roots only
//    decide InsideTrustedRoot;
//  - access rights are recorded (ReadOnly is the owner's write bit, as on
//    Linux) but never enforced, as for a process with root rights; new files
//    and directories get their mode less a fixed umask of 022;
//  - a file's change time is a counter that every change of the file
//    advances, so a FileIdentity tells any change apart;
//  - the data barrier keeps one pending flag (one file system) and counts
//    the barriers that found it set;
//  - file times of writes are the door's clock (SetClock), not the
//    system's, so that a test decides them.
// Not thread-safe: one test, one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace testing_fs {

class MemoryFileSystem : public platform::FileSystem {
 public:
  struct Node;

  // Holds "/" alone; the current directory is "/".
  MemoryFileSystem();
  ~MemoryFileSystem() override;
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  // For tests: seeding and reading back. Paths are absolute.
  // Writes a regular file (its parents made as needed) with `bytes`, its
  // creation, access and last-write times all `writeTime`, mode 0644 and no
  // DOS bits. A file there already is rewritten, as an editor saves it: its
  // bytes and its access and last-write times change, the file stays the
  // same one with its mode and DOS bits.
  void PutFile(const std::string& path, const std::string& bytes, platform::FileTime writeTime);
  // Makes a directory and its parents.
  void MakeDirectories(const std::string& path);
  // The bytes of a regular file; false when there is none.
  bool ReadFile(const std::string& path, std::string& bytes) const;
  // Every entry below `root`, by path relative to it: a file's bytes, or
  // "<dir>" for a directory. With `userOnly`, what a sync compares: names
  // beginning with "." and the state files and activity logs (any case) are
  // left out, as testsupport::ReadTree leaves them out of a real tree.
  std::map<std::string, std::string> Contents(const std::string& root, bool userOnly = false) const;
  // The time writes give a file from now on (ftLastWriteTime of a new file,
  // a log line appended, a state file written).
  void SetClock(platform::FileTime now) { now_ = now; }
  // How many DataBarrier calls found changes pending.
  uint64_t Barriers() const { return barriers_; }

  void SetTrustedRoots(const std::string& left, const std::string& right) override;
  void ClearTrustedRoots() override;
  bool DirectoryStillInPlace(const std::string& dir) override;
  uint64_t MovedDirectoriesFound() override { return moved_; }
  bool InsideTrustedRoot(const std::string& path) override;

  platform::Listing ListDirectory(const std::string& dir, bool dosAttributes) override;
  // Nothing to read ahead in memory.
  void ListAhead(const std::vector<std::string>&, bool) override {}
  void LoadDosAttributes(const std::string& path, platform::FindData& entry) override;
  bool GetEntry(const std::string& path, platform::FindData& out, platform::FileIdentity* identity) override;
  uint32_t GetFileAttributes(const std::string& path) override;
  bool SetFileAttributes(const std::string& path, uint32_t attributes) override;

  bool DeleteFile(const std::string& path) override;
  bool MoveFile(const std::string& from, const std::string& to) override;
  bool CreateDirectory(const std::string& path) override;
  bool RemoveDirectory(const std::string& path) override;
  bool CreateStagedDirectory(const std::string& path) override;
  bool PublishStagedDirectory(std::string* hiddenPath) override;
  bool StagedDirectoryInUse() override { return !stagedFinal_.empty(); }
  std::vector<platform::PathError> RemoveStaleStagedDirectories(const std::string& top) override;
  bool StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) override;
  bool AbandonStagedDirectory(std::string* hiddenPath) override;
  std::vector<std::string> StaleStagedDirectories(const std::string& top) override;
  bool RemoveStaleStagedDirectory(const std::string& path) override;
  // Every file system here has files without a name.
  bool UnnamedFilesTried() override { return true; }
  platform::File CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath,
                                           uint32_t mode) override {
    return CreateNewFileFor(targetPath, tempPath, mode);
  }
  std::string TempPathFor(const std::string& targetPath) override { return NewTempName(targetPath); }
  std::unique_ptr<char[]> AllocateCopyBuffer(size_t size) override {
    return std::unique_ptr<char[]>(new char[size]);
  }
  std::string PathOnDisk(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  bool PathExists(const std::string& path) override;
  std::string CanonicalPath(const std::string& path) override;
  std::string FollowTopLink(const std::string& path) override { return path; }
  std::vector<platform::DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists) override;
  bool PlaceOnFileSystem(const std::string& canonicalPath, platform::FileSystemPlace& out) override;
  bool SetCurrentDirectory(const std::string& path) override;
  std::string GetFullPathName(const std::string& name) override;

  platform::File OpenForRead(const std::string& path, platform::FindData* entry) override;
  bool StatOpenFile(const platform::File& file, platform::FindData& out) override;
  void LoadDosAttributes(const platform::File& file, platform::FindData& entry) override;
  bool SetDosAttributesOfNewFile(platform::File& file, uint32_t attributes) override;
  platform::File OpenForAppend(const std::string& path, bool refuseLinks) override;
  platform::File CreateTempBeside(const std::string& targetPath, std::string& tempPath) override;
  bool SetTimesAndMode(platform::File& file, const platform::FindData& source, uint32_t mode) override;
  // A plain copy of the bytes, as a Read and a Write of them.
  long CopyFileRange(platform::File& from, platform::File& to, size_t size) override;
  bool ReplaceFile(const std::string& from, const std::string& to) override;
  platform::ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                                 const platform::FileIdentity& expected) override;
  platform::File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) override;
  bool PublishNewFile(platform::File& file, const std::string& tempPath, const std::string& targetPath) override;
  bool IsTempName(const std::string& name) override;

  void NoteDataChange(const std::string& path) override;
  void DataBarrier() override;
  bool DataPending() override { return pending_; }
  size_t PendingFileSystemCount() override { return pending_ ? 1 : 0; }
  bool FlushFile(platform::File& file) override;

  bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) override;
  bool ReadWholeFile(const std::string& path, std::string& data, platform::FileIdentity* identity) override;
  platform::PatchResult OverwriteInPlace(const std::string& path, platform::FileIdentity& expected,
                                         const std::vector<platform::Patch>& patches, bool flush,
                                         const std::string& append) override;

 private:
  using NodePtr = std::shared_ptr<Node>;
  // Where a path leads: the directory holding its last name, and the node
  // there (null when nothing stands there). `parent` is null when the way
  // to it fails (`error` says why) or for "/" itself.
  struct Place {
    NodePtr parent;
    std::string name;
    NodePtr node;
    platform::ErrorCode error = platform::ErrorCode::None;
  };

  // Normalize, then mapped into a staged directory's hidden name.
  std::string Resolve(const std::string& path) const;
  // `path` absolute and normalised as GetFullPathName makes it, without a
  // trailing "/" ("/" itself stays).
  std::string Normalize(const std::string& path) const;
  Place Find(const std::string& path, bool mapStaged = true) const;
  // Takes the node at `from` out of its directory and puts it under `to`'s
  // name, both directories marked changed (a rename's part that never fails).
  void MoveNode(const Place& from, const Place& to);
  std::string GetFullPathNameConst(const std::string& name) const;
  // ReplaceFile, and with `expected` ReplaceFileIfUnchanged.
  platform::ReplaceResult RenameOver(const std::string& from, const std::string& to,
                                     const platform::FileIdentity* expected);
  NodePtr NewNode(bool directory, uint32_t mode);
  void Touch(Node& node);
  void Fill(const Node& node, const std::string& name, bool dos, platform::FindData& out) const;
  platform::FileIdentity IdentityOf(const Node& node) const;
  std::string NewTempName(const std::string& targetPath);
  platform::File OpenNode(NodePtr node, std::string path, bool write, bool append);

  friend class MemoryOpenFile;

  NodePtr root_;
  std::string cwd_ = "/";
  std::vector<std::string> roots_;
  std::string stagedFinal_, stagedHidden_;
  NodePtr stagedNode_;
  uint64_t nextIno_ = 2;
  uint64_t changes_ = 0;
  uint64_t tempCounter_ = 0;
  uint64_t moved_ = 0;
  uint64_t barriers_ = 0;
  bool pending_ = false;
  platform::FileTime now_;
};

}  // namespace testing_fs
