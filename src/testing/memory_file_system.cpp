// The door held in memory (see memory_file_system.h).

#include "testing/memory_file_system.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "platform/path_names.h"

namespace testing_fs {

using platform::BaseName;
using platform::ErrorCode;
using platform::FailWith;
using platform::FileTimeNow;
using platform::IsBelow;
using platform::kFileNameMax;
using platform::kTempNameMarker;
using platform::kTempNameRandomDigits;
using platform::ParentOf;
using platform::StripTrailingSlashes;
using platform::TempStem;
using platform::File;
using platform::FileIdentity;
using platform::FileTime;
using platform::FindData;

// Keeps a whole file system as a tree of shared nodes, where a directory maps names to nodes and a
// file holds its bytes. Paths are made full, redirected when they lie in the staged directory, and
// walked by Find, whose Place tells callers the parent, the last name, the node if present, and
// the error. Operations check that Place first and then edit the parent's map. Open files share
// the node itself, so they do not depend on its name. One clock value and one change counter serve
// all nodes, and pending_ records changes until DataBarrier counts them.
struct MemoryFileSystem::Node {
  bool directory = false;
  std::string bytes;
  FileTime creation = 0, access = 0, write = 0;
  uint32_t mode = 0644;
  uint32_t dos = 0;  // Hidden, System and Archive
  uint64_t ino = 0;
  uint64_t change = 0;  // advanced by every change: the change time
  // Ordered by name, so listings and searches for stale directories come out in the same order on
  // every run.
  std::map<std::string, NodePtr> children;
};

namespace {

// The bits kept in Node::dos. Read-only and directory are left out because Fill derives them from
// the mode and the directory flag; storing them as well could let the two disagree.
constexpr uint32_t kDosBits =
    platform::FILE_ATTRIBUTE_HIDDEN | platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_ATTRIBUTE_ARCHIVE;
// Applied to the modes of entries created through the door: 0666 becomes 0644 and 0777 becomes
// 0755. Seeded entries get their modes directly.
constexpr uint32_t kUmask = 022;
constexpr uint32_t kOwnerWrite = 0200;
constexpr uint64_t kDevice = 1;

// Compares without regard to ASCII case, by raising a to z by hand so that the locale plays no
// part. Both names are 12 characters long, so the length test turns most others away before the
// copy is made.
bool IsOwnFileName(const std::string& name) {
  if (name.size() != 12) return false;
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper == "!MIRROVE.INI" || upper == "!MIRROVE.LOG";
}

}  // namespace

// An open file: the node itself, so that it follows a rename and outlives
// a deletion, as a descriptor does.
class MemoryOpenFile final : public platform::OpenFile {
 public:
  // Holds the file system by reference, because Write needs its clock and change counter. A file
  // open for writing must therefore not be written after the file system is gone.
  MemoryOpenFile(MemoryFileSystem& fs, std::shared_ptr<MemoryFileSystem::Node> node, bool write, bool append)
      : fs_(fs), node_(std::move(node)), write_(write), append_(append) {}
  long Read(const File&, void* buffer, size_t size, size_t) override {
    if (write_) {
      FailWith(ErrorCode::BadFile);
      return -1;
    }
    const std::string& bytes = node_->bytes;
    // The position may lie past the end if the file was shortened since, so that case is tested
    // before the unsigned subtraction can wrap. With 10 bytes, position 8 and size 4, n is 2; the
    // next read gives 0, which means end of file.
    const size_t n = position_ >= bytes.size() ? 0 : std::min(size, bytes.size() - position_);
    if (n > 0) bytes.copy(static_cast<char*>(buffer), n, position_);
    position_ += n;
    return static_cast<long>(n);
  }
  long Write(const File&, const void* data, size_t size) override {
    if (!write_) {
      FailWith(ErrorCode::BadFile);
      return -1;
    }
    std::string& bytes = node_->bytes;
    // An appending file moves to the current end before each write, so two of them on one node add
    // after each other and do not overwrite.
    if (append_) position_ = bytes.size();
    // Grows the file first so that the replace covers existing bytes only. With 5 bytes, position
    // 3 and size 4, it grows to 7 and bytes 3 to 6 are replaced. If the position lies past the
    // end, the gap is filled with zero bytes.
    if (bytes.size() < position_ + size) bytes.resize(position_ + size);
    bytes.replace(position_, size, static_cast<const char*>(data), size);
    position_ += size;
    node_->write = fs_.now_;
    fs_.Touch(*node_);
    return static_cast<long>(size);
  }
  bool Close() override {
    // Gives up this file's share of the node. If the file was deleted, or never got a name, its
    // bytes go when the last share does.
    node_.reset();
    return true;
  }
  const std::shared_ptr<MemoryFileSystem::Node>& node() const { return node_; }
  // Up to `size` bytes from here to where `to` stands.
  long CopyTo(MemoryOpenFile& to, const File& toFile, size_t size) {
    if (write_ || !to.write_) {
      FailWith(ErrorCode::BadFile);
      return -1;
    }
    const std::string& bytes = node_->bytes;
    const size_t n = position_ >= bytes.size() ? 0 : std::min(size, bytes.size() - position_);
    // At the end of the source nothing is written, so the target's write time and change number
    // stay as they are.
    if (n == 0) return 0;
    // Through a copy: `to` may be this very node.
    const std::string piece = bytes.substr(position_, n);
    if (to.Write(toFile, piece.data(), n) < 0) return -1;
    // The source moves on only after the write succeeded, so a failed copy can be tried again from
    // the same place.
    position_ += n;
    return static_cast<long>(n);
  }

