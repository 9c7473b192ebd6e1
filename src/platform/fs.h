// The file-system door of Mirrovel. The engine, the state files, the file
// operations and the logs reach the disk only through these functions, so a
// test can make any of them fail (see faults.h) and nothing above this layer
// includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Attribute bits as the engine knows them.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// File times are 100-ns units since 1601-01-01 UTC.
using FileTime = uint64_t;
constexpr FileTime kFileTimeUnixEpoch = 116444736000000000ULL;

// One listing step. Field names follow the find record the engine was
// designed around; `mode` carries the Linux permission bits so that a copy
// can give its target the source's bits.
struct FindData {
  uint32_t dwFileAttributes = 0;
  FileTime ftCreationTime = 0;
  FileTime ftLastAccessTime = 0;
  FileTime ftLastWriteTime = 0;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  uint32_t dwReserved0 = 0;
  uint32_t dwReserved1 = 0;
  std::string cFileName;
  uint32_t mode = 0;  // st_mode & 07777; 0 for an entry built from a state line

  uint64_t Size() const { return (uint64_t(nFileSizeHigh) << 32) | nFileSizeLow; }
  bool IsDirectory() const { return (dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// A listing that failed (permission refused, I/O error, vanished directory)
// is told apart from an empty one: `ok` is false and `error` holds errno.
struct Listing {
  bool ok = false;
  int error = 0;
  std::vector<FindData> entries;
};

// Lists the regular files and directories of `dir`, in no particular order.
// ".", "..", symbolic links, FIFOs, sockets and devices are never listed.
Listing ListDirectory(const std::string& dir);

// The current record of one regular file or directory; false when the path
// is missing or names anything else (a link is not followed).
bool GetEntry(const std::string& path, FindData& out);

// Attribute bits, or INVALID_FILE_ATTRIBUTES when the path does not exist or
// is not a regular file or directory.
uint32_t GetFileAttributes(const std::string& path);
// ReadOnly maps to the owner's write permission; Hidden, System and Archive
// live in the user.DOSATTRIB extended attribute. NORMAL clears them all.
bool SetFileAttributes(const std::string& path, uint32_t attributes);

bool DeleteFile(const std::string& path);
// Fails when `to` exists, like the rename the engine was designed around.
bool MoveFile(const std::string& from, const std::string& to);
bool CreateDirectory(const std::string& path);
bool RemoveDirectory(const std::string& path);
bool DirectoryExists(const std::string& path);
// Succeeds only for a directory; it then becomes the current directory.
bool SetCurrentDirectory(const std::string& path);
// Absolute form of `name` against the current directory, with "." and ".."
// components and doubled separators removed; a trailing "/" is kept.
std::string GetFullPathName(const std::string& name);

// RAII file handle for the copy and the logs.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Close();
  // Returns the bytes read (0 at the end), or -1 on failure.
  long Read(void* buffer, size_t size);
  // Returns the bytes written, or -1 on failure.
  long Write(const void* data, size_t size);

 private:
  int fd_ = -1;
};

// Opens an existing regular file for reading; never follows a link.
File OpenForRead(const std::string& path);
// Opens (creating when missing) a file for appending.
File OpenForAppend(const std::string& path);

// Creates a new, empty temporary file beside `targetPath` (same directory, a
// name that begins with "." so no listing takes it in); stores its path.
File CreateTempBeside(const std::string& targetPath, std::string& tempPath);
// Gives an open file the times of `source` and the permission bits `mode`.
bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode);
// Renames `from` over `to`, replacing it.
bool ReplaceFile(const std::string& from, const std::string& to);
// True for the names ReplaceFile's temporary files carry, so that a run can
// clean up what an earlier, killed run left.
bool IsTempName(const std::string& name);

// Durability. Every change to user data (copies, deletions, renames,
// directories made or removed) marks the file system as holding unflushed
// data; DataBarrier flushes it to disk once, and does nothing when nothing is
// pending. A state file that records changes is written only after one.
void NoteDataChange(const std::string& path);
void DataBarrier();
bool DataPending();
// Flushes one open file to disk.
bool FlushFile(File& file);

// Writes `data` to `path` as a whole new file beside it, renamed over the old
// one, so a crash leaves the old or the new file and never a torn one.
bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush);
// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& data);

// Time conversions on file times, never through the local time zone.
struct SystemTime {
  int year = 0, month = 0, dayOfWeek = 0, day = 0;
  int hour = 0, minute = 0, second = 0, milliseconds = 0;
};
bool FileTimeToSystemTime(FileTime ft, SystemTime& out);
bool SystemTimeToFileTime(const SystemTime& st, FileTime& out);
// False for times outside 1980..2107, which have no DOS date.
bool FileTimeToDosDateTime(FileTime ft, uint16_t& dosDate, uint16_t& dosTime);
FileTime UnixToFileTime(int64_t seconds, int64_t nanoseconds);
int64_t FileTimeToUnixSeconds(FileTime ft);

}  // namespace platform
