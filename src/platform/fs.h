// The file-system door of Mirrovel. The engine, the state files, the file
// operations and the logs reach the disk only through these functions, so a
// test can make any of them fail (see faults.h) and nothing above this layer
// includes an operating-system header. Each function forwards to the current
// FileSystem (below), the Linux one unless a test or a wrapper installed
// another; a call that fails records why as platform::LastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file_time.h"

namespace platform {

// Attribute bits as the engine knows them.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// One listing step. Field names follow the find record the engine was
// designed around; `mode` is the door's own record of the entry's access
// rights (on Linux its permission bits), which the engine never reads but
// only hands from a source to its copy, so that the copy gets the same.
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
  uint32_t mode = 0;  // opaque to the engine; 0 for an entry built from a state line
  // False when a listing left out the Hidden, System and Archive bits (they
  // cost a system call per entry); LoadDosAttributes reads them when needed.
  bool dosLoaded = true;

  uint64_t Size() const { return (uint64_t(nFileSizeHigh) << 32) | nFileSizeLow; }
  bool IsDirectory() const { return (dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// A listing that failed (permission refused, I/O error, vanished directory,
// an entry that could not be examined) is told apart from an empty one: `ok`
// is false, `error` holds why and `entries` is empty, so no caller can take
// a partial listing for the whole directory.
struct Listing {
  bool ok = false;
  Error error;
  std::vector<FindData> entries;
};

// The two top directories of the pair being synchronised. While they are
// set, every operation on a path strictly below one of them reaches its
// target through open directory handles: the top directory is opened (its
// own path is trusted, links in it are the user's configuration), then each
// component below it without following a link, and the operation is done
// relative to the last one (unlinkat, renameat2, mkdirat, openat with
// O_NOFOLLOW, ...). A directory that is replaced by a symbolic link while the
// run works is therefore never followed: the operation fails as if its
// target were missing, and no deletion can reach outside the two trees.
// The most recently resolved directories stay open, so a walk that works one
// directory at a time pays about one resolution per directory. Paths outside
// the trees (MIRROVEL.INI, the global log) keep plain path operations.
// SetTrustedRoots replaces any earlier pair; ClearTrustedRoots closes every
// handle. Renames and removals done through this layer forget the handles
// they make stale.
void SetTrustedRoots(const std::string& left, const std::string& right);
void ClearTrustedRoots();
// A directory renamed away while the run works in it keeps its handle, and
// everything done below its old path would still land in it, outside the
// trees. DirectoryStillInPlace tells whether the directory the layer
// reaches for `dir` (a root or a directory below one) is the one found
// under that path now, resolved afresh from the root's path without a
// link; true for a path outside the roots. Deletions (DeleteFile,
// RemoveDirectory) make the same check of their directory every time and
// fail with Moved. On every such finding the layer forgets all its open
// handles, so that nothing more reaches the moved directory through them;
// false then with the error Moved, or the resolution's error when not even the
// kept handles reach the path. MovedDirectoriesFound counts the findings,
// so that a caller learns of one made inside an operation.
bool DirectoryStillInPlace(const std::string& dir);
uint64_t MovedDirectoriesFound();

// Lists the regular files and directories of `dir`, in no particular order.
// ".", "..", symbolic links, FIFOs, sockets and devices are never listed;
// names beginning with "." are (the caller decides about them). A symbolic
// link in place of `dir` itself fails the listing. An entry that vanishes
// while the directory is read is left out.
Listing ListDirectory(const std::string& dir, bool dosAttributes = true);
// A hint, with no result: `dirs` will be listed soon, in this order, with
// `dosAttributes` as ListDirectory will be asked. A door may read their
// listings ahead, in parallel, while the caller works. ListDirectory still
// tells what the directory holds when it is called: a listing read ahead is
// taken only for the very directory it was read from (device and inode),
// unchanged since (its change time), and read again otherwise. The last
// error stays as it was.
void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes);
// Completes an entry listed without its Hidden, System and Archive bits.
void LoadDosAttributes(const std::string& path, FindData& entry);
// Completes an entry with the Hidden, System and Archive bits of
// `attributes` (known from elsewhere); the other bits are ignored.
void AddDosAttributes(FindData& entry, uint32_t attributes);

struct FileIdentity;

// The current record of one regular file or directory; false when the path
// is missing or names anything else (a link is not followed). With
// `identity`, also which file it is, as ReplaceFileIfUnchanged takes it.
bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity = nullptr);

// Attribute bits, or INVALID_FILE_ATTRIBUTES when the path does not exist or
// is not a regular file or directory.
uint32_t GetFileAttributes(const std::string& path);
// ReadOnly maps to the owner's write permission; Hidden, System and Archive
// live in the user.DOSATTRIB extended attribute as hex text ("0x22"). NORMAL
// clears them all.
//  - Set: ReadOnly takes every write bit away; clearing it gives the owner's
//    write bit back and leaves group and other as they are. Hidden, System
//    and Archive are written to the attribute (removed when none is set).
//  - Read: only the H/S/A bits of the attribute count (ReadOnly comes from
//    the mode); a value that is not hex text reads as none. On a file system
//    without user attributes H/S/A read as clear and setting them is a quiet
//    no-op. NORMAL is reported when no other bit is set.
// A symbolic link is refused, never followed. False on failure.
bool SetFileAttributes(const std::string& path, uint32_t attributes);

// All operations below that change a directory's content note that change
// for DataBarrier themselves (NoteDataChange). Each returns false on
// failure.

// Removes one regular file; fails on a directory or anything else. The
// file's own ReadOnly bit does not stop it (the caller checks that).
bool DeleteFile(const std::string& path);
// Renames a file or directory; fails (Exists) when `to` exists, like the
// rename the engine was designed around.
bool MoveFile(const std::string& from, const std::string& to);
// One level, mode 0777 less the umask.
bool CreateDirectory(const std::string& path);
// An empty directory only.
bool RemoveDirectory(const std::string& path);
// Makes a new directory for `path` under a hidden temporary name beside it;
// until PublishStagedDirectory, every operation on `path` or below it goes
// there. A tree filled this way appears whole under its name, or not at all,
// and its new files need no hidden stage of their own. False (nothing made)
// when a directory is staged already: then make it the plain way.
bool CreateStagedDirectory(const std::string& path);
// Gives the staged directory its name, never replacing anything there. On
// failure it stays under its hidden name, `hiddenPath` when given,
// which nothing else reaches any more.
bool PublishStagedDirectory(std::string* hiddenPath = nullptr);
bool StagedDirectoryInUse();
// Removes what copies into a new directory `top` that never finished (a
// killed run) left beside it: the directories named as CreateStagedDirectory
// names one for `top`, each with all it holds, never following a link.
// Nothing else beside `top` is touched. Returns the ones that could not be
// removed, with why.
struct PathError {
  std::string path;
  Error error;
};
std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top);
// Where `path` is on disk now: below a staged directory's hidden name when
// it lies in one, else `path` itself.
std::string PathOnDisk(const std::string& path);
// True when `path` lies below one of the trusted roots.
bool InsideTrustedRoot(const std::string& path);
// A real directory: a link to one does not count.
bool DirectoryExists(const std::string& path);
// True when anything at all stands at `path` (a link or special file too);
// false otherwise (NotFound or NotADirectory when surely nothing does).
bool PathExists(const std::string& path);
// The full path with every symbolic link of its existing part resolved.
std::string CanonicalPath(const std::string& path);
// For a path whose last component is a symbolic link to a directory, the
// resolved path of that directory; any other path as it is.
std::string FollowTopLink(const std::string& path);
// Which directory a directory is, as the kernel knows it.
struct DirectoryIdentity {
  uint64_t dev = 0, ino = 0;
  bool operator==(const DirectoryIdentity& o) const { return dev == o.dev && ino == o.ino; }
};
// `path` (its full path, as GetFullPathName makes it, a link followed) and
// every directory above it up to "/", each reached through "..": a
// directory shown again by a bind mount leads to the parent of the mount
// point, so the chain holds the directories themselves whatever names lead
// to them. A path that does not exist starts the chain at its deepest
// existing ancestor, and `exists` is false.
std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists);
// Where a path lies on its file system: the file system (its device, as
// "major:minor") and the path from that file system's own root, as the
// kernel's table of mounts tells it. A directory that a bind mount shows
// elsewhere has one place, whichever name leads to it. `canonicalPath` is
// absolute, its links resolved, without a trailing "/". False when the
// table cannot be read.
struct FileSystemPlace {
  std::string device;
  std::string path;
};
bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out);
// Succeeds only for a directory (a link to one is followed); it then becomes
// the current directory.
bool SetCurrentDirectory(const std::string& path);
// Absolute form of `name` against the current directory, with "." and ".."
// components and doubled separators removed lexically (links are not
// resolved); a trailing "/" is kept. No length limit. Empty when `name` is
// empty or the current directory cannot be read.
std::string GetFullPathName(const std::string& name);