 private:
  MemoryFileSystem& fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  bool write_, append_;
  size_t position_ = 0;
};

namespace {

// This door's open file of `file`, also inside a wrapper's.
MemoryOpenFile* OwnOpenFile(const File& file) {
  const platform::OpenFile* open = file.open();
  // Goes inward one wrapper at a time until it meets this door's own type. The result is null when
  // the file has no open file or belongs to another door, and callers turn that into BadFile.
  while (open != nullptr) {
    if (const auto* own = dynamic_cast<const MemoryOpenFile*>(open)) return const_cast<MemoryOpenFile*>(own);
    open = open->Wrapped();
  }
  return nullptr;
}

std::shared_ptr<MemoryFileSystem::Node> NodeOf(const File& file) {
  const MemoryOpenFile* open = OwnOpenFile(file);
  return open != nullptr ? open->node() : nullptr;
}

}  // namespace

// now_ is set before the body runs because NewNode stamps the root's times from it.
MemoryFileSystem::MemoryFileSystem() : now_(FileTimeNow()) { root_ = NewNode(true, 0755); }

MemoryFileSystem::~MemoryFileSystem() = default;

// Makes a node that is not yet in the tree; the caller links it under a name or keeps it in an
// open file. Each node takes a fresh number from nextIno_, which is how a replaced file is told
// from the one that stood there before.
MemoryFileSystem::NodePtr MemoryFileSystem::NewNode(bool directory, uint32_t mode) {
  auto node = std::make_shared<Node>();
  node->directory = directory;
  node->mode = mode & 07777;
  node->creation = node->access = node->write = now_;
  node->ino = nextIno_++;
  node->change = ++changes_;
  return node;
}

// The counter is shared by all nodes and only goes up, so two changes get different numbers even
// when the clock value is the same.
void MemoryFileSystem::Touch(Node& node) { node.change = ++changes_; }

// Adding or removing a name changes its directory, as on disk.
namespace {
void EntriesChanged(MemoryFileSystem::Node& dir, FileTime now, uint64_t& changes) {
  dir.write = now;
  dir.change = ++changes;
}
}  // namespace

std::string MemoryFileSystem::Normalize(const std::string& path) const {
  std::string full = GetFullPathNameConst(path);
  return StripTrailingSlashes(full);
}

// While a directory is staged, callers use its final name and the tree holds it under the hidden
// one. With /d/new staged as /d/h, the path /d/new/a becomes /d/h/a. Other paths come back merely
// normalized.
std::string MemoryFileSystem::Resolve(const std::string& path) const {
  std::string p = Normalize(path);
  if (!stagedFinal_.empty() && (p == stagedFinal_ || IsBelow(p, stagedFinal_)))
    p.replace(0, stagedFinal_.size(), stagedHidden_);
  return p;
}

// Both parents must be present; callers check this first. The Place holds its own share of the
// node, so the node survives being erased from the old directory before it is linked into the new
// one. A node already under the new name is replaced.
void MemoryFileSystem::MoveNode(const Place& from, const Place& to) {
  from.parent->children.erase(from.name);
  to.parent->children[to.name] = from.node;
  EntriesChanged(*from.parent, now_, changes_);
  EntriesChanged(*to.parent, now_, changes_);
}

// Three outcomes matter to callers. If only the last name is missing, parent is set, node is null
// and no error is given, so the name can be created. If an earlier part is missing or is a file,
// error is set and there is no parent. For "/" there is a node but no parent, which callers test
// before they unlink or rename. With mapStaged false the tree is read under its real names.
MemoryFileSystem::Place MemoryFileSystem::Find(const std::string& path, bool mapStaged) const {
  Place place;
  const std::string p = mapStaged ? Resolve(path) : Normalize(path);
  if (p.empty()) {
    place.error = ErrorCode::NotFound;
    return place;
  }
  if (p == "/") {
    place.node = root_;
    place.name = "/";
    return place;
  }
  NodePtr dir = root_;
  size_t pos = 1;
  // Walks all parts but the last. For /a/b/c it looks up a, then b, each of which must be a
  // directory, and stops with pos at c when no further slash is found.
  while (true) {
    const size_t slash = p.find('/', pos);
    if (slash == std::string::npos) break;
    const auto child = dir->children.find(p.substr(pos, slash - pos));
    if (child == dir->children.end()) {
      place.error = ErrorCode::NotFound;
      return place;
    }
    if (!child->second->directory) {
      place.error = ErrorCode::NotADirectory;
      return place;
    }
    dir = child->second;
    pos = slash + 1;
  }
  place.parent = dir;
  place.name = p.substr(pos);
  const auto found = dir->children.find(place.name);
  if (found != dir->children.end()) place.node = found->second;
  return place;
}

// --- Seeding and reading back ---

void MemoryFileSystem::MakeDirectories(const std::string& path) {
  const std::string p = Normalize(path);
  NodePtr dir = root_;
  size_t pos = 1;
  while (pos < p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    // Indexing adds an empty entry when the name is new, and the reference lets the next line fill
    // it in. An existing node is kept, so repeated calls do no harm. The last part of the path is
    // made a directory too.
    NodePtr& child = dir->children[p.substr(pos, slash - pos)];
    if (!child) child = NewNode(true, 0755);
    dir = child;
    pos = slash + 1;
  }
}

void MemoryFileSystem::PutFile(const std::string& path, const std::string& bytes, FileTime writeTime) {
  const std::string p = Normalize(path);
  MakeDirectories(ParentOf(p));
  // The parents were just made, so a file's Place has a parent to link into. The lookup does not
  // map the staged name: seeding works on the tree as it really is.
  Place place = Find(p, false);
  if (place.node && !place.node->directory) {
    // Rewritten as a program rewrites a file: the same file, its mode and
    // attributes kept.
    place.node->bytes = bytes;
    place.node->access = place.node->write = writeTime;
    Touch(*place.node);
    return;
  }
  NodePtr node = NewNode(false, 0644);
  node->bytes = bytes;
  node->creation = node->access = node->write = writeTime;
  place.parent->children[place.name] = node;
}

// Reads by real name, without the staged mapping. On failure it leaves both the string and the
// last error alone.
bool MemoryFileSystem::ReadFile(const std::string& path, std::string& bytes) const {
  const Place place = Find(path, false);
  if (!place.node || place.node->directory) return false;
  bytes = place.node->bytes;
  return true;
}

std::map<std::string, std::string> MemoryFileSystem::Contents(const std::string& root, bool userOnly) const {
  std::map<std::string, std::string> out;
  const Place top = Find(root, false);
  if (!top.node || !top.node->directory) return out;
  struct Level {
    const Node* dir;
    std::string rel;
  };
  std::vector<Level> todo{{top.node.get(), std::string()}};
  while (!todo.empty()) {
    const Level level = todo.back();
    todo.pop_back();
    for (const auto& [name, node] : level.dir->children) {
      // A directory skipped here is not put on the list, so everything beneath it is left out as
      // well.
      if (userOnly && (name[0] == '.' || IsOwnFileName(name))) continue;
      const std::string rel = level.rel.empty() ? name : level.rel + "/" + name;
      out[rel] = node->directory ? std::string("<dir>") : node->bytes;
      // Children wait on a stack, so directories are not visited in name order; the result is
      // still sorted because it is a map. The raw pointers hold because nothing changes the tree
      // during the walk.
      if (node->directory) todo.push_back({node.get(), rel});
    }
  }
  return out;
}

// --- Trusted roots ---

void MemoryFileSystem::SetTrustedRoots(const std::string& left, const std::string& right) {
  // Starting new roots also drops a staged directory still open, through the call below.
  ClearTrustedRoots();
  for (const std::string* root : {&left, &right})
    if (!root->empty()) roots_.push_back(Normalize(*root));
}

void MemoryFileSystem::ClearTrustedRoots() {
  // As on Linux, a staged directory not published by now stays under its
  // hidden name.
  stagedFinal_.clear();
  stagedHidden_.clear();
  stagedNode_.reset();
  roots_.clear();
}

bool MemoryFileSystem::InsideTrustedRoot(const std::string& path) {
  const std::string p = Normalize(path);
  for (const std::string& root : roots_)
    if (IsBelow(p, root)) return true;
  return false;
}

bool MemoryFileSystem::DirectoryStillInPlace(const std::string& dir) {
  const std::string p = Resolve(dir);
  bool covered = false;
  for (const std::string& root : roots_) covered = covered || p == root || IsBelow(p, root);
  // A directory outside the roots is not watched and counts as in place. Under a root, or at the
  // root itself, one that is missing or has become something else adds to moved_ and sets the
  // error.
  if (!covered) return true;
  const Place place = Find(dir);
  if (place.node && place.node->directory) return true;
  ++moved_;
  return FailWith(place.error != ErrorCode::None ? place.error
                                             : place.node ? ErrorCode::NotADirectory : ErrorCode::NotFound);
}

// --- Entries ---

void MemoryFileSystem::Fill(const Node& node, const std::string& name, bool dos, FindData& out) const {
  out = FindData();
  uint32_t attributes = dos ? node.dos & kDosBits : 0;
  if (node.directory) attributes |= platform::FILE_ATTRIBUTE_DIRECTORY;
  if ((node.mode & kOwnerWrite) == 0) attributes |= platform::FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = platform::FILE_ATTRIBUTE_NORMAL;
  out.dwFileAttributes = attributes;
  out.ftCreationTime = node.creation;
  out.ftLastAccessTime = node.access;
  out.ftLastWriteTime = node.write;
  const uint64_t size = node.directory ? 0 : node.bytes.size();
  // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives high 1 and low 0x40000000.
  out.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  out.nFileSizeLow = static_cast<uint32_t>(size);
  out.cFileName = name;
  out.mode = node.mode & 07777;
  // Records whether the DOS bits were included, so that LoadDosAttributes knows if it still has to
  // add them.
  out.dosLoaded = dos;
}

FileIdentity MemoryFileSystem::IdentityOf(const Node& node) const {
  FileIdentity id;
  id.known = true;
  id.dev = kDevice;
  id.ino = node.ino;
  id.size = node.directory ? 0 : node.bytes.size();
  // File times count in units of 100 ns, so 3 units after the Unix epoch give 300. Both values are
  // made signed before subtracting, so an earlier time comes out negative and does not wrap.
  id.mtimeNs = (static_cast<int64_t>(node.write) - static_cast<int64_t>(platform::kFileTimeUnixEpoch)) * 100;
  // A change number and not a time. Since now_ may be the same for many writes, this is what tells
  // apart two versions of equal size and write time.
  id.ctimeNs = static_cast<int64_t>(node.change);
  return id;
}

platform::Listing MemoryFileSystem::ListDirectory(const std::string& dir, bool dosAttributes) {
  platform::Listing listing;
  const Place place = Find(dir);
  ErrorCode error = place.error;
  // The order of these tests matters: the node is looked into only once it is known to exist.
  if (error == ErrorCode::None && !place.node) error = ErrorCode::NotFound;
  if (error == ErrorCode::None && !place.node->directory) error = ErrorCode::NotADirectory;
  if (error != ErrorCode::None) {
    listing.error = platform::ErrorFor(error);
    platform::SetLastError(listing.error);
    return listing;
  }
  listing.entries.reserve(place.node->children.size());
  for (const auto& [name, node] : place.node->children) {
    listing.entries.emplace_back();
    Fill(*node, name, dosAttributes, listing.entries.back());
  }
  listing.ok = true;
  return listing;
}

void MemoryFileSystem::LoadDosAttributes(const std::string& path, FindData& entry) {
  if (entry.dosLoaded) return;
  // Marked before the lookup, so an entry whose path has gone is not looked up again on each call.
  entry.dosLoaded = true;
  const uint32_t now = GetFileAttributes(path);
  if (now != platform::INVALID_FILE_ATTRIBUTES) platform::AddDosAttributes(entry, now);
}

bool MemoryFileSystem::GetEntry(const std::string& path, FindData& out, FileIdentity* identity) {
  // Cleared before anything can fail, so the caller never keeps an identity from an earlier call.
  if (identity != nullptr) *identity = FileIdentity{};
  const Place place = Find(path);
  if (!place.node) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
  // The name comes from the path the caller gave, so an entry for the staged directory shows its
  // final name and not the hidden one.
  Fill(*place.node, BaseName(StripTrailingSlashes(path)), true, out);
  if (identity != nullptr) *identity = IdentityOf(*place.node);
  return true;
}

uint32_t MemoryFileSystem::GetFileAttributes(const std::string& path) {
  const Place place = Find(path);
  if (!place.node) {
    FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
    return platform::INVALID_FILE_ATTRIBUTES;
  }
  FindData entry;
  Fill(*place.node, std::string(), true, entry);
  return entry.dwFileAttributes;
}

bool MemoryFileSystem::SetFileAttributes(const std::string& path, uint32_t attributes) {
  const Place place = Find(path);
  if (!place.node) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
  Node& node = *place.node;
  node.dos = attributes & kDosBits;
  // Read-only takes all three write bits away, but lifting it gives back only the owner's: 0666
  // becomes 0444 and then 0644. The DOS bits are replaced as a set, so one missing from the
  // argument is cleared.
  node.mode = (attributes & platform::FILE_ATTRIBUTE_READONLY) ? node.mode & ~0222u : node.mode | kOwnerWrite;
  Touch(node);
  return true;
}

// --- Names and directories ---

bool MemoryFileSystem::DeleteFile(const std::string& path) {
  const Place place = Find(path);
  if (!place.node) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
  if (place.node->directory) return FailWith(ErrorCode::IsADirectory);
  // A parent is certain here, because "/" is a directory and was refused above. Files open on the
  // node keep it and its bytes.
  place.parent->children.erase(place.name);
  EntriesChanged(*place.parent, now_, changes_);
  NoteDataChange(path);
  return true;
}

bool MemoryFileSystem::MoveFile(const std::string& from, const std::string& to) {
  const Place a = Find(from), b = Find(to);
  if (!a.node) return FailWith(a.error != ErrorCode::None ? a.error : ErrorCode::NotFound);
  if (!a.parent) return FailWith(ErrorCode::Busy);  // "/"
  // No parent and no error means the target is "/", which exists.
  if (!b.parent) return FailWith(b.error != ErrorCode::None ? b.error : ErrorCode::Exists);
  if (b.node) return FailWith(ErrorCode::Exists);
  // Moving a directory beneath itself would cut it off from the root and leave its nodes holding
  // each other in a circle.
  if (a.node->directory && IsBelow(Resolve(to), Resolve(from))) return FailWith(ErrorCode::Invalid);
  MoveNode(a, b);
  Touch(*a.node);
  NoteDataChange(from);
  NoteDataChange(to);
  return true;
}

bool MemoryFileSystem::CreateDirectory(const std::string& path) {
  const Place place = Find(path);
  if (place.node) return FailWith(ErrorCode::Exists);
  // "/" has a node and was refused as existing, so a missing parent here means the walk failed and
  // error is set.
  if (!place.parent) return FailWith(place.error);
  place.parent->children[place.name] = NewNode(true, 0777 & ~kUmask);
  EntriesChanged(*place.parent, now_, changes_);
  NoteDataChange(path);
  return true;
}

bool MemoryFileSystem::RemoveDirectory(const std::string& path) {
  const Place place = Find(path);
  if (!place.node) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
  if (!place.node->directory) return FailWith(ErrorCode::NotADirectory);
  if (!place.node->children.empty()) return FailWith(ErrorCode::NotEmpty);
  if (!place.parent) return FailWith(ErrorCode::Busy);
  place.parent->children.erase(place.name);
  EntriesChanged(*place.parent, now_, changes_);
  NoteDataChange(path);
  return true;
}

std::string MemoryFileSystem::NewTempName(const std::string& targetPath) {
  const std::string p = StripTrailingSlashes(targetPath);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  const std::string stem = TempStem(slash == std::string::npos ? p : p.substr(slash + 1));
  while (true) {
    char digits[kTempNameRandomDigits + 1];
    // Names come from a counter and not from chance, so equal runs give equal names. The number is
    // padded to 12 hex digits: 26 becomes 00000000001a. The loop passes over names already taken.
    std::snprintf(digits, sizeof digits, "%012llx", static_cast<unsigned long long>(++tempCounter_));
    const std::string candidate = dir + stem + digits;
    if (!Find(candidate).node) return candidate;
  }
}

bool MemoryFileSystem::CreateStagedDirectory(const std::string& path) {
  const std::string p = StripTrailingSlashes(path);
  // One directory can be staged at a time. Whether the final name is free is not looked at here
  // but in PublishStagedDirectory.
  if (!stagedFinal_.empty() || p == "/" || p == ".") return FailWith(ErrorCode::Busy);
  const std::string hidden = Normalize(NewTempName(p));
  const Place place = Find(hidden);
  if (!place.parent) return FailWith(place.error);
  NodePtr node = NewNode(true, 0777 & ~kUmask);
  place.parent->children[place.name] = node;
  EntriesChanged(*place.parent, now_, changes_);
  NoteDataChange(hidden);
  // Set last: from here on Resolve sends the final name to the hidden directory, and the lookups
  // above had to run without that.
  stagedFinal_ = Normalize(p);
  stagedHidden_ = hidden;
  stagedNode_ = node;
  return true;
}

bool MemoryFileSystem::StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) {
  if (stagedFinal_.empty()) return false;
  finalPath = stagedFinal_;
  hiddenPath = stagedHidden_;
  return true;
}

