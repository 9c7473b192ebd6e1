// A file system that hands every operation to another one: the base of the
// test doubles and wrappers that change a few operations of the door and
// leave the rest as they are.
#pragma once

#include "platform/fs.h"

namespace testing_fs {

// Passes each file-system operation to the door it wraps, calling the virtual Before with the
// operation's name first, then returning the wrapped door's result untouched. A derived class can
// therefore watch all operations by overriding Before alone, or change single ones by overriding
// them and reaching the wrapped door through inner(). Before returns nothing, so it can observe or
// count but cannot turn an operation into a failure by its result. An override replaces both
// halves: unless it calls the base method, Before does not run for that operation. The class adds
// no state of its own beyond the reference to the wrapped door.
class ForwardingFileSystem : public platform::FileSystem {
 public:
  // Keeps a reference and takes no ownership, so the wrapped door must outlive this object.
  // Wrappers can be stacked, since the argument may itself be a forwarding door; the outermost one
  // then sees a call first.
  explicit ForwardingFileSystem(platform::FileSystem& inner) : inner_(inner) {}

  // Called with the operation's name before each operation is handed on.
  virtual void Before(const char* /*operation*/) {}

  using Listing = platform::Listing;
  using FindData = platform::FindData;
  using FileIdentity = platform::FileIdentity;
  using PathError = platform::PathError;
  using DirectoryIdentity = platform::DirectoryIdentity;
  using FileSystemPlace = platform::FileSystemPlace;
  using File = platform::File;
  using ReplaceResult = platform::ReplaceResult;
  using PatchResult = platform::PatchResult;
  using Patch = platform::Patch;