class File;

// One open file as the FileSystem that opened it holds it. The File that
// owns it passes itself in, for its name and flags.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // As File::Read and File::Write.
  virtual long Read(const File& file, void* buffer, size_t size, size_t expected) = 0;
  virtual long Write(const File& file, const void* data, size_t size) = 0;
  virtual bool Close() = 0;
  // The open file this one hands on to, for a wrapper's; null for the
  // door's own. A door finds its own open file inside a wrapper's this way.
  virtual const OpenFile* Wrapped() const { return nullptr; }
};

// RAII file handle for the copy and the logs.
class File {
 public:
  File() = default;
  // `path` is kept only so that fault rules can name the file.
  File(std::unique_ptr<OpenFile> open, std::string path) : open_(std::move(open)), path_(std::move(path)) {}
  File(File&& other) noexcept
      : open_(std::move(other.open_)),
        path_(std::move(other.path_)),
        unnamed_(other.unnamed_),
        inStaged_(other.inStaged_),
        madeMode_(other.madeMode_) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  bool IsOpen() const { return open_ != nullptr; }
  // The open file of the FileSystem that opened it (null when closed).
  OpenFile* open() const { return open_.get(); }
  // For a wrapper: takes the open file out (the File keeps its name and
  // flags), to put one that wraps it in its place.
  std::unique_ptr<OpenFile> TakeOpen() { return std::move(open_); }
  void PutOpen(std::unique_ptr<OpenFile> open) { open_ = std::move(open); }
  const std::string& path() const { return path_; }
  // A new file that has no name yet (see CreateNewFileFor); `path` is then
  // the temporary name it stands for, never made on disk.
  bool unnamed() const { return unnamed_; }
  void SetUnnamed(bool unnamed) { unnamed_ = unnamed; }
  // A new file made under its own name inside a staged directory, until
  // PublishNewFile; `path` is then a temporary name, as for an unnamed one.
  bool inStagedDirectory() const { return inStaged_; }
  void SetInStagedDirectory(bool inStaged) { inStaged_ = inStaged; }
  // The access rights the file was made with, when known (else -1).
  int madeMode() const { return madeMode_; }
  void SetMadeMode(int mode) { madeMode_ = mode; }
  bool Close();
  // Returns the bytes read (0 at the end), or -1 on failure. Short only at
  // the end of the file. A read that comes back short with exactly
  // `expected` bytes in the buffer is taken as the end, which spares the
  // read that would return nothing; the caller checks the size afterwards.
  long Read(void* buffer, size_t size, size_t expected = SIZE_MAX);
  // Writes everything or fails: returns `size`, or -1 on failure.
  long Write(const void* data, size_t size);