// Forgets the staging but leaves the directory in the tree under its hidden name, which the caller
// can receive through hiddenPath.
bool MemoryFileSystem::AbandonStagedDirectory(std::string* hiddenPath) {
  if (stagedFinal_.empty()) return FailWith(ErrorCode::NotFound);
  if (hiddenPath != nullptr) *hiddenPath = stagedHidden_;
  stagedFinal_.clear();
  stagedHidden_.clear();
  stagedNode_.reset();
  return true;
}

bool MemoryFileSystem::PublishStagedDirectory(std::string* hiddenPath) {
  if (stagedFinal_.empty()) return FailWith(ErrorCode::NotFound);
  const std::string finalPath = stagedFinal_, hidden = stagedHidden_;
  const NodePtr made = stagedNode_;
  // The names are copied first because this clears them. It must come before the lookups:
  // otherwise Find would map the final name to the hidden one and the target would seem to exist.
  // The staging is over even when a step below fails.
  AbandonStagedDirectory(hiddenPath);
  const Place a = Find(hidden), b = Find(finalPath);
  if (!a.node) return FailWith(a.error != ErrorCode::None ? a.error : ErrorCode::NotFound);
  // Only the directory made for the copy takes the name.
  if (a.node != made) return FailWith(ErrorCode::NotADirectory);
  if (!b.parent) return FailWith(b.error);
  if (b.node) return FailWith(ErrorCode::Exists);
  MoveNode(a, b);
  NoteDataChange(finalPath);
  return true;
}

