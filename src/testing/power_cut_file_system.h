// The file-system door with the crash and power-cut simulation (powercut.h)
// around the Linux one: each mutating operation counts its step before it
// is handed on (where the planned kill, stop or cut happens), and while a
// power cut is planned, what the journal needs to undo the change is read
// here first (an old size, mode, times or DOS attribute, a hard link that
// keeps a replaced or deleted file alive) and the change is recorded once
// the door has made it. The door itself knows nothing of it.
//
// It stands beneath the fault wrapper (faulty_file_system.h): a call that a
// rule fails never comes here, and the fault wrapper counts its step.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/forwarding_file_system.h"

namespace testing_fs {

class PowerCutFileSystem final : public ForwardingFileSystem {
 public:
  explicit PowerCutFileSystem(platform::FileSystem& inner) : ForwardingFileSystem(inner) {}
  platform::FileSystem& wrapped() const { return inner(); }

  // Where `path` is on disk now, as the journal records it: below a staged
  // directory's hidden name when it lies in one.
  std::string OnDisk(const std::string& path);

  bool SetFileAttributes(const std::string& path, uint32_t attributes) override;
  bool DeleteFile(const std::string& path) override;
  bool MoveFile(const std::string& from, const std::string& to) override;
  bool CreateDirectory(const std::string& path) override;
  bool RemoveDirectory(const std::string& path) override;
  bool CreateStagedDirectory(const std::string& path) override;
  bool PublishStagedDirectory(std::string* hiddenPath) override;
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
  void DataBarrier() override;
  bool FlushFile(File& file) override;
  bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) override;
  PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches,
                               bool flush, const std::string& append) override;

 private:
  ReplaceResult RenameOver(const std::string& from, const std::string& to, const FileIdentity* expected);
  // The journal directory's home for `path`: the root of its tree, or its
  // own directory outside the trees.
  std::string JournalHome(const std::string& path);
  // Keeps what stands at `path` alive for the journal, when the door will
  // reach a regular file there.
  std::string PreserveFile(const std::string& path);
  File Journaled(File file);
};

// Puts a PowerCutFileSystem around the door in use, beneath the fault
// wrapper when that is in use, unless one is there already
// (powercut::Configure... do this).
void InstallPowerCutFileSystem();
// Takes it away again when it is the door in use.
void RemovePowerCutFileSystem();

}  // namespace testing_fs
