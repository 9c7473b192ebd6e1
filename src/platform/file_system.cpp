// The door's free functions: each forwards to the file system in use.

#include "platform/fs.h"

#include "platform/linux/linux_fs.h"

namespace platform {

namespace {

// Holds the process-wide choice of file system and the last error of each thread. A call to a free
// function here looks up CurrentFileSystem() at that moment and passes its arguments and result
// through unchanged, so what the operation does is decided there. File works differently: once
// open, its Read, Write and Close go to the object it holds in open_, whatever SetFileSystem does
// later. Only Read and Write on a File with nothing open record an error here themselves.
FileSystem* current = nullptr;
thread_local Error lastError;

}  // namespace

// The reference shows this thread's live record, not a snapshot: a later SetLastError on the same
// thread changes what it reads. Copy the Error to keep it across further calls.
const Error& LastError() { return lastError; }
// Taken by value and then moved in, so passing LastError() itself works: the copy is made before
// the record is overwritten.
void SetLastError(Error error) { lastError = std::move(error); }

// Null stands for the Linux file system, so the default needs no setup call before first use.
FileSystem& CurrentFileSystem() { return current != nullptr ? *current : linuxfs::Instance(); }

// Null goes back to the default. The result is never null: with nothing set it points to the Linux
// instance, so handing it back later restores the same behaviour. The pointer is shared by all
// threads without a lock, so swap only while no other thread is calling in. The caller keeps
// ownership of fs, which must outlive its use here.
FileSystem* SetFileSystem(FileSystem* fs) {
  // Must be read before the assignment below, or the caller would get back the file system just
  // installed.
  FileSystem* previous = &CurrentFileSystem();
  current = fs;
  return previous;
}

File& File::operator=(File&& other) noexcept {
  unnamed_ = other.unnamed_;
  inStaged_ = other.inStaged_;
  madeMode_ = other.madeMode_;
  // Without this test a self-move would close the file it is meant to keep. The file held before
  // is closed first, and a failure of that Close is not returned; a caller who needs its result
  // closes explicitly before assigning.
  if (this != &other) {
    Close();
    open_ = std::move(other.open_);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Closing twice is harmless: with nothing open it returns true. The File is emptied even when the
// close fails, so a failed close cannot be retried through it.
bool File::Close() {
  if (!open_) return true;
  // The result has to be saved before reset() lets go of the object that gave it.
  const bool ok = open_->Close();
  open_.reset();
  path_.clear();
  return ok;
}

long File::Read(void* buffer, size_t size, size_t expected) {
  if (!open_) {
    // Records the error as a failed system call would, so callers can treat -1 the same way in
    // both cases and read LastError().
    SetLastError(ErrorFor(ErrorCode::BadFile));
    return -1;
  }
  return open_->Read(*this, buffer, size, expected);
}

long File::Write(const void* data, size_t size) {
  if (!open_) {
    SetLastError(ErrorFor(ErrorCode::BadFile));
    return -1;
  }
  return open_->Write(*this, data, size);
}

// Merges only the hidden, system and archive bits into the entry; others in attributes, such as
// read-only, are dropped. Bits are added and never cleared, so an entry already marked hidden
// stays hidden when attributes is 0.
void AddDosAttributes(FindData& entry, uint32_t attributes) {
  const uint32_t dos = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  // FILE_ATTRIBUTE_NORMAL means that no other attribute is set, so it must go once one is added:
  // NORMAL merged with HIDDEN gives HIDDEN alone. With nothing to add, NORMAL stays.
  if (dos != 0) entry.dwFileAttributes = (entry.dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) | dos;
  // Set even when no bit was found, so that "looked up, none there" differs from "not looked up
  // yet".
  entry.dosLoaded = true;
}

// Reaches only the file system in use now; a later SetFileSystem does not repeat the call for the
// new one.
void SetTrustedRoots(const std::string& left, const std::string& right) {
  CurrentFileSystem().SetTrustedRoots(left, right);
}
void ClearTrustedRoots() { CurrentFileSystem().ClearTrustedRoots(); }
bool DirectoryStillInPlace(const std::string& dir) { return CurrentFileSystem().DirectoryStillInPlace(dir); }
uint64_t MovedDirectoriesFound() { return CurrentFileSystem().MovedDirectoriesFound(); }
bool InsideTrustedRoot(const std::string& path) { return CurrentFileSystem().InsideTrustedRoot(path); }

Listing ListDirectory(const std::string& dir, bool dosAttributes) {
  return CurrentFileSystem().ListDirectory(dir, dosAttributes);
}
void ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) {
  CurrentFileSystem().ListAhead(dirs, dosAttributes);
}
void LoadDosAttributes(const std::string& path, FindData& entry) {
  CurrentFileSystem().LoadDosAttributes(path, entry);
}
bool GetEntry(const std::string& path, FindData& out, FileIdentity* identity) {
  return CurrentFileSystem().GetEntry(path, out, identity);
}
uint32_t GetFileAttributes(const std::string& path) { return CurrentFileSystem().GetFileAttributes(path); }
bool SetFileAttributes(const std::string& path, uint32_t attributes) {
  return CurrentFileSystem().SetFileAttributes(path, attributes);
}

bool DeleteFile(const std::string& path) { return CurrentFileSystem().DeleteFile(path); }
bool MoveFile(const std::string& from, const std::string& to) { return CurrentFileSystem().MoveFile(from, to); }
bool CreateDirectory(const std::string& path) { return CurrentFileSystem().CreateDirectory(path); }
bool RemoveDirectory(const std::string& path) { return CurrentFileSystem().RemoveDirectory(path); }
bool CreateStagedDirectory(const std::string& path) { return CurrentFileSystem().CreateStagedDirectory(path); }
// Takes no path to publish, so the file system itself must know which staged directory is meant.
// Creating and publishing therefore have to reach the same one, with no SetFileSystem between
// them.
bool PublishStagedDirectory(std::string* hiddenPath) { return CurrentFileSystem().PublishStagedDirectory(hiddenPath); }
bool StagedDirectoryInUse() { return CurrentFileSystem().StagedDirectoryInUse(); }
std::vector<PathError> RemoveStaleStagedDirectories(const std::string& top) {
  return CurrentFileSystem().RemoveStaleStagedDirectories(top);
}
std::string PathOnDisk(const std::string& path) { return CurrentFileSystem().PathOnDisk(path); }
bool DirectoryExists(const std::string& path) { return CurrentFileSystem().DirectoryExists(path); }
bool PathExists(const std::string& path) { return CurrentFileSystem().PathExists(path); }
std::string CanonicalPath(const std::string& path) { return CurrentFileSystem().CanonicalPath(path); }
std::string FollowTopLink(const std::string& path) { return CurrentFileSystem().FollowTopLink(path); }
std::vector<DirectoryIdentity> DirectoryAncestry(const std::string& path, bool& exists) {
  return CurrentFileSystem().DirectoryAncestry(path, exists);
}
bool PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out) {
  return CurrentFileSystem().PlaceOnFileSystem(canonicalPath, out);
}
bool SetCurrentDirectory(const std::string& path) { return CurrentFileSystem().SetCurrentDirectory(path); }
std::string GetFullPathName(const std::string& name) { return CurrentFileSystem().GetFullPathName(name); }

File OpenForRead(const std::string& path, FindData* entry) { return CurrentFileSystem().OpenForRead(path, entry); }
bool StatOpenFile(const File& file, FindData& out) { return CurrentFileSystem().StatOpenFile(file, out); }
void LoadDosAttributes(const File& file, FindData& entry) { CurrentFileSystem().LoadDosAttributes(file, entry); }
bool SetDosAttributesOfNewFile(File& file, uint32_t attributes) {
  return CurrentFileSystem().SetDosAttributesOfNewFile(file, attributes);
}
File OpenForAppend(const std::string& path, bool refuseLinks) {
  return CurrentFileSystem().OpenForAppend(path, refuseLinks);
}
File CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  return CurrentFileSystem().CreateTempBeside(targetPath, tempPath);
}
bool SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  return CurrentFileSystem().SetTimesAndMode(file, source, mode);
}
// Unlike File::Read and File::Write, this goes to the file system in use now, not to the one that
// opened the two files.
long CopyFileRange(File& from, File& to, size_t size) { return CurrentFileSystem().CopyFileRange(from, to, size); }
bool ReplaceFile(const std::string& from, const std::string& to) { return CurrentFileSystem().ReplaceFile(from, to); }
ReplaceResult ReplaceFileIfUnchanged(const std::string& from, const std::string& to, const FileIdentity& expected) {
  return CurrentFileSystem().ReplaceFileIfUnchanged(from, to, expected);
}
File CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) {
  return CurrentFileSystem().CreateNewFileFor(targetPath, tempPath, mode);
}
bool PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) {
  return CurrentFileSystem().PublishNewFile(file, tempPath, targetPath);
}
bool IsTempName(const std::string& name) { return CurrentFileSystem().IsTempName(name); }
std::unique_ptr<char[]> AllocateCopyBuffer(size_t size) { return CurrentFileSystem().AllocateCopyBuffer(size); }

// Notes and barriers meet only inside one file system: after a swap, DataBarrier asks the new one,
// not the one that was given the notes.
void NoteDataChange(const std::string& path) { CurrentFileSystem().NoteDataChange(path); }
void DataBarrier() { CurrentFileSystem().DataBarrier(); }
bool DataPending() { return CurrentFileSystem().DataPending(); }
size_t PendingFileSystemCount() { return CurrentFileSystem().PendingFileSystemCount(); }
bool FlushFile(File& file) { return CurrentFileSystem().FlushFile(file); }

bool WriteFileAtomically(const std::string& path, const std::string& data, bool flush) {
  return CurrentFileSystem().WriteFileAtomically(path, data, flush);
}
bool ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) {
  return CurrentFileSystem().ReadWholeFile(path, data, identity);
}
// Here expected is passed as a changeable reference, unlike in ReplaceFileIfUnchanged, so a caller
// who needs the earlier identity afterwards should keep a copy.
PatchResult OverwriteInPlace(const std::string& path, FileIdentity& expected, const std::vector<Patch>& patches,
                             bool flush, const std::string& append) {
  return CurrentFileSystem().OverwriteInPlace(path, expected, patches, flush, append);
}

}  // namespace platform
