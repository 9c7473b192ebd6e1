// A door that changes nothing: installed over the real one for a dry run, it
// records every change instead of making it, and answers every later read
// as the door below would once that change had succeeded, so that the run
// plans and reports exactly what a real run would do.
//
// The changes live in an overlay keyed by the absolute paths the callers
// pass: per changed path a whiteout (nothing there any more), a directory
// (new, or standing for a lower directory renamed to this path, whose
// content then shows through under the new name) or a file (its record and
// a made-up identity). A path is answered by the nearest overlay node at or
// above it, else by the door below. The program's own small files (state
// files, logs), written whole, patched or appended to, keep their bytes so
// that they read back; the bytes of user files copied through a File are
// only counted, and reading such a copy fails (Unsupported).
//
// Limits: a new directory or file gets the mode a umask of 022 gives; the
// Hidden, System and Archive bits of new files are kept even where the file
// system below has no user attributes; OpenForAppend cannot tell a log with
// a second name (TooManyLinks) without opening it for writing, which it never
// does. Not thread-safe, as the engine runs on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"

namespace platform {

class DryRunFileSystem : public FileSystem {
 public:
  struct Node;

  explicit DryRunFileSystem(FileSystem& lower);
  ~DryRunFileSystem() override;
  DryRunFileSystem(const DryRunFileSystem&) = delete;
  DryRunFileSystem& operator=(const DryRunFileSystem&) = delete;

  void SetTrustedRoots(const std::string& left, const std::string& right) override;
  void ClearTrustedRoots() override;
  bool DirectoryStillInPlace(const std::string& dir) override;
  uint64_t MovedDirectoriesFound() override;
  bool InsideTrustedRoot(const std::string& path) override;

  Listing ListDirectory(const std::string& dir, bool dosAttributes) override;
  void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) override;
  void LoadDosAttributes(const std::string& path, FindData& entry) override;
  bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity) override;
  uint32_t GetFileAttributes(const std::string& path) override;
  bool SetFileAttributes(const std::string& path, uint32_t attributes) override;

  bool DeleteFile(const std::string& path) override;
  bool MoveFile(const std::string& from, const std::string& to) override;
  bool CreateDirectory(const std::string& path) override;
  bool RemoveDirectory(const std::string& path) override;
  bool CreateStagedDirectory(const std::string& path) override;
  bool PublishStagedDirectory(std::string* hiddenPath) override;
  bool StagedDirectoryInUse() override { return !stagedFinal_.empty(); }
  std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) override;
  std::string PathOnDisk(const std::string& path) override;
  bool DirectoryExists(const std::string& path) override;
  bool PathExists(const std::string& path) override;
  std::string CanonicalPath(const std::string& path) override;
  std::string FollowTopLink(const std::string& path) override;
  std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists) override;
  bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out) override;
  bool SetCurrentDirectory(const std::string& path) override;
  std::string GetFullPathName(const std::string& name) override;

  File OpenForRead(const std::string& path, FindData* entry) override;
  bool StatOpenFile(const File& file, FindData& out) override;
  void LoadDosAttributes(const File& file, FindData& entry) override;
  bool SetDosAttributesOfNewFile(File& file, uint32_t attributes) override;
  File OpenForAppend(const std::string& path, bool refuseLinks) override;
  File CreateTempBeside(const std::string& targetPath, std::string& tempPath) override;
  bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) override;
  // Reads the bytes as a copy through File::Read would, and counts them
  // into the copy as its writes do.
  long CopyFileRange(File& from, File& to, size_t size) override;
  bool ReplaceFile(const std::string& from, const std::string& to) override;
  ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                       const FileIdentity& expected) override;
  File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) override;
  bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) override;
  bool IsTempName(const std::string& name) override;

  void NoteDataChange(const std::string& path) override;
  void DataBarrier() override;
  bool DataPending() override { return !pendingDevices_.empty() || pendingUnknown_; }
  size_t PendingFileSystemCount() override { return pendingDevices_.size(); }
  bool FlushFile(File& file) override;

  bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) override;
  bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) override;
  PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches,
                               bool flush, const std::string& append) override;

  std::unique_ptr<char[]> AllocateCopyBuffer(size_t size) override;

  bool StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) override;
  bool AbandonStagedDirectory(std::string* hiddenPath) override;
  std::vector<std::string> StaleStagedDirectories(const std::string& top) override;
  bool RemoveStaleStagedDirectory(const std::string& path) override;
  bool UnnamedFilesTried() override { return lower_.UnnamedFilesTried(); }
  File CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath, uint32_t mode) override;
  std::string TempPathFor(const std::string& targetPath) override;

 private:
  using NodePtr = std::shared_ptr<Node>;
  // Where a path leads in the merged view.
  struct Where {
    enum class Kind { Lower, Missing, Overlay } kind = Kind::Lower;
    std::string lower;                       // Lower: the path to ask the door below
    NodePtr node;                            // Overlay: the node at the path itself
    ErrorCode error = ErrorCode::NotFound;  // Missing: why
  };
  // What stands at a path, as one record.
  struct Found {
    bool exists = false;
    bool directory = false;
    bool fromLower = false;  // no node: the door below holds it
    FindData data;
    FileIdentity identity;
    NodePtr node;
    std::string lower;
    ErrorCode error = ErrorCode::None;
  };

  std::string Normalize(const std::string& path) const;
  // Normalize, then mapped into a staged directory's hidden name.
  std::string Resolve(const std::string& path) const;
  Where Locate(const std::string& resolved) const;
  // Looks `resolved` up in full (the door below asked when it holds it).
  Found Examine(const std::string& resolved, bool wantIdentity = false);
  // The parent of `resolved` is a directory; false with its error if not.
  bool ParentIsDirectory(const std::string& resolved);
  NodePtr NewNode(bool directory, uint32_t mode);
  NodePtr NodeFromLower(const Found& found);
  void Touch(Node& node);
  void Put(const std::string& resolved, NodePtr node);
  // Takes `resolved` out of its parent's index of children.
  void Unindex(const std::string& resolved);
  // Takes away what stands at `resolved` (and every node below it): a
  // whiteout where the door below may hold something, else nothing.
  void Remove(const std::string& resolved, bool shadowsLower);
  // Re-keys every node strictly below `from` to below `to`.
  void MoveBelow(const std::string& from, const std::string& to);
  void EraseBelow(const std::string& resolved);
  void Fill(const Node& node, const std::string& name, bool dos, FindData& out) const;
  FileIdentity IdentityOf(const Node& node) const;
  bool Covered(const std::string& resolved) const;
  Listing ListResolved(const std::string& resolved, bool dosAttributes);
  ReplaceResult RenameOver(const std::string& from, const std::string& to, const FileIdentity* expected);
  File OpenNode(NodePtr node, std::string path, bool write, bool append);

  friend class DryOpenFile;

  FileSystem& lower_;
  std::map<std::string, NodePtr> nodes_;
  // Parent path -> names of the overlay nodes directly in it.
  std::unordered_map<std::string, std::set<std::string>> children_;
  std::string cwd_;  // empty until set: the door below's then
  std::vector<std::string> roots_;
  std::string stagedFinal_, stagedHidden_;
  NodePtr stagedNode_;
  uint64_t nextIno_ = 1;
  int64_t changes_ = 0;
  uint64_t moved_ = 0;
  std::set<uint64_t> pendingDevices_;
  bool pendingUnknown_ = false;
  std::string lastParents_[2];
  size_t nextSlot_ = 0;
};

}  // namespace platform
