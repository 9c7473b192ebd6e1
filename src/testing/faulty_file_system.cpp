/*
 * Stands in front of another file system and makes chosen operations fail before they reach it.
 * Most methods ask Fails or FailsAtStep, return their failure value with the last error set when a
 * rule fires, and otherwise forward to inner(). Files opened for writing are wrapped too, so that
 * later writes meet the rules. Some methods first find out whether inner() would refuse the call
 * or take another route, to keep the rule counts in line with it. InstallFaultyFileSystem and
 * RemoveFaultyFileSystem switch the wrapper in and out of use.
 */
#include "testing/faulty_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/errors.h"
#include "testing/faults.h"
#include "testing/powercut.h"

namespace testing_fs {

namespace {

using faults::Op;
using platform::File;

// True when a rule fails this call; the failure is then the door's last
// error, as the real call's would be.
bool Fails(Op op, const std::string& path) {
  int error = 0;
  if (!faults::ShouldFail(op, path, error)) return false;
  platform::SetLastError(platform::linuxfs::ErrorFromErrno(error));
  return true;
}

bool Fails(Op op, const std::string& path, const std::string& other) {
  int error = 0;
  if (!faults::ShouldFail(op, path, other, error)) return false;
  platform::SetLastError(platform::linuxfs::ErrorFromErrno(error));
  return true;
}

// For a mutating operation, which the door counts as a step before anything
// else: a failure made here never reaches the door, so the step is counted
// here instead.
bool FailsAtStep(Op op, const std::string& path) {
  if (!Fails(op, path)) return false;
  powercut::Step();
  return true;
}

bool FailsAtStep(Op op, const std::string& path, const std::string& other) {
  if (!Fails(op, path, other)) return false;
  powercut::Step();
  return true;
}

// A written file's open file, whose writes a rule can fail.
class FaultyOpenFile final : public platform::OpenFile {
 public:
  explicit FaultyOpenFile(std::unique_ptr<platform::OpenFile> inner) : inner_(std::move(inner)) {}
  long Read(const File& file, void* buffer, size_t size, size_t expected) override {
    return inner_->Read(file, buffer, size, expected);
  }
  long Write(const File& file, const void* data, size_t size) override {
    // A failed write passes none of its bytes on: the rule is asked before the inner file sees the
    // data, so there is no partial write.
    if (FailsAtStep(Op::Write, file.path())) return -1;
    return inner_->Write(file, data, size);
  }
  bool Close() override { return inner_->Close(); }
  const platform::OpenFile* Wrapped() const override { return inner_.get(); }