 private:
  std::unique_ptr<OpenFile> open_;
  std::string path_;
  bool unnamed_ = false;
  bool inStaged_ = false;
  int madeMode_ = -1;
};

// Opens an existing regular file for reading; never follows a link, and a
// FIFO or device fails at once instead of blocking. With `entry`, the open
// file is described there as GetEntry would describe it, but without its
// Hidden, System and Archive bits (dosLoaded false; see LoadDosAttributes).
File OpenForRead(const std::string& path, FindData* entry = nullptr);
// The open file as it is now: size, times, mode and ReadOnly, without its
// Hidden, System and Archive bits. False when it cannot be examined.
bool StatOpenFile(const File& file, FindData& out);
// Completes an entry of an open file with its Hidden, System and Archive
// bits.
void LoadDosAttributes(const File& file, FindData& entry);
// Gives a file this program has just created and still holds open (a
// copy's temporary file, which has no attributes yet) the Hidden, System
// and Archive bits of `attributes`; the other bits are ignored.
bool SetDosAttributesOfNewFile(File& file, uint32_t attributes);
// Opens (creating when missing, mode 0666 less the umask) a regular file for
// appending. With `refuseLinks` (a file of Mirrovel's own, the activity log),
// also outside the trees, a symbolic link in its place is refused (IsALink)
// and nothing is made where it leads, and so is a file with a second name
// (TooManyLinks), which may be anybody's.
File OpenForAppend(const std::string& path, bool refuseLinks = false);