std::vector<std::string> MemoryFileSystem::StaleStagedDirectories(const std::string& top) {
  const std::string p = StripTrailingSlashes(top);
  if (p.empty() || p == "/" || p.find('/') == std::string::npos) return {};
  const std::string full = Normalize(p);
  const std::string parent = ParentOf(full);
  const std::string stem = TempStem(BaseName(full));
  const Place place = Find(parent, false);
  if (!place.node || !place.node->directory) return {};
  std::vector<std::string> stale;
  // A match needs the stem of this very target, the exact length and a well-formed temporary name,
  // so directories staged for other targets and ordinary ones stay off the list.
  for (const auto& [name, node] : place.node->children)
    if (node->directory && name.size() == stem.size() + kTempNameRandomDigits && name.compare(0, stem.size(), stem) == 0 &&
        IsTempName(name))
      stale.push_back(parent + "/" + name);
  return stale;
}

// The whole tree goes at once: memory holds no link to follow out of it.
bool MemoryFileSystem::RemoveStaleStagedDirectory(const std::string& path) {
  // The path is already the real name, so the staged mapping is left out. Unlinking the top node
  // frees the tree under it, apart from nodes still held by open files.
  const Place place = Find(path, false);
  if (!place.node) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
  if (!place.node->directory) return FailWith(ErrorCode::NotADirectory);
  place.parent->children.erase(place.name);
  EntriesChanged(*place.parent, now_, changes_);
  return true;
}