 private:
  std::unique_ptr<platform::OpenFile> inner_;
};

File Writable(File file) {
  // The open file is taken out, wrapped and put back, so the File keeps its path and other state
  // while its writes go through the rules. A File that failed to open is returned as it is, since
  // there is nothing to wrap.
  if (file.IsOpen()) file.PutOpen(std::make_unique<FaultyOpenFile>(file.TakeOpen()));
  return file;
}

std::string StripTrailingSlashes(const std::string& path) {
  // Stops at one character so that the root survives: "/a//" becomes "/a" and "///" becomes "/".
  // An empty path stays empty.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

// A dry run that writes nothing: it tells whether the file is still the expected one and the
// patches fit in it, so that OverwriteInPlace can ask before it lets a rule count the call.
bool WouldPatch(platform::FileSystem& door, const std::string& path, const platform::FileIdentity& expected,
                const std::vector<platform::Patch>& patches, const std::string& append) {
  if (!expected.known || (patches.empty() && append.empty())) return false;
  for (const platform::Patch& p : patches) {
    // The offset of the patch's last byte: offset 10 with 4 bytes gives 13, so the file must hold
    // at least 14 bytes. Both ends must fall in one sector. For an empty patch the unsigned
    // subtraction gives no usable offset, which is why emptiness is tested first below.
    const uint64_t last = p.offset + p.bytes.size() - 1;
    if (p.bytes.empty() || last >= expected.size || p.offset / platform::kSectorSize != last / platform::kSectorSize)
      return false;
  }
  const int noFollow = door.InsideTrustedRoot(path) ? O_NOFOLLOW : 0;
  // Opened without O_CREAT or O_TRUNC, so asking neither makes nor empties a file. O_NONBLOCK
  // keeps a FIFO without a reader from blocking the open, and below a trusted root O_NOFOLLOW
  // refuses a symbolic link as the last path component.
  const int fd = open(door.PathOnDisk(path).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow);
  if (fd < 0) return false;
  struct stat st {};
  // The checks use the open descriptor, so they all describe one file even if the name is replaced
  // meanwhile. A second hard link disqualifies it. Times are compared as whole nanoseconds: 5 s
  // and 7 ns become 5000000007.
  const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    uint64_t(st.st_dev) == expected.dev && uint64_t(st.st_ino) == expected.ino &&
                    uint64_t(st.st_size) == expected.size &&
                    int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == expected.mtimeNs &&
                    int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec == expected.ctimeNs;
  close(fd);
  return same;
}

platform::Listing FaultyFileSystem::ListDirectory(const std::string& dir, bool dosAttributes) {
  if (Fails(Op::List, dir)) {
    Listing failed;
    failed.error = platform::LastError();
    return failed;
  }
  return inner().ListDirectory(dir, dosAttributes);
}

bool FaultyFileSystem::SetFileAttributes(const std::string& path, uint32_t attributes) {
  if (FailsAtStep(Op::SetAttr, path)) return false;
  return inner().SetFileAttributes(path, attributes);
}

bool FaultyFileSystem::DeleteFile(const std::string& path) {
  if (FailsAtStep(Op::Delete, path)) return false;
  return inner().DeleteFile(path);
}

bool FaultyFileSystem::MoveFile(const std::string& from, const std::string& to) {
  if (FailsAtStep(Op::Rename, from, to)) return false;
  return inner().MoveFile(from, to);
}

bool FaultyFileSystem::CreateDirectory(const std::string& path) {
  if (FailsAtStep(Op::Mkdir, path)) return false;
  return inner().CreateDirectory(path);
}

bool FaultyFileSystem::RemoveDirectory(const std::string& path) {
  if (FailsAtStep(Op::Rmdir, path)) return false;
  return inner().RemoveDirectory(path);
}

bool FaultyFileSystem::CreateStagedDirectory(const std::string& path) {
  if (!faults::active) return inner().CreateStagedDirectory(path);
  // Refused before it is counted: one staged already, or no name to stage.
  const std::string p = StripTrailingSlashes(path);
  // The stripped copy serves only this comparison, so that "//" and "./" count as "/" and "."; the
  // door still receives the path as the caller gave it.
  if (inner().StagedDirectoryInUse() || p == "/" || p == ".") return inner().CreateStagedDirectory(path);
  if (FailsAtStep(Op::Mkdir, path)) return false;
  return inner().CreateStagedDirectory(path);
}

bool FaultyFileSystem::PublishStagedDirectory(std::string* hiddenPath) {
  std::string finalPath, hidden;
  // Without a staged directory there is no rename to fail, so the call goes straight through and
  // no Rename rule counts it.
  if (!faults::active || !inner().StagedDirectoryPaths(finalPath, hidden)) {
    return inner().PublishStagedDirectory(hiddenPath);
  }
  if (!FailsAtStep(Op::Rename, hidden, finalPath)) return inner().PublishStagedDirectory(hiddenPath);
  // As when the rename itself fails: the directory stays hidden.
  const platform::Error error = platform::LastError();
  inner().AbandonStagedDirectory(hiddenPath);
  // Put back after the abandon, which may have set an error of its own, so the caller reads the
  // reason for the failed rename.
  platform::SetLastError(error);
  return false;
}

std::vector<platform::PathError> FaultyFileSystem::RemoveStaleStagedDirectories(const std::string& top) {
  if (!faults::active) return inner().RemoveStaleStagedDirectories(top);
  // One removal per directory, each of which a rule can fail.
  std::vector<PathError> failures;
  for (const std::string& path : inner().StaleStagedDirectories(top)) {
    // When the rule fires, the || skips the removal and that directory stays on disk. The loop
    // goes on to the others, and the last failure becomes the last error.
    if (Fails(Op::Rmdir, path) || !inner().RemoveStaleStagedDirectory(path)) {
      failures.push_back({path, platform::LastError()});
    }
  }
  if (!failures.empty()) platform::SetLastError(failures.back().error);
  return failures;
}

platform::File FaultyFileSystem::OpenForRead(const std::string& path, FindData* entry) {
  if (Fails(Op::Open, path)) return File();
  return inner().OpenForRead(path, entry);
}

bool FaultyFileSystem::SetDosAttributesOfNewFile(File& file, uint32_t attributes) {
  if (FailsAtStep(Op::SetAttr, file.path())) return false;
  return inner().SetDosAttributesOfNewFile(file, attributes);
}

platform::File FaultyFileSystem::OpenForAppend(const std::string& path, bool refuseLinks) {
  if (FailsAtStep(Op::Open, path)) return File();
  return Writable(inner().OpenForAppend(path, refuseLinks));
}

platform::File FaultyFileSystem::CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  // The temporary name does not exist yet, so rules and hook see the target path; a substring rule
  // must name the target.
  if (FailsAtStep(Op::Create, targetPath)) return File();
  return Writable(inner().CreateTempBeside(targetPath, tempPath));
}

bool FaultyFileSystem::SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  if (FailsAtStep(Op::SetAttr, file.path())) return false;
  return inner().SetTimesAndMode(file, source, mode);
}

long FaultyFileSystem::CopyFileRange(File& from, File& to, size_t size) {
  if (!faults::active) return inner().CopyFileRange(from, to, size);
  if (FailsAtStep(Op::CopyRange, to.path())) return -1;
  // The copy's bytes go through the writes a rule or a hook is watching;
  // the refused call is a step, as the kernel's own refusal would be.
  if (faults::Watched(Op::Write, to.path())) {
    powercut::Step();
    platform::SetLastError(platform::ErrorFor(platform::ErrorCode::Unsupported));
    return -1;
  }
  return inner().CopyFileRange(from, to, size);
}

bool FaultyFileSystem::ReplaceFile(const std::string& from, const std::string& to) {
  if (FailsAtStep(Op::Rename, from, to)) return false;
  return inner().ReplaceFile(from, to);
}

platform::ReplaceResult FaultyFileSystem::ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                                                 const FileIdentity& expected) {
  // Without an identity the door refuses before it counts anything.
  if (expected.known && FailsAtStep(Op::Rename, from, to)) return ReplaceResult::Failed;
  return inner().ReplaceFileIfUnchanged(from, to, expected);
}