// Creates a new, empty temporary file beside `targetPath` (same directory,
// ".<name>.mvtmp-<random>", a name that begins with "." so no snapshot takes
// it in), write-only, mode 0600; stores its path. A closed File on failure.
File CreateTempBeside(const std::string& targetPath, std::string& tempPath);
// Gives an open file the last-access and last-write times of `source` and
// the permission bits `mode` (& 07777). The creation time cannot be set here.
bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode);
// Copies up to `size` bytes from where `from` stands to where `to` stands,
// advancing both as File::Read and File::Write of those bytes would, but in
// the kernel, without the bytes passing through the program: btrfs and XFS
// share the extents (a reflink), NFS 4.2 and SMB copy on the server. Large
// calls let them do so; small ones defeat them. Returns the bytes copied
// (short only at the end of `from`, or when the kernel stops early; 0 at
// the end), or -1 when nothing more was copied: then Unsupported,
// CrossDevice or Invalid say that these two files cannot be copied this
// way (another file system, an old kernel), and any other error is a
// failure of the copy itself. Either way the caller can go on with
// File::Read and File::Write from where this left both files.
long CopyFileRange(File& from, File& to, size_t size);
// Renames `from` over `to`, replacing it.
bool ReplaceFile(const std::string& from, const std::string& to);
// ReplaceFile for a copy over the file `expected` describes (from GetEntry
// when the copy began): Changed, with nothing renamed, unless `to` is still
// exactly that file (device, inode, size, modification and change times to
// the nanosecond). The look is the last step before the rename, through
// the same directory handle. Failed for anything else.
enum class ReplaceResult { Done, Changed, Failed };
ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to, const FileIdentity& expected);
// A new file for a copy to `targetPath`, where nothing stands: where the
// file system can, a file without a name in the target's directory, which a
// crash leaves nowhere (`tempPath` is then empty); else a temporary file as
// CreateTempBeside makes it. A file without a name is made with the
// permission bits `mode` when they let the owner write (its attributes are
// set after the bytes), which spares SetTimesAndMode a change of mode.
// Inside a staged directory the file takes the target's name at once (and
// `tempPath` is the target: what to remove should the copy fail).
File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode = 0600);
// Gives the file from CreateNewFileFor the name `targetPath`, never
// replacing anything that stands there now (Exists). The file stays open.
bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath);
// True for the names ReplaceFile's temporary files carry, so that a run can
// clean up what an earlier, killed run left.
bool IsTempName(const std::string& name);

// The buffer a copy moves its bytes through, `size` bytes; null when memory
// is short (the caller asks the user to retry).
std::unique_ptr<char[]> AllocateCopyBuffer(size_t size);