std::vector<platform::PathError> MemoryFileSystem::RemoveStaleStagedDirectories(const std::string& top) {
  std::vector<platform::PathError> failed;
  // Goes on after a failure, and takes the error at once, before the next removal can replace it.
  for (const std::string& path : StaleStagedDirectories(top))
    if (!RemoveStaleStagedDirectory(path)) failed.push_back({path, platform::LastError()});
  return failed;
}

std::string MemoryFileSystem::PathOnDisk(const std::string& path) {
  // With nothing staged the path comes back exactly as given; otherwise trailing slashes are
  // dropped first so that the names can be compared.
  if (stagedFinal_.empty()) return path;
  std::string p = StripTrailingSlashes(path);
  if (p == stagedFinal_ || IsBelow(p, stagedFinal_)) p.replace(0, stagedFinal_.size(), stagedHidden_);
  return p;
}

bool MemoryFileSystem::DirectoryExists(const std::string& path) {
  const Place place = Find(path);
  if (place.node && place.node->directory) return true;
  return FailWith(place.error != ErrorCode::None ? place.error
                                             : place.node ? ErrorCode::NotADirectory : ErrorCode::NotFound);
}

bool MemoryFileSystem::PathExists(const std::string& path) {
  const Place place = Find(path);
  if (place.node) return true;
  return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
}

