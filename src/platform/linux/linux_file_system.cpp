// The Linux door: each operation of linux_fs.h behind the FileSystem
// interface, with errno turned into the door's error where a call fails.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/linux/linux_fs.h"

namespace platform {

namespace linuxfs {

namespace {

// Puts the linuxfs functions behind the FileSystem interface and gives callers a portable last
// error in place of errno. A call goes through LinuxFileSystem to the linuxfs function of the same
// name; where the result means failure, Noted turns errno into an Error through kCodes and stores
// it with SetLastError. Success leaves the stored error alone, so it means something only straight
// after a failed call. Reads and writes on an open file take the same path through LinuxOpenFile,
// which owns the descriptor that MakeFile wraps and FdOf finds again.
struct CodeOfErrno {
  int error;
  ErrorCode code;
};

// The first errno of a code is the one ErrorFor gives it.
constexpr CodeOfErrno kCodes[] = {
    {ENOENT, ErrorCode::NotFound},
    {ENOTDIR, ErrorCode::NotADirectory},
    {EISDIR, ErrorCode::IsADirectory},
    {EEXIST, ErrorCode::Exists},
    {EACCES, ErrorCode::AccessDenied},
    {EPERM, ErrorCode::NotPermitted},
    {ENOTEMPTY, ErrorCode::NotEmpty},
    {ELOOP, ErrorCode::IsALink},
    {EMLINK, ErrorCode::TooManyLinks},
    {ESTALE, ErrorCode::Moved},
    {ENOSPC, ErrorCode::NoSpace},
    {ENOMEM, ErrorCode::OutOfMemory},
    {EDQUOT, ErrorCode::QuotaExceeded},
    {EROFS, ErrorCode::ReadOnly},
    {EBUSY, ErrorCode::Busy},
    {ENAMETOOLONG, ErrorCode::NameTooLong},
    {EXDEV, ErrorCode::CrossDevice},
    {EOPNOTSUPP, ErrorCode::Unsupported},
    {ENOSYS, ErrorCode::Unsupported},
    {EINVAL, ErrorCode::Invalid},
    {EBADF, ErrorCode::BadFile},
    {EAGAIN, ErrorCode::WouldBlock},
    {EINTR, ErrorCode::Interrupted},
    {EIO, ErrorCode::Io},
};

// A failed call's errno as the door's last error; passes `result` through.
template <typename T>
T Noted(T result, bool failed) {
  // errno must still be the failed call's here, so nothing that could change it may come between
  // that call and this line.
  if (failed) SetLastError(ErrorFromErrno(errno));
  return result;
}

// A plain bool is its own failure flag; the two-argument call picks the template, not this
// overload again.
bool Noted(bool ok) { return Noted(ok, !ok); }

File Noted(File file) {
  // Asked before the move: in a single call the order of evaluating arguments is unspecified, and
  // the file could be emptied before it is asked.
  const bool failed = !file.IsOpen();
  return Noted(std::move(file), failed);
}

// Has no fields: trusted roots, the staged directory and pending flushes live in linuxfs's own
// statics, so they are shared by the whole process. The linuxfs:: prefix in the bodies is needed,
// since a bare name would find the member itself and recurse or fail to match.
class LinuxFileSystem final : public FileSystem {
 public:
  void SetTrustedRoots(const std::string& left, const std::string& right) override {
    linuxfs::SetTrustedRoots(left, right);
  }
  void ClearTrustedRoots() override { linuxfs::ClearTrustedRoots(); }
  bool DirectoryStillInPlace(const std::string& dir) override { return Noted(linuxfs::DirectoryStillInPlace(dir)); }
  uint64_t MovedDirectoriesFound() override { return linuxfs::MovedDirectoriesFound(); }
  bool InsideTrustedRoot(const std::string& path) override { return linuxfs::InsideTrustedRoot(path); }

  Listing ListDirectory(const std::string& dir, bool dosAttributes) override {
    Listing listing = linuxfs::ListDirectory(dir, dosAttributes);
    // The listing carries its own error, taken before its handles were closed; errno may have
    // changed since.
    if (!listing.ok) SetLastError(listing.error);
    return listing;
  }
  void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) override {
    linuxfs::ListAhead(dirs, dosAttributes);
  }
  void LoadDosAttributes(const std::string& path, FindData& entry) override {
    linuxfs::LoadDosAttributes(path, entry);
  }
  bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity) override {
    return Noted(linuxfs::GetEntry(path, out, identity));
  }
  uint32_t GetFileAttributes(const std::string& path) override {
    const uint32_t attributes = linuxfs::GetFileAttributes(path);
    // Zero is no sign of failure and does not occur: an entry with no bits set reads as
    // FILE_ATTRIBUTE_NORMAL.
    return Noted(attributes, attributes == INVALID_FILE_ATTRIBUTES);
  }
  bool SetFileAttributes(const std::string& path, uint32_t attributes) override {
    return Noted(linuxfs::SetFileAttributes(path, attributes));
  }