platform::File FaultyFileSystem::CreateNewFileFor(const std::string& targetPath, std::string& tempPath,
                                                  uint32_t mode) {
  if (FailsAtStep(Op::Create, targetPath)) {
    tempPath.clear();
    return File();
  }
  return Writable(inner().CreateNewFileFor(targetPath, tempPath, mode));
}

bool FaultyFileSystem::PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) {
  if (!faults::active) return inner().PublishNewFile(file, tempPath, targetPath);
  // A file under a temporary name is published by a plain move, which
  // counts as one.
  if (!file.inStagedDirectory() && !file.unnamed()) return MoveFile(tempPath, targetPath);
  // Only a file in a staged directory or without a name gets here, and the target path stands for
  // both ends of the rename. The branch above needs no check of its own: MoveFile here is this
  // class's override, which counts the rename, and a second check would count it twice.
  if (FailsAtStep(Op::Rename, targetPath, targetPath)) return false;
  return inner().PublishNewFile(file, tempPath, targetPath);
}

bool FaultyFileSystem::WriteFileAtomically(const std::string& path, const std::string& data, bool flush) {
  if (FailsAtStep(Op::StateWrite, path)) return false;
  return inner().WriteFileAtomically(path, data, flush);
}

platform::PatchResult FaultyFileSystem::OverwriteInPlace(const std::string& path, FileIdentity& expected,
                                                         const std::vector<Patch>& patches, bool flush,
                                                         const std::string& append) {
  // The same rule as the whole-file write: a test that fails state writes
  // fails this one too. It is looked at before the door's step, and only
  // once the patch could be written.
  if (faults::active && WouldPatch(inner(), path, expected, patches, append) && Fails(Op::StateWrite, path)) {
    return PatchResult::Failed;
  }
  return inner().OverwriteInPlace(path, expected, patches, flush, append);
}

std::unique_ptr<char[]> FaultyFileSystem::AllocateCopyBuffer(size_t size) {
  // A buffer has no path, so a rule with a substring can never match here; only a buffer rule
  // without one fires.
  if (Fails(Op::Buffer, std::string())) return nullptr;
  return inner().AllocateCopyBuffer(size);
}

namespace {

// Never destroyed: the door in use may point at one until the process ends.
std::vector<std::unique_ptr<FaultyFileSystem>>& Made() {
  static auto* made = new std::vector<std::unique_ptr<FaultyFileSystem>>();
  return *made;
}

}  // namespace

void InstallFaultyFileSystem() {
  auto& made = Made();
  platform::FileSystem* current = &platform::CurrentFileSystem();
  if (!made.empty()) {
    if (current == made.back().get()) return;
    // The wrapper was made earlier and then taken out of use: putting the same one back keeps
    // repeated Configure and Reset calls from adding a new object each time.
    if (current == &made.back()->wrapped()) {
      platform::SetFileSystem(made.back().get());
      return;
    }
  }
  // Another door has been set since the last install, or this is the first: a new wrapper is made
  // around the door now in use, and becomes the one that RemoveFaultyFileSystem looks for.
  made.push_back(std::make_unique<FaultyFileSystem>(*current));
  platform::SetFileSystem(made.back().get());
}

void RemoveFaultyFileSystem() {
  auto& made = Made();
  // Acts only when the newest wrapper is the door in use. If other code has set a different door,
  // that one stays, and calling this twice does nothing the second time.
  if (made.empty() || &platform::CurrentFileSystem() != made.back().get()) return;
  platform::SetFileSystem(&made.back()->wrapped());
}

}  // namespace testing_fs