std::string MemoryFileSystem::CanonicalPath(const std::string& path) { return Normalize(path); }

std::vector<platform::DirectoryIdentity> MemoryFileSystem::DirectoryAncestry(const std::string& path, bool& exists) {
  std::vector<platform::DirectoryIdentity> chain;
  std::string head = Normalize(path);
  exists = !head.empty();
  if (head.empty()) return chain;
  // Climbs to the nearest directory that exists and ends at "/" at the latest. For /a/x/y where
  // only /a exists, head becomes /a, exists is false, and the chain holds /a and then "/".
  while (true) {
    const Place place = Find(head, false);
    if (place.node && place.node->directory) break;
    exists = false;
    head = ParentOf(head);
  }
  // From "/" down to `head`, then reversed: each directory's own id.
  std::vector<NodePtr> down{root_};
  size_t pos = 1;
  while (pos < head.size()) {
    size_t slash = head.find('/', pos);
    if (slash == std::string::npos) slash = head.size();
    down.push_back(down.back()->children.at(head.substr(pos, slash - pos)));
    pos = slash + 1;
  }
  for (auto it = down.rbegin(); it != down.rend(); ++it) chain.push_back({kDevice, (*it)->ino});
  return chain;
}

bool MemoryFileSystem::PlaceOnFileSystem(const std::string& canonicalPath, platform::FileSystemPlace& out) {
  out.device = "0:1";
  out.path = canonicalPath;
  return true;
}

bool MemoryFileSystem::SetCurrentDirectory(const std::string& path) {
  const Place place = Find(path);
  if (!place.node) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
  if (!place.node->directory) return FailWith(ErrorCode::NotADirectory);
  // Stores the resolved path, so inside a staged directory the hidden name is kept.
  cwd_ = Resolve(path);
  return true;
}

std::string MemoryFileSystem::GetFullPathName(const std::string& name) { return GetFullPathNameConst(name); }

std::string MemoryFileSystem::GetFullPathNameConst(const std::string& name) const {
  return mirrovel::LexicalFullPath(cwd_, name);
}

// --- Files ---

File MemoryFileSystem::OpenNode(NodePtr node, std::string path, bool write, bool append) {
  return File(std::make_unique<MemoryOpenFile>(*this, std::move(node), write, append), std::move(path));
}

File MemoryFileSystem::OpenForRead(const std::string& path, FindData* entry) {
  const Place place = Find(path);
  if (!place.node) {
    FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
    return File();
  }
  if (place.node->directory) {
    FailWith(ErrorCode::IsADirectory);
    return File();
  }
  // The DOS bits are left out here and can be added later by LoadDosAttributes on the open file.
  if (entry != nullptr) Fill(*place.node, BaseName(StripTrailingSlashes(path)), false, *entry);
  return OpenNode(place.node, path, false, false);
}

bool MemoryFileSystem::StatOpenFile(const File& file, FindData& out) {
  const NodePtr node = NodeOf(file);
  if (!node) return FailWith(ErrorCode::BadFile);
  // The data is the node's own, so it stays current after a rename or deletion, while the name is
  // the one the file was opened under.
  Fill(*node, BaseName(StripTrailingSlashes(file.path())), false, out);
  return true;
}

void MemoryFileSystem::LoadDosAttributes(const File& file, FindData& entry) {
  if (entry.dosLoaded) return;
  entry.dosLoaded = true;
  if (const NodePtr node = NodeOf(file)) platform::AddDosAttributes(entry, node->dos);
}

bool MemoryFileSystem::SetDosAttributesOfNewFile(File& file, uint32_t attributes) {
  const NodePtr node = NodeOf(file);
  if (!node) return FailWith(ErrorCode::BadFile);
  // Nothing to set leaves the node untouched, so its change number, and with it its identity,
  // stays the same.
  if ((attributes & kDosBits) == 0) return true;
  node->dos = attributes & kDosBits;
  Touch(*node);
  return true;
}

File MemoryFileSystem::OpenForAppend(const std::string& path, bool /*refuseLinks: there are no links*/) {
  const Place place = Find(path);
  // Only a failed walk lacks both. "/" has a node and is refused as a directory just below.
  if (!place.parent && !place.node) {
    FailWith(place.error);
    return File();
  }
  if (place.node && place.node->directory) {
    FailWith(ErrorCode::IsADirectory);
    return File();
  }
  NodePtr node = place.node;
  if (!node) {
    node = NewNode(false, 0666 & ~kUmask);
    place.parent->children[place.name] = node;
    EntriesChanged(*place.parent, now_, changes_);
  }
  return OpenNode(node, path, true, true);
}

File MemoryFileSystem::CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  const Place target = Find(targetPath);
  if (!target.parent) {
    FailWith(target.error != ErrorCode::None ? target.error : ErrorCode::Invalid);
    return File();
  }
  const std::string made = NewTempName(targetPath);
  const Place place = Find(made);
  // Starts readable and writable by the owner alone; SetTimesAndMode can give the final mode
  // later. Unlike a file from CreateNewFileFor, this one shows in the directory under its
  // temporary name at once.
  NodePtr node = NewNode(false, 0600);
  place.parent->children[place.name] = node;
  EntriesChanged(*place.parent, now_, changes_);
  tempPath = made;
  return OpenNode(node, made, true, false);
}