// Durability. Every change to user data (copies, deletions, renames,
// directories made or removed) marks the file system as holding unflushed
// data; DataBarrier flushes it to disk once, and does nothing when nothing is
// pending. A state file that records changes is written only after one.
// NoteDataChange takes the path changed (it need not exist any more); the
// file system is the one holding its nearest existing parent directory.
void NoteDataChange(const std::string& path);
void DataBarrier();
bool DataPending();
// How many distinct file systems are pending (each gets one flush).
size_t PendingFileSystemCount();
// Flushes one open file to disk.
bool FlushFile(File& file);

// Writes `data` to `path` as a whole new file beside it, renamed over the old
// one, so a crash leaves the old or the new file and never a torn one; with
// `flush` the new file's data is on disk before the rename. The new file
// keeps the old one's permission bits. On failure the old file is untouched
// and no temporary file is left. Not noted as a data change: it writes the
// program's own records, not user data.
bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush);
// Which file a read saw, so that a later write in place can make sure the
// file is still that one, unchanged.
struct FileIdentity {
  bool known = false;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
};
// Reads a whole regular file; false when it cannot be opened or read. With
// `identity`, also tells which file it was.
bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity = nullptr);

// Bytes to overwrite at an offset of an existing file.
struct Patch {
  uint64_t offset = 0;
  std::string bytes;
};
constexpr uint64_t kSectorSize = 512;
enum class PatchResult { Done, NotApplicable, Failed };
// Overwrites parts of the file `path` in place, without changing its size
// but for `append`, bytes added at its end first: a few bytes written
// instead of a whole new file made and renamed. Each patch must lie within
// one 512-byte sector, which a disk writes whole, so a crash leaves each
// patch old or new and never torn; the caller keeps each appended line
// within one sector for the same reason. NotApplicable, with nothing
// written, when a patch crosses a sector or the file is no longer the one
// `expected` describes (changed, replaced, grown); Failed when the
// writes failed, possibly after some patches were written (each is whole; a
// failed append is cut off again). With `flush` the bytes are on disk on
// return. On Done `expected` describes the file as it now is.
PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected,
                             const std::vector<Patch>& patches, bool flush,
                             const std::string& append = std::string());

