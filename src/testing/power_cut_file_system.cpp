#include "testing/power_cut_file_system.h"

#include <sys/stat.h>

#include "platform/linux/linux_fs.h"
#include "testing/faults.h"
#include "testing/faulty_file_system.h"
#include "testing/powercut.h"

namespace testing_fs {

namespace {

using platform::File;
using powercut::Journaling;
using powercut::Step;

// The Hidden, System and Archive bits, which live in the DOS attribute.
constexpr uint32_t kDosAttributeBits =
    platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_ATTRIBUTE_ARCHIVE;

std::string StripTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// The directory whose entry `path` is: "." for a bare name.
std::string ParentDir(const std::string& path) {
  const std::string p = StripTrailingSlashes(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && p[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// What the journal reads through the door before an operation is no
// failure of the operation: the error a caller sees stays the operation's.
class KeepLastError {
 public:
  KeepLastError() : saved_(platform::LastError()) {}
  ~KeepLastError() { platform::SetLastError(saved_); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  platform::Error saved_;
};

// A file written through this door: each write is a step, and what it
// appends to a named file is journalled.
class PowerCutOpenFile final : public platform::OpenFile {
 public:
  PowerCutOpenFile(std::unique_ptr<platform::OpenFile> inner, PowerCutFileSystem& door)
      : inner_(std::move(inner)), door_(door) {}
  long Read(const File& file, void* buffer, size_t size, size_t expected) override {
    return inner_->Read(file, buffer, size, expected);
  }
  long Write(const File& file, const void* data, size_t size) override {
    Step();
    struct stat before {};
    // A file without a name appears whole with its name or not at all.
    const bool journal = Journaling() && !file.unnamed() && !file.inStagedDirectory() &&
                         fstat(platform::linuxfs::FdOf(file), &before) == 0;
    const long written = inner_->Write(file, data, size);
    if (written >= 0 && journal) powercut::NoteGrown(door_.OnDisk(file.path()), before.st_size);
    return written;
  }
  bool Close() override { return inner_->Close(); }
  const platform::OpenFile* Wrapped() const override { return inner_.get(); }

 private:
  std::unique_ptr<platform::OpenFile> inner_;
  PowerCutFileSystem& door_;
};

}  // namespace

std::string PowerCutFileSystem::OnDisk(const std::string& path) {
  std::string finalPath, hiddenPath;
  if (!inner().StagedDirectoryPaths(finalPath, hiddenPath)) return path;
  if (path.compare(0, finalPath.size(), finalPath) != 0) return path;
  if (path.size() != finalPath.size() && path[finalPath.size()] != '/') return path;
  return hiddenPath + path.substr(finalPath.size());
}

std::string PowerCutFileSystem::JournalHome(const std::string& path) {
  std::string p = OnDisk(StripTrailingSlashes(path));
  if (!inner().InsideTrustedRoot(p)) return ParentDir(p);
  // The root is the nearest directory above it that lies below none.
  do {
    p = ParentDir(p);
  } while (p != "/" && p != "." && inner().InsideTrustedRoot(p));
  return p;
}

std::string PowerCutFileSystem::PreserveFile(const std::string& path) {
  if (!Journaling()) return std::string();
  KeepLastError keep;
  FindData entry;
  if (!inner().GetEntry(path, entry, nullptr) || entry.IsDirectory()) return std::string();
  return powercut::Preserve(OnDisk(StripTrailingSlashes(path)), JournalHome(path));
}

platform::File PowerCutFileSystem::Journaled(File file) {
  if (file.IsOpen()) file.PutOpen(std::make_unique<PowerCutOpenFile>(file.TakeOpen(), *this));
  return file;
}

bool PowerCutFileSystem::SetFileAttributes(const std::string& path, uint32_t attributes) {
  Step();
  if (Journaling() && !path.empty()) {
    KeepLastError keep;
    FindData entry;
    // Only what the door will change: a file or a directory, never a link.
    if (inner().GetEntry(path, entry, nullptr)) {
      const std::string disk = OnDisk(StripTrailingSlashes(path));
      std::string raw;
      const bool hadDos = powercut::ReadDosAttribute(disk, raw);
      powercut::NoteAttributes(disk, entry.mode, raw, hadDos);
    }
  }
  return inner().SetFileAttributes(path, attributes);
}

bool PowerCutFileSystem::DeleteFile(const std::string& path) {
  Step();
  // The door deletes regular files only.
  const std::string saved = PreserveFile(path);
  if (!inner().DeleteFile(path)) {
    powercut::Discard(saved);
    return false;
  }
  powercut::NoteDeleted(OnDisk(StripTrailingSlashes(path)), saved);
  return true;
}

bool PowerCutFileSystem::MoveFile(const std::string& from, const std::string& to) {
  Step();
  if (!inner().MoveFile(from, to)) return false;
  powercut::NoteRenamed(OnDisk(StripTrailingSlashes(from)), OnDisk(StripTrailingSlashes(to)), "");
  return true;
}

bool PowerCutFileSystem::CreateDirectory(const std::string& path) {
  Step();
  if (!inner().CreateDirectory(path)) return false;
  powercut::NoteMadeDirectory(OnDisk(StripTrailingSlashes(path)));
  return true;
}

bool PowerCutFileSystem::RemoveDirectory(const std::string& path) {
  Step();
  mode_t mode = 0;
  std::string raw;
  bool hadDos = false;
  if (Journaling()) {
    KeepLastError keep;
    FindData entry;
    if (inner().GetEntry(path, entry, nullptr)) {
      mode = entry.mode;
      hadDos = powercut::ReadDosAttribute(OnDisk(StripTrailingSlashes(path)), raw);
    }
  }
  if (!inner().RemoveDirectory(path)) return false;
  powercut::NoteRemovedDirectory(OnDisk(StripTrailingSlashes(path)), mode, raw, hadDos);
  return true;
}

bool PowerCutFileSystem::CreateStagedDirectory(const std::string& path) {
  // Refused before it is counted: one staged already, or no name to stage.
  const std::string p = StripTrailingSlashes(path);
  if (inner().StagedDirectoryInUse() || p == "/" || p == ".") return inner().CreateStagedDirectory(path);
  Step();
  if (!inner().CreateStagedDirectory(path)) return false;
  std::string finalPath, hiddenPath;
  if (Journaling() && inner().StagedDirectoryPaths(finalPath, hiddenPath)) powercut::NoteMadeDirectory(hiddenPath);
  return true;
}

bool PowerCutFileSystem::PublishStagedDirectory(std::string* hiddenPath) {
  std::string finalPath, hidden;
  if (!inner().StagedDirectoryPaths(finalPath, hidden)) return inner().PublishStagedDirectory(hiddenPath);
  Step();
  if (!inner().PublishStagedDirectory(hiddenPath)) return false;
  powercut::NoteRenamed(hidden, finalPath, "");
  return true;
}

bool PowerCutFileSystem::SetDosAttributesOfNewFile(File& file, uint32_t attributes) {
  Step();
  if (Journaling() && file.IsOpen() && (attributes & kDosAttributeBits) != 0 && !file.unnamed() &&
      !file.inStagedDirectory()) {
    struct stat st {};
    if (fstat(platform::linuxfs::FdOf(file), &st) == 0) {
      powercut::NoteAttributes(OnDisk(file.path()), st.st_mode & 07777, std::string(), false);
    }
  }
  return inner().SetDosAttributesOfNewFile(file, attributes);
}

platform::File PowerCutFileSystem::OpenForAppend(const std::string& path, bool refuseLinks) {
  Step();
  bool existed = true;
  if (Journaling()) {
    KeepLastError keep;
    existed = inner().PathExists(path);
  }
  File file = inner().OpenForAppend(path, refuseLinks);
  if (file.IsOpen() && !existed) powercut::NoteCreated(OnDisk(StripTrailingSlashes(path)));
  return Journaled(std::move(file));
}

platform::File PowerCutFileSystem::CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  Step();
  File file = inner().CreateTempBeside(targetPath, tempPath);
  if (file.IsOpen()) powercut::NoteCreated(OnDisk(tempPath));
  return Journaled(std::move(file));
}

bool PowerCutFileSystem::SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  Step();
  if (Journaling() && file.IsOpen() && !file.unnamed() && !file.inStagedDirectory()) {
    struct stat st {};
    if (fstat(platform::linuxfs::FdOf(file), &st) == 0) {
      struct timespec old[2] = {st.st_atim, st.st_mtim};
      powercut::NoteTimesAndMode(OnDisk(file.path()), st.st_mode & 07777, old);
    }
  }
  return inner().SetTimesAndMode(file, source, mode);
}

// One step per call, and journalled as a write of the bytes it copied.
long PowerCutFileSystem::CopyFileRange(File& from, File& to, size_t size) {
  Step();
  struct stat before {};
  const bool journal = Journaling() && !to.unnamed() && !to.inStagedDirectory() &&
                       fstat(platform::linuxfs::FdOf(to), &before) == 0;
  const long copied = inner().CopyFileRange(from, to, size);
  if (copied >= 0 && journal) powercut::NoteGrown(OnDisk(to.path()), before.st_size);
  return copied;
}

platform::ReplaceResult PowerCutFileSystem::RenameOver(const std::string& from, const std::string& to,
                                                       const FileIdentity* expected) {
  Step();
  std::string saved;
  if (Journaling()) {
    // Whatever the rename replaces comes back, a link as much as a file.
    KeepLastError keep;
    if (inner().PathExists(to)) saved = powercut::Preserve(OnDisk(StripTrailingSlashes(to)), JournalHome(to));
  }
  const ReplaceResult result =
      expected == nullptr ? (inner().ReplaceFile(from, to) ? ReplaceResult::Done : ReplaceResult::Failed)
                          : inner().ReplaceFileIfUnchanged(from, to, *expected);
  if (result != ReplaceResult::Done) {
    powercut::Discard(saved);
    return result;
  }
  powercut::NoteRenamed(OnDisk(StripTrailingSlashes(from)), OnDisk(StripTrailingSlashes(to)), saved);
  return result;
}

bool PowerCutFileSystem::ReplaceFile(const std::string& from, const std::string& to) {
  return RenameOver(from, to, nullptr) == ReplaceResult::Done;
}

platform::ReplaceResult PowerCutFileSystem::ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                                                   const FileIdentity& expected) {
  // Without an identity the door refuses before it counts anything.
  if (!expected.known) return inner().ReplaceFileIfUnchanged(from, to, expected);
  return RenameOver(from, to, &expected);
}

platform::File PowerCutFileSystem::CreateNewFileFor(const std::string& targetPath, std::string& tempPath,
                                                    uint32_t mode) {
  tempPath.clear();
  // A file system known to have no files without a name gets a temporary
  // file, counted as CreateTempBeside; so does the one found out just now,
  // after the try that found it out.
  if (!inner().UnnamedFilesTried()) return CreateTempBeside(targetPath, tempPath);
  Step();
  File file = inner().CreateUnnamedOrStagedFile(targetPath, tempPath, mode);
  if (!file.IsOpen() && !inner().UnnamedFilesTried()) return CreateTempBeside(targetPath, tempPath);
  if (file.IsOpen() && file.inStagedDirectory()) powercut::NoteCreated(OnDisk(StripTrailingSlashes(targetPath)));
  return Journaled(std::move(file));
}

bool PowerCutFileSystem::PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) {
  const bool inStaged = file.inStagedDirectory(), unnamed = file.unnamed();
  Step();
  if (!inner().PublishNewFile(file, tempPath, targetPath)) return false;
  // Named already, the file appears with its staged directory.
  if (inStaged) return true;
  if (unnamed) {
    powercut::NoteCreated(OnDisk(StripTrailingSlashes(targetPath)));
  } else {
    // A temporary file, moved to its name.
    powercut::NoteRenamed(OnDisk(StripTrailingSlashes(tempPath)), OnDisk(StripTrailingSlashes(targetPath)), "");
  }
  return true;
}

void PowerCutFileSystem::DataBarrier() {
  Step();
  inner().DataBarrier();
  powercut::NoteDurable();
}

bool PowerCutFileSystem::FlushFile(File& file) {
  Step();
  if (!inner().FlushFile(file)) return false;
  powercut::NoteFlushed(OnDisk(file.path()));
  return true;
}

bool PowerCutFileSystem::WriteFileAtomically(const std::string& path, const std::string& data, bool flush) {
  Step();
  // The door replaces regular files only. Its temporary file has a name of
  // its own choosing; one of the same form stands for it in the journal,
  // which is all an undo or a kept half of the change needs of it.
  const std::string saved = PreserveFile(path);
  const std::string tempPath = Journaling() ? inner().TempPathFor(path) : std::string();
  if (!inner().WriteFileAtomically(path, data, flush)) {
    powercut::Discard(saved);
    return false;
  }
  if (Journaling()) {
    // Without a flush neither the bytes nor the name are durable: the file
    // falls back to its old content.
    powercut::NoteCreated(OnDisk(tempPath));
    powercut::NoteRenamed(OnDisk(tempPath), OnDisk(StripTrailingSlashes(path)), saved);
  }
  return true;
}

platform::PatchResult PowerCutFileSystem::OverwriteInPlace(const std::string& path, FileIdentity& expected,
                                                           const std::vector<Patch>& patches, bool flush,
                                                           const std::string& append) {
  // The door counts a step only once the patch can be written.
  if (!WouldPatch(inner(), path, expected, patches, append)) {
    return inner().OverwriteInPlace(path, expected, patches, flush, append);
  }
  Step();
  if (!Journaling()) return inner().OverwriteInPlace(path, expected, patches, flush, append);
  const std::string disk = OnDisk(StripTrailingSlashes(path));
  const uint64_t oldSize = expected.size;
  // What each patch overwrites, after the patches before it.
  std::vector<std::string> old;
  if (!patches.empty()) {
    std::string bytes;
    bool read;
    platform::Error readError;
    {
      KeepLastError keep;
      read = inner().ReadWholeFile(path, bytes, nullptr);
      readError = platform::LastError();
    }
    for (const Patch& p : patches) {
      if (!read || p.offset + p.bytes.size() > bytes.size()) break;
      old.push_back(bytes.substr(p.offset, p.bytes.size()));
      bytes.replace(p.offset, p.bytes.size(), p.bytes);
    }
    if (old.size() != patches.size()) {
      platform::SetLastError(read ? platform::ErrorFor(platform::ErrorCode::Io) : readError);
      return PatchResult::Failed;
    }
  }
  const PatchResult result = inner().OverwriteInPlace(path, expected, patches, flush, append);
  if (result == PatchResult::NotApplicable) return result;
  // After a failure, what was written before it: the appended bytes stay
  // only when they all went, and the patches went in order.
  size_t written = patches.size();
  bool grown = !append.empty();
  if (result == PatchResult::Failed) {
    KeepLastError keep;
    std::string now;
    if (!inner().ReadWholeFile(path, now, nullptr)) now.clear();
    grown = grown && now.size() == oldSize + append.size() && now.compare(oldSize, append.size(), append) == 0;
    written = 0;
    if (append.empty() || grown) {
      while (written < patches.size() && patches[written].offset + patches[written].bytes.size() <= now.size() &&
             now.compare(patches[written].offset, patches[written].bytes.size(), patches[written].bytes) == 0) {
        ++written;
      }
    }
  }
  if (grown) powercut::NoteGrown(disk, off_t(oldSize));
  for (size_t i = 0; i < written; ++i) powercut::NoteOverwritten(disk, off_t(patches[i].offset), old[i]);
  if (result == PatchResult::Done && flush) powercut::NoteFlushed(disk);
  return result;
}

namespace {

// Never destroyed: the door in use may point at one until the process ends.
std::vector<std::unique_ptr<PowerCutFileSystem>>& Made() {
  static auto* made = new std::vector<std::unique_ptr<PowerCutFileSystem>>();
  return *made;
}

}  // namespace

void InstallPowerCutFileSystem() {
  // Beneath the fault wrapper: it is taken away and put back on top.
  const bool faulty = faults::active;
  if (faulty) RemoveFaultyFileSystem();
  auto& made = Made();
  platform::FileSystem* current = &platform::CurrentFileSystem();
  if (!made.empty() && current == &made.back()->wrapped()) {
    platform::SetFileSystem(made.back().get());
  } else if (made.empty() || current != made.back().get()) {
    made.push_back(std::make_unique<PowerCutFileSystem>(*current));
    platform::SetFileSystem(made.back().get());
  }
  if (faulty) InstallFaultyFileSystem();
}

void RemovePowerCutFileSystem() {
  auto& made = Made();
  if (made.empty() || &platform::CurrentFileSystem() != made.back().get()) return;
  platform::SetFileSystem(&made.back()->wrapped());
}

}  // namespace testing_fs