long MemoryFileSystem::CopyFileRange(File& from, File& to, size_t size) {
  MemoryOpenFile* in = OwnOpenFile(from);
  MemoryOpenFile* out = OwnOpenFile(to);
  if (in == nullptr || out == nullptr) {
    FailWith(ErrorCode::BadFile);
    return -1;
  }
  return in->CopyTo(*out, to, size);
}

bool MemoryFileSystem::SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  const NodePtr node = NodeOf(file);
  if (!node) return FailWith(ErrorCode::BadFile);
  node->access = source.ftLastAccessTime;
  // Has to come after the last write to the file, because each Write sets the write time back to
  // now_.
  node->write = source.ftLastWriteTime;
  node->mode = mode & 07777;
  Touch(*node);
  return true;
}

// A null expected means an unconditional rename. Changed is returned when the target is not the
// file expected, Failed for all else that stops the rename; in both cases the tree is left as it
// was.
platform::ReplaceResult MemoryFileSystem::RenameOver(const std::string& from, const std::string& to,
                                                     const FileIdentity* expected) {
  using platform::ReplaceResult;
  const Place a = Find(from), b = Find(to);
  if (!a.node || !a.parent) {
    FailWith(a.error != ErrorCode::None ? a.error : ErrorCode::NotFound);
    return ReplaceResult::Failed;
  }
  if (expected != nullptr) {
    // The last look at the target before the rename.
    if (!b.node || b.node->directory) {
      FailWith(b.node ? ErrorCode::Moved : b.error != ErrorCode::None ? b.error : ErrorCode::NotFound);
      return ReplaceResult::Changed;
    }
    const FileIdentity now = IdentityOf(*b.node);
    // All five fields must agree. The change number catches a rewrite that kept both size and
    // write time.
    if (now.dev != expected->dev || now.ino != expected->ino || now.size != expected->size ||
        now.mtimeNs != expected->mtimeNs || now.ctimeNs != expected->ctimeNs) {
      FailWith(ErrorCode::Moved);
      return ReplaceResult::Changed;
    }
  }
  if (!b.parent) {
    FailWith(b.error);
    return ReplaceResult::Failed;
  }
  // The target may be replaced only by its own kind, and a directory only when it is empty, as
  // with rename on Linux.
  if (b.node && b.node != a.node) {
    if (b.node->directory && !a.node->directory) {
      FailWith(ErrorCode::IsADirectory);
      return ReplaceResult::Failed;
    }
    if (!b.node->directory && a.node->directory) {
      FailWith(ErrorCode::NotADirectory);
      return ReplaceResult::Failed;
    }
    if (b.node->directory && !b.node->children.empty()) {
      FailWith(ErrorCode::NotEmpty);
      return ReplaceResult::Failed;
    }
  }
  if (a.node->directory && IsBelow(Resolve(to), Resolve(from))) {
    FailWith(ErrorCode::Invalid);
    return ReplaceResult::Failed;
  }
  // Renaming a file onto itself succeeds and changes nothing in the node or its directory.
  if (b.node != a.node) {
    MoveNode(a, b);
    Touch(*a.node);
  }
  NoteDataChange(to);
  return ReplaceResult::Done;
}

bool MemoryFileSystem::ReplaceFile(const std::string& from, const std::string& to) {
  return RenameOver(from, to, nullptr) == platform::ReplaceResult::Done;
}

platform::ReplaceResult MemoryFileSystem::ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                                                 const FileIdentity& expected) {
  // An identity that was never filled in is refused as a bad argument, so that it is not reported
  // as a changed target.
  if (!expected.known) {
    FailWith(ErrorCode::Invalid);
    return platform::ReplaceResult::Failed;
  }
  return RenameOver(from, to, &expected);
}

File MemoryFileSystem::CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) {
  tempPath.clear();
  const Place target = Find(targetPath);
  if (!target.parent) {
    FailWith(target.error != ErrorCode::None ? target.error : ErrorCode::IsADirectory);
    return File();
  }
  // A mode without owner write falls back to 0600, so the new file can be written before its final
  // mode is set: 0664 gives 0644, and 0444 gives 0600.
  const uint32_t made = ((mode & kOwnerWrite) != 0 ? mode & 0777 : 0600) & ~kUmask;
  const std::string stripped = StripTrailingSlashes(targetPath);
  NodePtr node = NewNode(false, made);
  File file;
  if (!stagedFinal_.empty() && IsBelow(Normalize(stripped), stagedFinal_)) {
    // Nobody sees a staged directory: the file takes its name at once.
    if (target.node) {
      FailWith(ErrorCode::Exists);
      return File();
    }
    target.parent->children[target.name] = node;
    EntriesChanged(*target.parent, now_, changes_);
    tempPath = stripped;
    // The tree already holds the final name, which tempPath returns, but the open file carries a
    // temporary name as it does in the other branch.
    file = OpenNode(node, NewTempName(stripped), true, false);
    file.SetInStagedDirectory(true);
  } else {
    // A file without a name until PublishNewFile, named for fault rules as
    // a temporary file would be.
    file = OpenNode(node, NewTempName(stripped), true, false);
    // The node is in no directory yet and lives only through this open file; closing it without
    // publishing discards the bytes. tempPath stays empty, and a taken target name is found out
    // only on publishing.
    file.SetUnnamed(true);
  }
  file.SetMadeMode(static_cast<int>(made));
  return file;
}