// The door itself: one virtual per operation above, with the contracts given
// there. The Linux implementation is the one in use unless a test or a
// wrapper (fault injection, another file system) installs another.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual void SetTrustedRoots(const std::string& left, const std::string& right) = 0;
  virtual void ClearTrustedRoots() = 0;
  virtual bool DirectoryStillInPlace(const std::string& dir) = 0;
  virtual uint64_t MovedDirectoriesFound() = 0;
  virtual bool InsideTrustedRoot(const std::string& path) = 0;

  virtual Listing ListDirectory(const std::string& dir, bool dosAttributes) = 0;
  virtual void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) = 0;
  virtual void LoadDosAttributes(const std::string& path, FindData& entry) = 0;
  virtual bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity) = 0;
  virtual uint32_t GetFileAttributes(const std::string& path) = 0;
  virtual bool SetFileAttributes(const std::string& path, uint32_t attributes) = 0;

  virtual bool DeleteFile(const std::string& path) = 0;
  virtual bool MoveFile(const std::string& from, const std::string& to) = 0;
  virtual bool CreateDirectory(const std::string& path) = 0;
  virtual bool RemoveDirectory(const std::string& path) = 0;
  virtual bool CreateStagedDirectory(const std::string& path) = 0;
  virtual bool PublishStagedDirectory(std::string* hiddenPath) = 0;
  virtual bool StagedDirectoryInUse() = 0;
  virtual std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) = 0;
  virtual std::string PathOnDisk(const std::string& path) = 0;
  virtual bool DirectoryExists(const std::string& path) = 0;
  virtual bool PathExists(const std::string& path) = 0;
  virtual std::string CanonicalPath(const std::string& path) = 0;
  virtual std::string FollowTopLink(const std::string& path) = 0;
  virtual std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists) = 0;
  virtual bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out) = 0;
  virtual bool SetCurrentDirectory(const std::string& path) = 0;
  virtual std::string GetFullPathName(const std::string& name) = 0;

  virtual File OpenForRead(const std::string& path, FindData* entry) = 0;
  virtual bool StatOpenFile(const File& file, FindData& out) = 0;
  virtual void LoadDosAttributes(const File& file, FindData& entry) = 0;
  virtual bool SetDosAttributesOfNewFile(File& file, uint32_t attributes) = 0;
  virtual File OpenForAppend(const std::string& path, bool refuseLinks) = 0;
  virtual File CreateTempBeside(const std::string& targetPath, std::string& tempPath) = 0;
  virtual bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) = 0;
  virtual long CopyFileRange(File& from, File& to, size_t size) = 0;
  virtual bool ReplaceFile(const std::string& from, const std::string& to) = 0;
  virtual ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                               const FileIdentity& expected) = 0;
  virtual File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) = 0;
  virtual bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) = 0;
  virtual bool IsTempName(const std::string& name) = 0;

  virtual void NoteDataChange(const std::string& path) = 0;
  virtual void DataBarrier() = 0;
  virtual bool DataPending() = 0;
  virtual size_t PendingFileSystemCount() = 0;
  virtual bool FlushFile(File& file) = 0;

  virtual bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) = 0;
  virtual bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) = 0;
  virtual PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected,
                                       const std::vector<Patch>& patches, bool flush,
                                       const std::string& append) = 0;

  virtual std::unique_ptr<char[]> AllocateCopyBuffer(size_t size) = 0;

  // Finer steps of the operations above, for a wrapper that must act
  // between them (fault injection fails one stale directory of several, or
  // the rename of a staged directory; the power-cut journal counts the try
  // of a file without a name apart from the temporary file made after it,
  // and stands for a temporary file it cannot see). Not reached through
  // free functions.
  //  - The staged directory's own path and its hidden one; false when none
  //    is staged.
  virtual bool StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) = 0;
  //  - What PublishStagedDirectory does when its rename fails: the directory
  //    stays under its hidden name (stored in `hiddenPath` when given), and
  //    nothing reaches it any more. False (ENOENT) when none is staged.
  virtual bool AbandonStagedDirectory(std::string* hiddenPath) = 0;
  //  - RemoveStaleStagedDirectories is, for each of these paths in turn,
  //    RemoveStaleStagedDirectory.
  virtual std::vector<std::string> StaleStagedDirectories(const std::string& top) = 0;
  virtual bool RemoveStaleStagedDirectory(const std::string& path) = 0;
  //  - CreateNewFileFor is CreateTempBeside once files without a name are
  //    no longer tried (UnnamedFilesTried false: the file system was found
  //    to have none). Else it is CreateUnnamedOrStagedFile, which makes the
  //    file without a name (or, inside a staged directory, under its name);
  //    when that fails because the file system has none, UnnamedFilesTried
  //    is false from then on and CreateTempBeside follows.
  virtual bool UnnamedFilesTried() = 0;
  virtual File CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath, uint32_t mode) = 0;
  //  - A fresh temporary name beside `targetPath`, as CreateTempBeside and
  //    WriteFileAtomically give their files; nothing is made.
  virtual std::string TempPathFor(const std::string& targetPath) = 0;
};

// The door in use: the Linux file system unless another was set.
FileSystem& CurrentFileSystem();
// Installs `fs` (null: the Linux one again) and returns the one it replaces,
// so that a wrapper can forward to it.
FileSystem* SetFileSystem(FileSystem* fs);
// Installs a file system for as long as it lives.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs) : previous_(SetFileSystem(&fs)) {}
  ~ScopedFileSystem() { SetFileSystem(previous_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
  FileSystem& previous() const { return *previous_; }

 private:
  FileSystem* previous_;
};

}  // namespace platform