  bool DeleteFile(const std::string& path) override { return Noted(linuxfs::DeleteFile(path)); }
  bool MoveFile(const std::string& from, const std::string& to) override { return Noted(linuxfs::MoveFile(from, to)); }
  bool CreateDirectory(const std::string& path) override { return Noted(linuxfs::CreateDirectory(path)); }
  bool RemoveDirectory(const std::string& path) override { return Noted(linuxfs::RemoveDirectory(path)); }
  bool CreateStagedDirectory(const std::string& path) override {
    return Noted(linuxfs::CreateStagedDirectory(path));
  }
  // The staging is forgotten before the rename is tried, so after a failure a second call finds
  // nothing staged and ends in NotFound. `hiddenPath` is filled in on such a failure too, and
  // tells the caller where the directory still is.
  bool PublishStagedDirectory(std::string* hiddenPath) override {
    return Noted(linuxfs::PublishStagedDirectory(hiddenPath));
  }
  bool StagedDirectoryInUse() override { return linuxfs::StagedDirectoryInUse(); }
  std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) override {
    std::vector<PathError> failures = linuxfs::RemoveStaleStagedDirectories(top);
    // Each failure is in the returned list with its path; the last error can hold just one, the
    // latest.
    if (!failures.empty()) SetLastError(failures.back().error);
    return failures;
  }
  std::string PathOnDisk(const std::string& path) override { return linuxfs::PathOnDisk(path); }
  bool DirectoryExists(const std::string& path) override { return Noted(linuxfs::DirectoryExists(path)); }
  // False does not prove absence: the last error tells a missing entry (NotFound) from one that
  // could not be reached, such as AccessDenied. A link counts as existing even if it leads
  // nowhere.
  bool PathExists(const std::string& path) override { return Noted(linuxfs::PathExists(path)); }
  std::string CanonicalPath(const std::string& path) override { return linuxfs::CanonicalPath(path); }
  std::string FollowTopLink(const std::string& path) override { return linuxfs::FollowTopLink(path); }
  std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists) override {
    return linuxfs::DirectoryAncestry(path, exists);
  }
  bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out) override {
    return Noted(linuxfs::PlaceOnFileSystem(canonicalPath, out));
  }
  bool SetCurrentDirectory(const std::string& path) override { return Noted(linuxfs::SetCurrentDirectory(path)); }
  std::string GetFullPathName(const std::string& name) override {
    std::string full = linuxfs::GetFullPathName(name);
    // An empty name properly gives an empty path; an empty result for any other name means the
    // current directory could not be read.
    const bool failed = full.empty() && !name.empty();
    return Noted(std::move(full), failed);
  }

  File OpenForRead(const std::string& path, FindData* entry) override {
    return Noted(linuxfs::OpenForRead(path, entry));
  }
  bool StatOpenFile(const File& file, FindData& out) override { return Noted(linuxfs::StatOpenFile(file, out)); }
  void LoadDosAttributes(const File& file, FindData& entry) override { linuxfs::LoadDosAttributes(file, entry); }
  bool SetDosAttributesOfNewFile(File& file, uint32_t attributes) override {
    return Noted(linuxfs::SetDosAttributesOfNewFile(file, attributes));
  }
  // A symbolic link refused here gives IsALink, and with `refuseLinks` a file with a second hard
  // link gives TooManyLinks. Below a trusted root symbolic links are refused whatever the flag
  // says.
  File OpenForAppend(const std::string& path, bool refuseLinks) override {
    return Noted(linuxfs::OpenForAppend(path, refuseLinks));
  }
  File CreateTempBeside(const std::string& targetPath, std::string& tempPath) override {
    return Noted(linuxfs::CreateTempBeside(targetPath, tempPath));
  }
  bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) override {
    return Noted(linuxfs::SetTimesAndMode(file, source, mode));
  }
  long CopyFileRange(File& from, File& to, size_t size) override {
    const long n = linuxfs::CopyFileRange(from, to, size);
    return Noted(n, n < 0);
  }
  bool ReplaceFile(const std::string& from, const std::string& to) override {
    return Noted(linuxfs::ReplaceFile(from, to));
  }
  ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                       const FileIdentity& expected) override {
    const ReplaceResult result = linuxfs::ReplaceFileIfUnchanged(from, to, expected);
    // Changed is an answer, not a failure: the target was no longer the expected file and was left
    // alone, and the last error is not touched.
    return Noted(result, result == ReplaceResult::Failed);
  }
  File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) override {
    return Noted(linuxfs::CreateNewFileFor(targetPath, tempPath, mode));
  }
  // The file itself records how it was made: one in a staged directory has its name already, an
  // unnamed one is linked into place, and any other is moved from `tempPath`. Neither the link nor
  // the move replaces an existing target; they fail with Exists.
  bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) override {
    return Noted(linuxfs::PublishNewFile(file, tempPath, targetPath));
  }
  bool IsTempName(const std::string& name) override { return linuxfs::IsTempName(name); }

  void NoteDataChange(const std::string& path) override { linuxfs::NoteDataChange(path); }
  void DataBarrier() override { linuxfs::DataBarrier(); }
  bool DataPending() override { return linuxfs::DataPending(); }
  size_t PendingFileSystemCount() override { return linuxfs::PendingFileSystemCount(); }
  bool FlushFile(File& file) override { return Noted(linuxfs::FlushFile(file)); }

  bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) override {
    return Noted(linuxfs::WriteFileAtomically(path, data, flush));
  }
  bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) override {
    return Noted(linuxfs::ReadWholeFile(path, data, identity));
  }
  // `expected` is updated after a successful patch, so the next one can follow without reading the
  // file again; if the new state could not be confirmed, its `known` is cleared. NotApplicable
  // means that nothing was written and sets no last error.
  PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches,
                               bool flush, const std::string& append) override {
    const PatchResult result = linuxfs::OverwriteInPlace(path, expected, patches, flush, append);
    return Noted(result, result == PatchResult::Failed);
  }

  std::unique_ptr<char[]> AllocateCopyBuffer(size_t size) override {
    // The bytes are left uninitialised. Failure comes back as null rather than an exception, and
    // the error is built from its code, without relying on errno.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) SetLastError(ErrorFor(ErrorCode::OutOfMemory));
    return buffer;
  }

  bool StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) override {
    return linuxfs::StagedDirectoryPaths(finalPath, hiddenPath);
  }
  bool AbandonStagedDirectory(std::string* hiddenPath) override {
    return Noted(linuxfs::AbandonStagedDirectory(hiddenPath));
  }
  std::vector<std::string> StaleStagedDirectories(const std::string& top) override {
    return linuxfs::StaleStagedDirectories(top);
  }
  bool RemoveStaleStagedDirectory(const std::string& path) override {
    return Noted(linuxfs::RemoveStaleStagedDirectory(path));
  }
  bool UnnamedFilesTried() override { return linuxfs::UnnamedFilesTried(); }
  File CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath, uint32_t mode) override {
    return Noted(linuxfs::CreateUnnamedOrStagedFile(targetPath, tempPath, mode));
  }
  std::string TempPathFor(const std::string& targetPath) override { return linuxfs::TempPathFor(targetPath); }
};

}  // namespace

