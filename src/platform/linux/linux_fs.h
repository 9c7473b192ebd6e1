// The Linux file system behind the door (private to src/platform/linux/, its
// tests and the power-cut wrapper of src/testing/, which reads the files it
// opened). The functions have the contracts of their namesakes in fs.h;
// they leave the reason for a failure in errno, which LinuxFileSystem turns
// into the door's error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/errors.h"

namespace platform::linuxfs {

// The Linux door, the one in use unless another is installed.
FileSystem& Instance();

// An open descriptor, as the Linux door hands it out inside a File.
class LinuxOpenFile final : public OpenFile {
 public:
  explicit LinuxOpenFile(int fd) : fd_(fd) {}
  ~LinuxOpenFile() override;
  LinuxOpenFile(const LinuxOpenFile&) = delete;
  LinuxOpenFile& operator=(const LinuxOpenFile&) = delete;
  long Read(const File& file, void* buffer, size_t size, size_t expected) override;
  long Write(const File& file, const void* data, size_t size) override;
  bool Close() override;
  int fd() const { return fd_; }

 private:
  // The calls themselves, leaving errno on failure.
  long ReadRaw(void* buffer, size_t size, size_t expected);
  long WriteRaw(const File& file, const void* data, size_t size);
  bool CloseRaw();

  int fd_;
};

// Tests: false makes the layer reach attributes below a root as on a kernel
// without the *at attribute calls (through /proc, or the current directory
// while listing); true goes back to them where the kernel has them.
void UseAttributeAtCallsForTest(bool use);

// A File over `fd` (a closed one, still named, when `fd` is negative).
File MakeFile(int fd, std::string path);
// The descriptor of a File the Linux door opened (also inside a wrapper's
// open file); -1 for any other.
int FdOf(const File& file);

void SetTrustedRoots(const std::string& left, const std::string& right);
void ClearTrustedRoots();
bool DirectoryStillInPlace(const std::string& dir);
uint64_t MovedDirectoriesFound();
bool InsideTrustedRoot(const std::string& path);

Listing ListDirectory(const std::string& dir, bool dosAttributes = true);
void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes);

// Tests of the read-ahead: waits until no listing is being read ahead or
// waiting for a reader; counts the listings ListDirectory took from it
// rather than reading them in place; tells whether a listing of `dir` is
// read and held for it.
void WaitForReadAheadForTest();
uint64_t ListingsReadAheadForTest();
bool ListingHeldForTest(const std::string& dir);
void LoadDosAttributes(const std::string& path, FindData& entry);
bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity = nullptr);
uint32_t GetFileAttributes(const std::string& path);
bool SetFileAttributes(const std::string& path, uint32_t attributes);

bool DeleteFile(const std::string& path);
bool MoveFile(const std::string& from, const std::string& to);
bool CreateDirectory(const std::string& path);
bool RemoveDirectory(const std::string& path);
bool CreateStagedDirectory(const std::string& path);
bool PublishStagedDirectory(std::string* hiddenPath = nullptr);
bool StagedDirectoryInUse();
std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top);
bool StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath);
bool AbandonStagedDirectory(std::string* hiddenPath);
std::vector<std::string> StaleStagedDirectories(const std::string& top);
bool RemoveStaleStagedDirectory(const std::string& path);
std::string PathOnDisk(const std::string& path);
bool DirectoryExists(const std::string& path);
bool PathExists(const std::string& path);
std::string CanonicalPath(const std::string& path);
std::string FollowTopLink(const std::string& path);
std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists);
bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out);
bool SetCurrentDirectory(const std::string& path);
std::string GetFullPathName(const std::string& name);

File OpenForRead(const std::string& path, FindData* entry = nullptr);
bool StatOpenFile(const File& file, FindData& out);
void LoadDosAttributes(const File& file, FindData& entry);
bool SetDosAttributesOfNewFile(File& file, uint32_t attributes);
File OpenForAppend(const std::string& path, bool refuseLinks = false);
File CreateTempBeside(const std::string& targetPath, std::string& tempPath);
bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode);
long CopyFileRange(File& from, File& to, size_t size);
bool ReplaceFile(const std::string& from, const std::string& to);
ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to, const FileIdentity& expected);
File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode = 0600);
bool UnnamedFilesTried();
File CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath, uint32_t mode);
std::string TempPathFor(const std::string& targetPath);
bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath);
bool IsTempName(const std::string& name);

void NoteDataChange(const std::string& path);
void DataBarrier();
bool DataPending();
size_t PendingFileSystemCount();
bool FlushFile(File& file);

bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush);
bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity = nullptr);
PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches,
                             bool flush, const std::string& append = std::string());

}  // namespace platform::linuxfs