// Finishes each way a file can have been made: one in a staged directory already has its name, a
// temporary one is moved, and an unnamed one is linked here. None of them replaces an existing
// target.
bool MemoryFileSystem::PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) {
  if (file.inStagedDirectory()) {
    file.SetInStagedDirectory(false);
    NoteDataChange(targetPath);
    return true;
  }
  if (!file.unnamed()) return MoveFile(tempPath, targetPath);
  const NodePtr node = NodeOf(file);
  if (!node) return FailWith(ErrorCode::BadFile);
  const Place place = Find(targetPath);
  if (place.node) return FailWith(ErrorCode::Exists);
  if (!place.parent) return FailWith(place.error);
  place.parent->children[place.name] = node;
  EntriesChanged(*place.parent, now_, changes_);
  // Cleared only after the link is made, so a file whose publishing failed is still unnamed and
  // can be published under another name.
  file.SetUnnamed(false);
  NoteDataChange(targetPath);
  return true;
}

bool MemoryFileSystem::IsTempName(const std::string& nameOrPath) {
  constexpr size_t markerLen = std::char_traits<char>::length(kTempNameMarker);
  const size_t slash = nameOrPath.rfind('/');
  std::string_view name(nameOrPath);
  if (slash != std::string::npos) name.remove_prefix(slash + 1);
  // The shortest name allowed is a dot, the marker and the digits. This test also keeps the
  // subtraction below from wrapping.
  if (name.size() < 1 + markerLen + kTempNameRandomDigits || name[0] != '.') return false;
  const size_t marker = name.size() - kTempNameRandomDigits - markerLen;
  if (marker < 1 || name.substr(marker, markerLen) != kTempNameMarker) return false;
  // Only lowercase hex digits count, which is the form NewTempName writes.
  for (const char c : name.substr(marker + markerLen))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// --- Durability ---

void MemoryFileSystem::NoteDataChange(const std::string& /*path*/) { pending_ = true; }

void MemoryFileSystem::DataBarrier() {
  // Counts a barrier only if a change was noted since the last one, so repeated calls without
  // changes add nothing.
  if (pending_) ++barriers_;
  pending_ = false;
}

// Memory has nothing to flush, so this only checks that the file is one of this door's; pending_
// is left alone.
bool MemoryFileSystem::FlushFile(File& file) { return NodeOf(file) ? true : FailWith(ErrorCode::BadFile); }

// --- Whole files and patches ---

bool MemoryFileSystem::WriteFileAtomically(const std::string& path, const std::string& data, bool /*flush*/) {
  const Place place = Find(path);
  if (!place.parent) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::Exists);
  // Anything but a file in its place is not ours to replace.
  if (place.node && place.node->directory) return FailWith(ErrorCode::Exists);
  // A new node takes the name, with the old file's mode, and the old node is not written to. Files
  // already open keep reading the old bytes, and the identity changes with the new number.
  NodePtr node = NewNode(false, place.node ? place.node->mode : 0666 & ~kUmask);
  node->bytes = data;
  place.parent->children[place.name] = node;
  EntriesChanged(*place.parent, now_, changes_);
  return true;
}

bool MemoryFileSystem::ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) {
  data.clear();
  if (identity != nullptr) *identity = FileIdentity{};
  const Place place = Find(path);
  if (!place.node) return FailWith(place.error != ErrorCode::None ? place.error : ErrorCode::NotFound);
  if (place.node->directory) return FailWith(ErrorCode::IsADirectory);
  data = place.node->bytes;
  if (identity != nullptr) *identity = IdentityOf(*place.node);
  return true;
}

platform::PatchResult MemoryFileSystem::OverwriteInPlace(const std::string& path, FileIdentity& expected,
                                                         const std::vector<platform::Patch>& patches, bool /*flush*/,
                                                         const std::string& append) {
  using platform::PatchResult;
  if (!expected.known || (patches.empty() && append.empty())) return PatchResult::NotApplicable;
  for (const platform::Patch& p : patches) {
    // Wraps around for an empty patch, which is why the test for empty bytes comes first below. A
    // patch must end inside the old size and stay within one sector: with sector size S, 4 bytes
    // at offset S - 2 end at S + 1, in the next sector, and are refused.
    const uint64_t last = p.offset + p.bytes.size() - 1;
    if (p.bytes.empty() || last >= expected.size || p.offset / platform::kSectorSize != last / platform::kSectorSize)
      return PatchResult::NotApplicable;
  }
  const Place place = Find(path);
  if (!place.node || place.node->directory) return PatchResult::NotApplicable;
  const FileIdentity now = IdentityOf(*place.node);
  if (now.dev != expected.dev || now.ino != expected.ino || now.size != expected.size ||
      now.mtimeNs != expected.mtimeNs || now.ctimeNs != expected.ctimeNs)
    return PatchResult::NotApplicable;
  Node& node = *place.node;
  // The patches were checked against the old size, so they cannot reach into the appended bytes.
  // All checks are done by now, so NotApplicable always means the file was left alone.
  node.bytes += append;
  for (const platform::Patch& p : patches) node.bytes.replace(p.offset, p.bytes.size(), p.bytes);
  node.write = now_;
  Touch(node);
  const FileIdentity after = IdentityOf(node);
  // Brings the caller's identity up to date so that a further patch can follow without reading the
  // file again. Device and file number need no update, as the node is the same.
  expected.size = after.size;
  expected.mtimeNs = after.mtimeNs;
  expected.ctimeNs = after.ctimeNs;
  return PatchResult::Done;
}

}  // namespace testing_fs
