// The file-system door with fault injection (faults.h) around another one:
// each operation that a rule can fail counts there and, when a rule fires,
// fails with the door's own error for the rule's errno, before the door it
// wraps is reached, so nothing changes on disk. Otherwise it is handed on.
// A failure counts a simulated power-cut step (powercut.h) where the
// power-cut wrapper beneath it would have counted one, so the steps of a
// run are the same whether faults are injected or not.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/forwarding_file_system.h"

namespace testing_fs {

class FaultyFileSystem final : public ForwardingFileSystem {
 public:
  explicit FaultyFileSystem(platform::FileSystem& inner) : ForwardingFileSystem(inner) {}
  platform::FileSystem& wrapped() const { return inner(); }

  Listing ListDirectory(const std::string& dir, bool dosAttributes) override;
  bool SetFileAttributes(const std::string& path, uint32_t attributes) override;
  bool DeleteFile(const std::string& path) override;
  bool MoveFile(const std::string& from, const std::string& to) override;
  bool CreateDirectory(const std::string& path) override;
  bool RemoveDirectory(const std::string& path) override;
  bool CreateStagedDirectory(const std::string& path) override;
  bool PublishStagedDirectory(std::string* hiddenPath) override;
  std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) override;
  File OpenForRead(const std::string& path, FindData* entry) override;
  bool SetDosAttributesOfNewFile(File& file, uint32_t attributes) override;
  File OpenForAppend(const std::string& path, bool refuseLinks) override;
  File CreateTempBeside(const std::string& targetPath, std::string& tempPath) override;
  bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) override;
  long CopyFileRange(File& from, File& to, size_t size) override;
  bool ReplaceFile(const std::string& from, const std::string& to) override;
  ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                       const FileIdentity& expected) override;
  File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) override;
  bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) override;
  bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) override;
  PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches,
                               bool flush, const std::string& append) override;
  std::unique_ptr<char[]> AllocateCopyBuffer(size_t size) override;
};

// Whether OverwriteInPlace would come to write: its patches fit, and the
// file opens for writing and is still the one `expected` describes. The
// door cannot tell without writing, so the file is looked at here.
bool WouldPatch(platform::FileSystem& door, const std::string& path, const platform::FileIdentity& expected,
                const std::vector<platform::Patch>& patches, const std::string& append);

// Puts a FaultyFileSystem around the door in use, unless it is one already
// (faults::Configure and SetHook do this when injection turns on).
void InstallFaultyFileSystem();
// Takes it away again when it is the door in use.
void RemoveFaultyFileSystem();

}  // namespace testing_fs