Error ErrorFromErrno(int error) {
  if (error == 0) return Error{};
  // An errno outside the table becomes Other but keeps its system text.
  ErrorCode code = ErrorCode::Other;
  for (const CodeOfErrno& c : kCodes) {
    if (c.error == error) {
      code = c.code;
      break;
    }
  }
  return Error{code, std::strerror(error)};
}

FileSystem& Instance() {
  // Built on the first call, which C++ makes safe even when threads race for it.
  static LinuxFileSystem fileSystem;
  return fileSystem;
}

LinuxOpenFile::~LinuxOpenFile() {
  // Only for a file not closed before, since CloseRaw sets fd_ to -1. An error from this close is
  // lost; a writer that must know of it calls Close first.
  if (fd_ >= 0) close(fd_);
}

// A count below `size` means the end of the file, or that `expected` bytes were reached. An error
// part way gives -1, even if some bytes had arrived.
long LinuxOpenFile::Read(const File&, void* buffer, size_t size, size_t expected) {
  const long n = ReadRaw(buffer, size, expected);
  return Noted(n, n < 0);
}

long LinuxOpenFile::Write(const File& file, const void* data, size_t size) {
  const long n = WriteRaw(file, data, size);
  return Noted(n, n < 0);
}

bool LinuxOpenFile::Close() { return Noted(CloseRaw()); }

File MakeFile(int fd, std::string path) {
  // The path is kept even without a descriptor, so a failed open can still be named.
  if (fd < 0) return File(nullptr, std::move(path));
  return File(std::make_unique<LinuxOpenFile>(fd), std::move(path));
}

// Looks through wrappers, outermost first, for the object that holds the descriptor, which stays
// owned by the file. The -1 for none makes a system call given it fail with EBADF.
int FdOf(const File& file) {
  const OpenFile* open = file.open();
  while (open != nullptr) {
    if (const auto* own = dynamic_cast<const LinuxOpenFile*>(open)) return own->fd();
    open = open->Wrapped();
  }
  return -1;
}

}  // namespace linuxfs

Error ErrorFor(ErrorCode code) {
  if (code == ErrorCode::None) return Error{};
  // The first row wins: Unsupported stands beside EOPNOTSUPP and ENOSYS and so takes the text of
  // EOPNOTSUPP. A code without a row, such as Other, falls through to the fixed text.
  for (const linuxfs::CodeOfErrno& c : linuxfs::kCodes)
    if (c.code == code) return linuxfs::ErrorFromErrno(c.error);
  return Error{code, "Unknown error"};
}

}  // namespace platform