  void SetTrustedRoots(const std::string& left, const std::string& right) override {
    Before("SetTrustedRoots");
    inner_.SetTrustedRoots(left, right);
  }
  void ClearTrustedRoots() override {
    Before("ClearTrustedRoots");
    inner_.ClearTrustedRoots();
  }
  // The answer and any error left behind come from the wrapped door; nothing runs after its call
  // that could overwrite the error before the caller reads it. The other forwarders keep to this
  // too, with Before placed ahead of the call and not behind it.
  bool DirectoryStillInPlace(const std::string& dir) override {
    Before("DirectoryStillInPlace");
    return inner_.DirectoryStillInPlace(dir);
  }
  uint64_t MovedDirectoriesFound() override {
    Before("MovedDirectoriesFound");
    return inner_.MovedDirectoriesFound();
  }
  bool InsideTrustedRoot(const std::string& path) override {
    Before("InsideTrustedRoot");
    return inner_.InsideTrustedRoot(path);
  }
  Listing ListDirectory(const std::string& dir, bool dosAttributes) override {
    Before("ListDirectory");
    return inner_.ListDirectory(dir, dosAttributes);
  }
  // Faults are decided when the listing is asked for, so that a rule on a
  // listing fails it whether or not it was read ahead.
  void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) override {
    Before("ListAhead");
    inner_.ListAhead(dirs, dosAttributes);
  }
  // One of two overloads, by path here and by open file further down. Both report the same name to
  // Before, so a hook cannot tell them apart. A derived class that declares only one of them hides
  // the other from calls made through the derived type, while calls through the base interface
  // still find both.
  void LoadDosAttributes(const std::string& path, FindData& entry) override {
    Before("LoadDosAttributes");
    inner_.LoadDosAttributes(path, entry);
  }
  // The identity pointer is handed on as it came, null included, so what null means is decided by
  // the wrapped door.
  bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity) override {
    Before("GetEntry");
    return inner_.GetEntry(path, out, identity);
  }
  uint32_t GetFileAttributes(const std::string& path) override {
    Before("GetFileAttributes");
    return inner_.GetFileAttributes(path);
  }
  bool SetFileAttributes(const std::string& path, uint32_t attributes) override {
    Before("SetFileAttributes");
    return inner_.SetFileAttributes(path, attributes);
  }
  bool DeleteFile(const std::string& path) override {
    Before("DeleteFile");
    return inner_.DeleteFile(path);
  }
  bool MoveFile(const std::string& from, const std::string& to) override {
    Before("MoveFile");
    return inner_.MoveFile(from, to);
  }
  bool CreateDirectory(const std::string& path) override {
    Before("CreateDirectory");
    return inner_.CreateDirectory(path);
  }
  bool RemoveDirectory(const std::string& path) override {
    Before("RemoveDirectory");
    return inner_.RemoveDirectory(path);
  }
  bool CreateStagedDirectory(const std::string& path) override {
    Before("CreateStagedDirectory");
    return inner_.CreateStagedDirectory(path);
  }
  bool PublishStagedDirectory(std::string* hiddenPath) override {
    Before("PublishStagedDirectory");
    return inner_.PublishStagedDirectory(hiddenPath);
  }
  bool StagedDirectoryInUse() override {
    Before("StagedDirectoryInUse");
    return inner_.StagedDirectoryInUse();
  }
  // When the wrapped door carries this out by calling its own StaleStagedDirectories and
  // RemoveStaleStagedDirectory, as the in-memory door does, those inner calls stay inside it.
  // Before runs once for the whole operation here, not once for each directory removed.
  std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) override {
    Before("RemoveStaleStagedDirectories");
    return inner_.RemoveStaleStagedDirectories(top);
  }
  std::string PathOnDisk(const std::string& path) override {
    Before("PathOnDisk");
    return inner_.PathOnDisk(path);
  }
  bool DirectoryExists(const std::string& path) override {
    Before("DirectoryExists");
    return inner_.DirectoryExists(path);
  }
  bool PathExists(const std::string& path) override {
    Before("PathExists");
    return inner_.PathExists(path);
  }
  std::string CanonicalPath(const std::string& path) override {
    Before("CanonicalPath");
    return inner_.CanonicalPath(path);
  }
  std::string FollowTopLink(const std::string& path) override {
    Before("FollowTopLink");
    return inner_.FollowTopLink(path);
  }
  std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists) override {
    Before("DirectoryAncestry");
    return inner_.DirectoryAncestry(path, exists);
  }
  bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out) override {
    Before("PlaceOnFileSystem");
    return inner_.PlaceOnFileSystem(canonicalPath, out);
  }
  bool SetCurrentDirectory(const std::string& path) override {
    Before("SetCurrentDirectory");
    return inner_.SetCurrentDirectory(path);
  }
  std::string GetFullPathName(const std::string& name) override {
    Before("GetFullPathName");
    return inner_.GetFullPathName(name);
  }
  // The File comes from the wrapped door and is returned without another layer around it. Its
  // later reads and writes go straight to the open file it holds, so they do not pass through
  // Before.
  File OpenForRead(const std::string& path, FindData* entry) override {
    Before("OpenForRead");
    return inner_.OpenForRead(path, entry);
  }
  bool StatOpenFile(const File& file, FindData& out) override {
    Before("StatOpenFile");
    return inner_.StatOpenFile(file, out);
  }
  void LoadDosAttributes(const File& file, FindData& entry) override {
    Before("LoadDosAttributes");
    inner_.LoadDosAttributes(file, entry);
  }
  bool SetDosAttributesOfNewFile(File& file, uint32_t attributes) override {
    Before("SetDosAttributesOfNewFile");
    return inner_.SetDosAttributesOfNewFile(file, attributes);
  }
  File OpenForAppend(const std::string& path, bool refuseLinks) override {
    Before("OpenForAppend");
    return inner_.OpenForAppend(path, refuseLinks);
  }
  File CreateTempBeside(const std::string& targetPath, std::string& tempPath) override {
    Before("CreateTempBeside");
    return inner_.CreateTempBeside(targetPath, tempPath);
  }
  bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) override {
    Before("SetTimesAndMode");
    return inner_.SetTimesAndMode(file, source, mode);
  }
  // Both files are passed on as they are. If a derived class wraps open files, the door beneath
  // has to find its own one inside them, as the in-memory door does by following Wrapped().
  long CopyFileRange(File& from, File& to, size_t size) override {
    Before("CopyFileRange");
    return inner_.CopyFileRange(from, to, size);
  }
  bool ReplaceFile(const std::string& from, const std::string& to) override {
    Before("ReplaceFile");
    return inner_.ReplaceFile(from, to);
  }
  // The comparison with the expected identity and the rename stay together in one call to the
  // wrapped door. Splitting them here would open a gap in which the target could change between
  // the two.
  ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to, const FileIdentity& expected) override {
    Before("ReplaceFileIfUnchanged");
    return inner_.ReplaceFileIfUnchanged(from, to, expected);
  }
  File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) override {
    Before("CreateNewFileFor");
    return inner_.CreateNewFileFor(targetPath, tempPath, mode);
  }
  bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) override {
    Before("PublishNewFile");
    return inner_.PublishNewFile(file, tempPath, targetPath);
  }
  bool IsTempName(const std::string& name) override {
    Before("IsTempName");
    return inner_.IsTempName(name);
  }
  // Sees the notes a caller makes through this object. A note that the wrapped door makes to
  // itself during another operation, such as a move, does not come back out through this method.
  void NoteDataChange(const std::string& path) override {
    Before("NoteDataChange");
    inner_.NoteDataChange(path);
  }
  void DataBarrier() override {
    Before("DataBarrier");
    inner_.DataBarrier();
  }
  bool DataPending() override {
    Before("DataPending");
    return inner_.DataPending();
  }
  size_t PendingFileSystemCount() override {
    Before("PendingFileSystemCount");
    return inner_.PendingFileSystemCount();
  }
  bool FlushFile(File& file) override {
    Before("FlushFile");
    return inner_.FlushFile(file);
  }
  bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) override {
    Before("WriteFileAtomically");
    return inner_.WriteFileAtomically(path, data, flush);
  }
  bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) override {
    Before("ReadWholeFile");
    return inner_.ReadWholeFile(path, data, identity);
  }
  // The expected identity is passed by reference and not copied, because a door may update it
  // after a successful patch; the caller's own object has to receive that update for its next
  // patch to match.
  PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches, bool flush, const std::string& append) override {
    Before("OverwriteInPlace");
    return inner_.OverwriteInPlace(path, expected, patches, flush, append);
  }
  std::unique_ptr<char[]> AllocateCopyBuffer(size_t size) override {
    Before("AllocateCopyBuffer");
    return inner_.AllocateCopyBuffer(size);
  }
  bool StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) override {
    Before("StagedDirectoryPaths");
    return inner_.StagedDirectoryPaths(finalPath, hiddenPath);
  }
  bool AbandonStagedDirectory(std::string* hiddenPath) override {
    Before("AbandonStagedDirectory");
    return inner_.AbandonStagedDirectory(hiddenPath);
  }
  std::vector<std::string> StaleStagedDirectories(const std::string& top) override {
    Before("StaleStagedDirectories");
    return inner_.StaleStagedDirectories(top);
  }
  bool RemoveStaleStagedDirectory(const std::string& path) override {
    Before("RemoveStaleStagedDirectory");
    return inner_.RemoveStaleStagedDirectory(path);
  }
  bool UnnamedFilesTried() override {
    Before("UnnamedFilesTried");
    return inner_.UnnamedFilesTried();
  }
  // The path written to tempPath is the wrapped door's choice and reaches the caller directly,
  // since the same string object is handed down.
  File CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath, uint32_t mode) override {
    Before("CreateUnnamedOrStagedFile");
    return inner_.CreateUnnamedOrStagedFile(targetPath, tempPath, mode);
  }
  std::string TempPathFor(const std::string& targetPath) override {
    Before("TempPathFor");
    return inner_.TempPathFor(targetPath);
  }

 protected:
  // Const, yet it returns a non-const reference: constness covers the wrapper and not the door it
  // refers to. Derived overrides use this because the member itself is private.
  platform::FileSystem& inner() const { return inner_; }

 private:
  // A reference cannot be null or be pointed at another door later, so the wrapping is fixed at
  // construction, and the class has no usable copy assignment.
  platform::FileSystem& inner_;
};

}  // namespace testing_fs
