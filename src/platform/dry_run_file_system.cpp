// The door that records changes instead of making them (see
// dry_run_file_system.h).

#include "platform/dry_run_file_system.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "platform/path_names.h"

namespace platform {

namespace {

// The attribute bits a node stores in `dos`. Read-only is not among them: it is worked out from
// the owner's write bit of `mode`, so the two cannot disagree.
constexpr uint32_t kDosBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// Taken off the mode of what the overlay creates: a directory gets 0777 & ~022 = 0755, an
// appended-to new file 0666 & ~022 = 0644.
constexpr uint32_t kUmask = 022;
constexpr uint32_t kOwnerWrite = 0200;
// No device of the system has this number: identities made here never
// equal one of a real file.
constexpr uint64_t kDryDevice = ~uint64_t(0);

Error NotKept() {
  return Error{ErrorCode::Unsupported, "a dry run keeps no content of the files it copies"};
}

// The root already ends in a slash. Joining it like other directories would give "//name", which
// is not the key that name has in the overlay.
std::string Below(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// `known` is not compared, so ReplaceFileIfUnchanged and OverwriteInPlace refuse an unknown
// expected identity before coming here. The change time is what catches an overlay change that
// leaves size and write time alone, as Touch gives the node a new one.
bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs;
}

}  // namespace

// One changed path of the overlay. Nodes are shared: the path map holds one as long as it has a
// name, an open file holds it as long as it is open, and a staged directory is remembered by its
// node. A path with no node on it or above it still belongs to the door below.
struct DryRunFileSystem::Node {
  enum class Kind { Whiteout, Directory, File };
  // What a file's bytes are: kept here, the lower file's (plus `bytes`
  // appended), or only counted (a copy of a user file).
  enum class Content { Kept, Lower, Counted };
  Kind kind = Kind::File;
  Content content = Content::Kept;
  // A directory: the lower directory whose entries show in it (empty for a
  // new one). A file of Content::Lower: the lower file.
  std::string lower;
  std::string bytes;
  // The lower file's size when the node was made. Reading the lower part stops here, so appended
  // bytes keep their offsets even if the lower file grows during the run.
  uint64_t lowerSize = 0;
  uint64_t counted = 0;
  FileTime creation = 0, access = 0, write = 0;
  uint32_t mode = 0644;
  uint32_t dos = 0;
  // A made node stays on the dry device. One that stands for a lower entry takes over that entry's
  // real numbers when they can be had, which NoteDataChange relies on to tell the file system.
  uint64_t dev = kDryDevice, ino = 0;
  int64_t change = 0;
  // The door below may hold something at this path: taking the node away
  // leaves a whiteout.
  bool shadows = false;

  // For a lower file of 100 bytes with 20 appended this gives 120. A counted file has no bytes to
  // measure, only the furthest end that was written.
  uint64_t Size() const {
    switch (content) {
      case Content::Kept:
        return bytes.size();
      case Content::Lower:
        return lowerSize + bytes.size();
      case Content::Counted:
        return counted;
    }
    return 0;
  }
};

// An open file of the overlay: the node itself, so that it follows a rename
// and outlives a deletion, as a descriptor does. Reading a file of
// Content::Lower reads the lower file, then what was appended.
class DryOpenFile final : public OpenFile {
 public:
  DryOpenFile(DryRunFileSystem& fs, std::shared_ptr<DryRunFileSystem::Node> node, bool write, bool append)
      : fs_(fs), node_(std::move(node)), write_(write), append_(append) {}
  // Serves one call from up to two sources under a single position. With a lower size of 100, 20
  // appended bytes and the position at 90, a read of 64 takes 10 bytes from the lower file and 20
  // from `bytes`, and returns 30. A file opened for writing cannot be read.
  long Read(const File&, void* buffer, size_t size, size_t expected) override {
    using Content = DryRunFileSystem::Node::Content;
    if (write_) {
      FailWith(ErrorCode::BadFile);
      return -1;
    }
    if (node_->content == Content::Counted) {
      SetLastError(NotKept());
      return -1;
    }
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    if (node_->content == Content::Lower && position_ < node_->lowerSize) {
      // The lower file is opened at the first read that needs it and stays open for the later
      // ones. It is found by the node's lower path, which a rename in the overlay does not change.
      if (!lower_.IsOpen()) {
        lower_ = fs_.lower_.OpenForRead(node_->lower, nullptr);
        if (!lower_.IsOpen()) return -1;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size, node_->lowerSize - position_));
      const long got = lower_.Read(out, want, std::min(expected, want));
      if (got < 0) return -1;
      done = static_cast<size_t>(got);
      position_ += done;
      // A short read ends the call here. Going on to the appended bytes would join them to the
      // wrong place; the position is still inside the lower part, so the next call resumes there.
      if (done < want) return static_cast<long>(done);
    }
    const uint64_t base = node_->content == Content::Lower ? node_->lowerSize : 0;
    const std::string& bytes = node_->bytes;
    if (done < size && position_ >= base && position_ - base < bytes.size()) {
      const size_t n = std::min<size_t>(size - done, bytes.size() - static_cast<size_t>(position_ - base));
      bytes.copy(out + done, n, static_cast<size_t>(position_ - base));
      done += n;
      position_ += n;
    }
    return static_cast<long>(done);
  }
  // Appending moves to the current end before each write, so two handles on one node do not
  // overwrite each other. Each write also sets the write time to now, so SetTimesAndMode has to
  // come after the last one if its times are to stay.
  long Write(const File&, const void* data, size_t size) override {
    using Content = DryRunFileSystem::Node::Content;
    if (!write_) {
      FailWith(ErrorCode::BadFile);
      return -1;
    }
    DryRunFileSystem::Node& node = *node_;
    if (append_) position_ = node.Size();
    if (node.content == Content::Counted) {
      // Only the furthest end reached is kept. Writing 10 bytes at position 0 of a file already
      // counted as 50 leaves it at 50.
      node.counted = std::max<uint64_t>(node.counted, position_ + size);
    } else {
      // Kept bytes (a new file, or what is appended to a lower one).
      const uint64_t base = node.content == Content::Lower ? node.lowerSize : 0;
      // The place within `bytes`, which for a lower file starts where that file ends: with 100
      // lower bytes and 20 already appended, the position is 120 and the new bytes go in at 20.
      const size_t at = static_cast<size_t>(position_ - std::min(position_, base));
      // The string is grown first because replace() needs its start to lie within the string and
      // would otherwise throw.
      if (node.bytes.size() < at + size) node.bytes.resize(at + size);
      node.bytes.replace(at, size, static_cast<const char*>(data), size);
    }
    position_ += size;
    node.write = FileTimeNow();
    fs_.Touch(node);
    return static_cast<long>(size);
  }
  // Lets go of the node. A file still without a name has no other owner, so PublishNewFile must
  // run before the close or the file is gone.
  bool Close() override {
    lower_.Close();
    node_.reset();
    return true;
  }
  const std::shared_ptr<DryRunFileSystem::Node>& node() const { return node_; }
  bool writing() const { return write_; }

 private:
  DryRunFileSystem& fs_;
  std::shared_ptr<DryRunFileSystem::Node> node_;
  bool write_, append_;
  uint64_t position_ = 0;
  File lower_;
};

namespace {

// Null for a file that the door below opened. Callers use this to choose: queries are passed down,
// while changes to a file are refused, so that nothing real is altered through a handle.
std::shared_ptr<DryRunFileSystem::Node> NodeOf(const File& file) {
  const auto* open = dynamic_cast<const DryOpenFile*>(file.open());
  return open != nullptr ? open->node() : nullptr;
}

}  // namespace

DryRunFileSystem::DryRunFileSystem(FileSystem& lower) : lower_(lower) {}

DryRunFileSystem::~DryRunFileSystem() = default;

// --- The overlay itself ---

std::string DryRunFileSystem::Normalize(const std::string& path) const {
  // Until SetCurrentDirectory has succeeded here, relative names follow the lower door's current
  // directory; after that they follow `cwd_`, which may be a directory that exists only in the
  // overlay. Trailing slashes go so that one directory has one key.
  const std::string full = cwd_.empty() ? lower_.GetFullPathName(path) : mirrovel::LexicalFullPath(cwd_, path);
  return StripTrailingSlashes(full);
}

// Gives the key under which the overlay stores a path. While a directory is staged, its final name
// and what lies below it are turned into the hidden name: with /b/new staged as /b/tmp, /b/new/f
// becomes /b/tmp/f. Code that needs the final name itself uses Normalize instead.
std::string DryRunFileSystem::Resolve(const std::string& path) const {
  std::string p = Normalize(path);
  if (!stagedFinal_.empty() && (p == stagedFinal_ || IsBelow(p, stagedFinal_)))
    p.replace(0, stagedFinal_.size(), stagedHidden_);
  return p;
}

// Walks up from the path, and the nearest node decides. A whiteout hides what is below it, a file
// cannot have entries, and a new directory has only entries with nodes of their own. A directory
// taken from below redirects the rest: if lower /a/old was moved to /a/new, then /a/new/x is
// looked up as /a/old/x.
DryRunFileSystem::Where DryRunFileSystem::Locate(const std::string& resolved) const {
  Where where;
  if (resolved.empty() || resolved[0] != '/') {
    where.kind = Where::Kind::Missing;
    return where;
  }
  if (!nodes_.empty()) {
    std::string q = resolved;
    while (true) {
      const auto it = nodes_.find(q);
      if (it != nodes_.end()) {
        const Node& n = *it->second;
        if (n.kind == Node::Kind::Whiteout) {
          where.kind = Where::Kind::Missing;
          return where;
        }
        // `q` only ever gets shorter, so equal length means that the node is the path's own and
        // not that of a directory above it.
        if (q.size() == resolved.size()) {
          where.kind = Where::Kind::Overlay;
          where.node = it->second;
          return where;
        }
        if (n.kind == Node::Kind::File || n.lower.empty()) {
          where.kind = Where::Kind::Missing;
          where.error = n.kind == Node::Kind::File ? ErrorCode::NotADirectory : ErrorCode::NotFound;
          return where;
        }
        where.lower = n.lower + resolved.substr(q.size());
        return where;
      }
      // The root is looked up like any other path before the walk stops, since it can have a node
      // too.
      if (q == "/") break;
      q = ParentOf(q);
    }
  }
  where.lower = resolved;
  return where;
}

// Adds the entry's record to what Locate found. When nothing usable is there, `error` says why,
// and Exists together with `exists` false means that a link or a device occupies the name. Callers
// test for that pair and turn it into the error that fits their operation. `wantIdentity` matters
// only for lower entries; an overlay node's identity is filled in regardless.
DryRunFileSystem::Found DryRunFileSystem::Examine(const std::string& resolved, bool wantIdentity) {
  Found found;
  const Where where = Locate(resolved);
  switch (where.kind) {
    case Where::Kind::Missing:
      found.error = where.error;
      break;
    case Where::Kind::Overlay:
      found.exists = true;
      found.node = where.node;
      found.directory = where.node->kind == Node::Kind::Directory;
      Fill(*where.node, BaseName(resolved), true, found.data);
      found.identity = IdentityOf(*where.node);
      break;
    case Where::Kind::Lower:
      found.lower = where.lower;
      if (lower_.GetEntry(where.lower, found.data, wantIdentity ? &found.identity : nullptr)) {
        found.exists = true;
        found.fromLower = true;
        found.directory = found.data.IsDirectory();
        // The lower path can end in another name when a directory or file was renamed in the
        // overlay, so the record gets the name that was asked for.
        found.data.cFileName = BaseName(resolved);
      } else {
        found.error = LastError().code;
        // Something that is neither a file nor a directory (a link, a
        // device) stands there.
        if (found.error == ErrorCode::Invalid) found.error = ErrorCode::Exists;
      }
      break;
  }
  return found;
}

// The check before a name is created. The root has no parent and fails with Busy, which some
// callers replace by an error of their own. A link or device where the parent should be is
// reported as NotADirectory.
bool DryRunFileSystem::ParentIsDirectory(const std::string& resolved) {
  if (resolved == "/") return FailWith(ErrorCode::Busy);
  const Found parent = Examine(ParentOf(resolved));
  if (parent.exists && parent.directory) return true;
  if (parent.exists) return FailWith(ErrorCode::NotADirectory);
  return FailWith(parent.error == ErrorCode::Exists ? ErrorCode::NotADirectory : parent.error);
}

// Makes a node with the current time and an inode number of its own, but gives it no name: it
// shows in the overlay only once Put has been called. The caller also sets `shadows`, as that
// depends on the path.
DryRunFileSystem::NodePtr DryRunFileSystem::NewNode(bool directory, uint32_t mode) {
  auto node = std::make_shared<Node>();
  node->kind = directory ? Node::Kind::Directory : Node::Kind::File;
  node->mode = mode & 07777;
  node->creation = node->access = node->write = FileTimeNow();
  node->ino = nextIno_++;
  Touch(*node);
  return node;
}

// A node standing for what the door below holds (`found.fromLower`): the
// same file or directory, its record as it was when first changed.
DryRunFileSystem::NodePtr DryRunFileSystem::NodeFromLower(const Found& found) {
  auto node = std::make_shared<Node>();
  node->kind = found.directory ? Node::Kind::Directory : Node::Kind::File;
  // Set for directories as well as files. For a directory, `lower` is what Locate and ListResolved
  // follow to reach the entries that have not been changed.
  node->content = Node::Content::Lower;
  node->lower = found.lower;
  node->lowerSize = found.directory ? 0 : found.data.Size();
  node->creation = found.data.ftCreationTime;
  node->access = found.data.ftLastAccessTime;
  node->write = found.data.ftLastWriteTime;
  node->mode = found.data.mode;
  node->dos = found.data.dwFileAttributes & kDosBits;
  FileIdentity identity = found.identity;
  FindData again;
  // The real device and inode are kept so that the entry is still recognised as the same one after
  // it gains a node. If the caller did not ask for the identity, it is fetched now; if it cannot
  // be had, the node gets a made-up number on the dry device.
  if (identity.known || (lower_.GetEntry(found.lower, again, &identity) && identity.known)) {
    node->dev = identity.dev;
    node->ino = identity.ino;
  } else {
    node->ino = nextIno_++;
  }
  // True for the path where the entry was found. A rename sets it anew for the target path.
  node->shadows = true;
  Touch(*node);
  return node;
}

// Every change of a node changes its change time, so that an identity taken
// before tells it apart. Negative: no real change time is.
void DryRunFileSystem::Touch(Node& node) { node.change = -(++changes_); }

// Stores the node, replacing one already there, and enters its name in the parent's set. Whiteouts
// are entered too: ListResolved uses that set to drop the lower entries that they hide. `nodes_`
// and `children_` must change together, hence Put and Unindex.
void DryRunFileSystem::Put(const std::string& resolved, NodePtr node) {
  nodes_[resolved] = std::move(node);
  if (resolved != "/") children_[ParentOf(resolved)].insert(BaseName(resolved));
}

// A set that becomes empty is dropped, so ListResolved can return the lower listing untouched for
// a directory with no changes in it.
void DryRunFileSystem::Unindex(const std::string& resolved) {
  const auto parent = children_.find(ParentOf(resolved));
  if (parent == children_.end()) return;
  parent->second.erase(BaseName(resolved));
  if (parent->second.empty()) children_.erase(parent);
}

// The map is sorted, so everything below a directory is one run of keys that starts at its prefix.
// The slash at the end of the prefix keeps neighbours out: erasing below /a/b leaves /a/b itself
// and /a/bc alone.
void DryRunFileSystem::EraseBelow(const std::string& resolved) {
  const std::string prefix = resolved == "/" ? "/" : resolved + "/";
  auto it = nodes_.lower_bound(prefix);
  while (it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
    // Its parent may be a directory of the door below, without a node.
    Unindex(it->first);
    it = nodes_.erase(it);
  }
}

// Takes a path and everything below it out of the overlay. If the door below may hold something
// there, a whiteout takes its place, since the lower entry would otherwise come back. One whiteout
// covers a whole tree because Locate stops at the nearest node.
void DryRunFileSystem::Remove(const std::string& resolved, bool shadowsLower) {
  EraseBelow(resolved);
  if (shadowsLower) {
    auto whiteout = std::make_shared<Node>();
    whiteout->kind = Node::Kind::Whiteout;
    whiteout->shadows = true;
    Put(resolved, std::move(whiteout));
    return;
  }
  if (nodes_.erase(resolved) != 0) Unindex(resolved);
}

// Renames the nodes below a directory: moving /a/x to /a/y turns /a/x/f into "/a/y" + "/f". They
// are all taken out before the first is put back, so the walk never meets a key it has just added.
// Whiteouts move along, keeping deleted entries hidden; entries without nodes follow through the
// directory's `lower`.
void DryRunFileSystem::MoveBelow(const std::string& from, const std::string& to) {
  const std::string prefix = from + "/";
  std::vector<std::pair<std::string, NodePtr>> moving;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    moving.emplace_back(it->first, it->second);
    Unindex(it->first);
    it = nodes_.erase(it);
  }
  for (auto& [path, node] : moving) Put(to + path.substr(from.size()), std::move(node));
}

// Builds the record a real entry would have. With `dos` false the stored bits are left out and
// `dosLoaded` stays false, so that a later LoadDosAttributes still adds them. An entry with no
// attribute at all is marked normal.
void DryRunFileSystem::Fill(const Node& node, const std::string& name, bool dos, FindData& out) const {
  out = FindData();
  uint32_t attributes = dos ? node.dos & kDosBits : 0;
  if (node.kind == Node::Kind::Directory) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((node.mode & kOwnerWrite) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  out.dwFileAttributes = attributes;
  out.ftCreationTime = node.creation;
  out.ftLastAccessTime = node.access;
  out.ftLastWriteTime = node.write;
  const uint64_t size = node.kind == Node::Kind::Directory ? 0 : node.Size();
  // The size is split into two 32-bit halves: 5,368,709,120 bytes give 1 in the high half and
  // 1,073,741,824 in the low one.
  out.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  out.nFileSizeLow = static_cast<uint32_t>(size);
  out.cFileName = name;
  out.mode = node.mode & 07777;
  out.dosLoaded = dos;
}

FileIdentity DryRunFileSystem::IdentityOf(const Node& node) const {
  FileIdentity id;
  id.known = true;
  id.dev = node.dev;
  id.ino = node.ino;
  id.size = node.kind == Node::Kind::Directory ? 0 : node.Size();
  // File times count steps of 100 nanoseconds, hence the factor. Both values are made signed
  // before subtracting, so a time before the Unix epoch comes out negative instead of wrapping
  // round.
  id.mtimeNs = (static_cast<int64_t>(node.write) - static_cast<int64_t>(kFileTimeUnixEpoch)) * 100;
  id.ctimeNs = node.change;
  return id;
}

bool DryRunFileSystem::Covered(const std::string& resolved) const {
  for (const std::string& root : roots_)
    if (resolved == root || IsBelow(resolved, root)) return true;
  return false;
}

// --- Trusted roots ---

void DryRunFileSystem::SetTrustedRoots(const std::string& left, const std::string& right) {
  // Clearing first drops the former roots and a directory still staged, here and in the door
  // below. An empty root is passed down but not recorded here.
  ClearTrustedRoots();
  lower_.SetTrustedRoots(left, right);
  for (const std::string* root : {&left, &right})
    if (!root->empty()) roots_.push_back(Normalize(*root));
}

void DryRunFileSystem::ClearTrustedRoots() {
  // As below, a staged directory not published by now stays under its
  // hidden name.
  stagedFinal_.clear();
  stagedHidden_.clear();
  stagedNode_.reset();
  roots_.clear();
  lower_.ClearTrustedRoots();
}

// The lower door answers for paths it still owns, and a directory node is in place by definition.
// A path that is missing or is a file counts as moved only inside the roots; outside them the
// answer is true, with no error.
bool DryRunFileSystem::DirectoryStillInPlace(const std::string& dir) {
  const std::string p = Resolve(dir);
  const Where where = Locate(p);
  if (where.kind == Where::Kind::Lower) return lower_.DirectoryStillInPlace(where.lower);
  if (where.kind == Where::Kind::Overlay && where.node->kind == Node::Kind::Directory) return true;
  if (!Covered(p)) return true;
  ++moved_;
  return FailWith(where.kind == Where::Kind::Overlay ? ErrorCode::NotADirectory : where.error);
}

uint64_t DryRunFileSystem::MovedDirectoriesFound() { return lower_.MovedDirectoriesFound() + moved_; }

bool DryRunFileSystem::InsideTrustedRoot(const std::string& path) { return lower_.InsideTrustedRoot(Normalize(path)); }

// --- Entries ---

Listing DryRunFileSystem::ListResolved(const std::string& resolved, bool dosAttributes) {
  // Merges the two sides of a directory. The lower part comes from the directory itself or from
  // the one its node stands for; a new directory has none and starts from an empty listing. A
  // failure to read the lower part is returned as it is, without adding overlay entries to half a
  // result.
  Listing listing;
  const Where where = Locate(resolved);
  std::string lowerDir;
  if (where.kind == Where::Kind::Missing) {
    listing.error = ErrorFor(where.error);
  } else if (where.kind == Where::Kind::Overlay && where.node->kind != Node::Kind::Directory) {
    listing.error = ErrorFor(ErrorCode::NotADirectory);
  } else {
    lowerDir = where.kind == Where::Kind::Lower ? where.lower : where.node->lower;
    if (!lowerDir.empty()) {
      listing = lower_.ListDirectory(lowerDir, dosAttributes);
      if (!listing.ok) return listing;
    }
    listing.ok = true;
  }
  if (!listing.ok) {
    SetLastError(listing.error);
    return listing;
  }
  const auto children = children_.find(resolved);
  if (children == children_.end()) return listing;
  // One pass over each side: the lower entries the overlay replaces go, then
  // the overlay's own are added.
  if (!listing.entries.empty()) {
    auto& entries = listing.entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const FindData& e) { return children->second.count(e.cFileName) != 0; }),
                  entries.end());
  }
  for (const std::string& name : children->second) {
    const auto found = nodes_.find(Below(resolved, name));
    // A whiteout has done its work by removing the lower entry above, and adds nothing itself.
    if (found == nodes_.end() || found->second->kind == Node::Kind::Whiteout) continue;
    const NodePtr& node = found->second;
    listing.entries.emplace_back();
    Fill(*node, name, dosAttributes, listing.entries.back());
  }
  return listing;
}

Listing DryRunFileSystem::ListDirectory(const std::string& dir, bool dosAttributes) {
  return ListResolved(Resolve(dir), dosAttributes);
}

// Only directories the overlay leaves as they are below are worth reading
// ahead: an overlay one is listed from memory.
void DryRunFileSystem::ListAhead(const std::vector<std::string>& dirs, bool dosAttributes) {
  std::vector<std::string> lower;
  lower.reserve(dirs.size());
  for (const std::string& dir : dirs) {
    const Where where = Locate(Resolve(dir));
    if (where.kind == Where::Kind::Lower) lower.push_back(where.lower);
  }
  if (!lower.empty()) lower_.ListAhead(lower, dosAttributes);
}

void DryRunFileSystem::LoadDosAttributes(const std::string& path, FindData& entry) {
  if (entry.dosLoaded) return;
  const Where where = Locate(Resolve(path));
  if (where.kind == Where::Kind::Lower) {
    lower_.LoadDosAttributes(where.lower, entry);
    return;
  }
  // A path that no longer exists is marked as loaded too, with no bits added, so later calls
  // return at once.
  entry.dosLoaded = true;
  if (where.kind == Where::Kind::Overlay) AddDosAttributes(entry, where.node->dos);
}

bool DryRunFileSystem::GetEntry(const std::string& path, FindData& out, FileIdentity* identity) {
  // Cleared first, so that on failure the caller holds an unknown identity and not one left from
  // an earlier call.
  if (identity != nullptr) *identity = FileIdentity{};
  const std::string p = Resolve(path);
  const Where where = Locate(p);
  switch (where.kind) {
    case Where::Kind::Lower:
      if (!lower_.GetEntry(where.lower, out, identity)) return false;
      // The name comes from the caller's path and not from the resolved one, so a staged directory
      // shows its final name and never the hidden one.
      out.cFileName = BaseName(StripTrailingSlashes(path));
      return true;
    case Where::Kind::Missing:
      return FailWith(where.error);
    case Where::Kind::Overlay:
      break;
  }
  Fill(*where.node, BaseName(StripTrailingSlashes(path)), true, out);
  if (identity != nullptr) *identity = IdentityOf(*where.node);
  return true;
}

uint32_t DryRunFileSystem::GetFileAttributes(const std::string& path) {
  const Where where = Locate(Resolve(path));
  if (where.kind == Where::Kind::Lower) return lower_.GetFileAttributes(where.lower);
  if (where.kind == Where::Kind::Missing) {
    FailWith(where.error);
    return INVALID_FILE_ATTRIBUTES;
  }
  FindData entry;
  Fill(*where.node, std::string(), true, entry);
  return entry.dwFileAttributes;
}

bool DryRunFileSystem::SetFileAttributes(const std::string& path, uint32_t attributes) {
  const std::string p = Resolve(path);
  Found found = Examine(p, true);
  if (!found.exists) return FailWith(found.error == ErrorCode::Exists ? ErrorCode::IsALink : found.error);
  NodePtr node = found.node;
  // The first change to a lower entry gives it a node that stands for it, and the change is made
  // there. The entry on disk keeps its attributes.
  if (!node) {
    node = NodeFromLower(found);
    Put(p, node);
  }
  node->dos = attributes & kDosBits;
  // Read-only takes the write bit from owner, group and others, while lifting it gives back the
  // owner's alone: 0666 becomes 0444 and then 0644.
  node->mode = (attributes & FILE_ATTRIBUTE_READONLY) ? node->mode & ~0222u : node->mode | kOwnerWrite;
  Touch(*node);
  return true;
}

// --- Names and directories ---

bool DryRunFileSystem::DeleteFile(const std::string& path) {
  const std::string p = Resolve(path);
  const Found found = Examine(p);
  if (!found.exists) return FailWith(found.error == ErrorCode::Exists ? ErrorCode::Invalid : found.error);
  if (found.directory) return FailWith(ErrorCode::IsADirectory);
  // As below, a deletion makes sure its directory is still the one under
  // its path.
  if (found.fromLower && !lower_.DirectoryStillInPlace(ParentOf(found.lower))) return false;
  // A file that exists only in the overlay disappears without trace. One that came from below, or
  // stands where something below would show through, leaves a whiteout.
  Remove(p, found.fromLower || found.node->shadows);
  NoteDataChange(path);
  return true;
}

// Renames without replacing: a target that exists, even as a link, is refused with Exists. A moved
// lower file keeps pointing to its old lower path, so after /s/f is moved to /s/g, reading /s/g
// still reads the lower /s/f.
bool DryRunFileSystem::MoveFile(const std::string& from, const std::string& to) {
  const std::string a = Resolve(from), b = Resolve(to);
  const Found source = Examine(a, true);
  if (!source.exists) return FailWith(source.error == ErrorCode::Exists ? ErrorCode::Unsupported : source.error);
  if (a == "/") return FailWith(ErrorCode::Busy);
  if (!ParentIsDirectory(b)) return false;
  const Found target = Examine(b);
  if (target.exists || target.error == ErrorCode::Exists) return FailWith(ErrorCode::Exists);
  if (source.directory && IsBelow(b, a)) return FailWith(ErrorCode::Invalid);
  if (a == b) return true;
  NodePtr node = source.node ? source.node : NodeFromLower(source);
  // Must be read before the next lines change `shadows`, because `node` and `source.node` can be
  // the same object. This value belongs to the old path, the new one to the target.
  const bool sourceShadows = source.fromLower || source.node->shadows;
  // The target was found missing, so a node at exactly that path can only be a whiteout. The moved
  // node then has to hide the lower entry in its place.
  const auto whiteout = nodes_.find(b);
  node->shadows = whiteout != nodes_.end();
  // The nodes below move before Remove, which would otherwise erase them together with the old
  // path.
  if (source.directory) MoveBelow(a, b);
  Remove(a, sourceShadows);
  Touch(*node);
  Put(b, node);
  NoteDataChange(from);
  NoteDataChange(to);
  return true;
}

bool DryRunFileSystem::CreateDirectory(const std::string& path) {
  const std::string p = Resolve(path);
  const Found found = Examine(p);
  if (found.exists || found.error == ErrorCode::Exists) return FailWith(ErrorCode::Exists);
  if (!ParentIsDirectory(p)) return false;
  NodePtr node = NewNode(true, 0777 & ~kUmask);
  // A node left at a missing path is a whiteout, so the new directory goes on hiding what was
  // deleted there. Its `lower` is empty, so the old contents do not show in it.
  node->shadows = nodes_.count(p) != 0;
  Put(p, std::move(node));
  NoteDataChange(path);
  return true;
}

bool DryRunFileSystem::RemoveDirectory(const std::string& path) {
  const std::string p = Resolve(path);
  const Found found = Examine(p);
  if (!found.exists) return FailWith(found.error == ErrorCode::Exists ? ErrorCode::NotADirectory : found.error);
  if (!found.directory) return FailWith(ErrorCode::NotADirectory);
  if (p == "/") return FailWith(ErrorCode::Busy);
  // Emptiness is judged on the merged listing. A directory that still has files on disk can be
  // removed once the dry run has deleted them all.
  const Listing listing = ListResolved(p, false);
  if (!listing.ok) return false;
  if (!listing.entries.empty()) return FailWith(ErrorCode::NotEmpty);
  if (found.fromLower && !lower_.DirectoryStillInPlace(ParentOf(found.lower))) return false;
  Remove(p, found.fromLower || found.node->shadows);
  NoteDataChange(path);
  return true;
}

std::string DryRunFileSystem::TempPathFor(const std::string& targetPath) {
  // The door below knows only the names on disk, so candidates are drawn until one is also unused
  // in the overlay. A whiteout counts as used.
  while (true) {
    std::string candidate = lower_.TempPathFor(targetPath);
    if (nodes_.count(Resolve(candidate)) == 0) return candidate;
  }
}

// Makes a directory under a hidden name while callers go on using the final one, which Resolve
// translates. Only one can be staged at a time, and another is refused with Busy. Whether the
// final name is free is not asked here; MoveFile does so when the directory is published.
bool DryRunFileSystem::CreateStagedDirectory(const std::string& path) {
  const std::string p = StripTrailingSlashes(path);
  if (!stagedFinal_.empty() || p == "/" || p == ".") return FailWith(ErrorCode::Busy);
  const std::string hidden = Normalize(TempPathFor(p));
  if (!ParentIsDirectory(hidden)) return false;
  NodePtr node = NewNode(true, 0777 & ~kUmask);
  Put(hidden, node);
  NoteDataChange(hidden);
  // The names are set only after the hidden directory has its node, so a failure above leaves
  // nothing staged.
  stagedFinal_ = Normalize(p);
  stagedHidden_ = hidden;
  stagedNode_ = std::move(node);
  return true;
}

bool DryRunFileSystem::StagedDirectoryPaths(std::string& finalPath, std::string& hiddenPath) {
  if (stagedFinal_.empty()) return false;
  finalPath = stagedFinal_;
  hiddenPath = stagedHidden_;
  return true;
}

// Ends the translation of names only. The directory and what was put into it stay in the overlay
// under the hidden name, which the caller can ask for.
bool DryRunFileSystem::AbandonStagedDirectory(std::string* hiddenPath) {
  if (stagedFinal_.empty()) return FailWith(ErrorCode::NotFound);
  if (hiddenPath != nullptr) *hiddenPath = stagedHidden_;
  stagedFinal_.clear();
  stagedHidden_.clear();
  stagedNode_.reset();
  return true;
}

bool DryRunFileSystem::PublishStagedDirectory(std::string* hiddenPath) {
  if (stagedFinal_.empty()) return FailWith(ErrorCode::NotFound);
  // Copies are taken because AbandonStagedDirectory clears the members. It has to run before
  // MoveFile: while the directory is staged, the final path resolves to the hidden one, and the
  // move would find its own source as the target. The caller gets the hidden name even if the move
  // then fails.
  const std::string finalPath = stagedFinal_, hidden = stagedHidden_;
  const NodePtr made = stagedNode_;
  AbandonStagedDirectory(hiddenPath);
  const auto it = nodes_.find(hidden);
  // Only the directory made for the copy takes the name.
  if (it == nodes_.end() || it->second != made) return FailWith(ErrorCode::NotFound);
  return MoveFile(hidden, finalPath);
}

// Looks beside `top` for directories that carry its temporary name pattern: the stem, then exactly
// the number of random digits, in a name the lower door recognises. The merged listing is used, so
// those already removed in this run do not appear again. A path without a slash yields none.
std::vector<std::string> DryRunFileSystem::StaleStagedDirectories(const std::string& top) {
  const std::string p = StripTrailingSlashes(top);
  if (p.empty() || p == "/" || p.find('/') == std::string::npos) return {};
  const std::string full = Normalize(p);
  const std::string parent = ParentOf(full);
  const std::string stem = TempStem(BaseName(full));
  const Listing listing = ListResolved(parent, false);
  std::vector<std::string> stale;
  for (const FindData& e : listing.entries)
    if (e.IsDirectory() && e.cFileName.size() == stem.size() + kTempNameRandomDigits &&
        e.cFileName.compare(0, stem.size(), stem) == 0 && lower_.IsTempName(e.cFileName))
      stale.push_back(Below(parent, e.cFileName));
  return stale;
}

bool DryRunFileSystem::RemoveStaleStagedDirectory(const std::string& path) {
  const std::string p = Normalize(path);
  const Found found = Examine(p);
  if (!found.exists) return FailWith(found.error == ErrorCode::Exists ? ErrorCode::NotADirectory : found.error);
  if (!found.directory) return FailWith(ErrorCode::NotADirectory);
  // Unlike RemoveDirectory, this takes a directory with its contents: the nodes below are erased,
  // and a whiteout at the top hides whatever the door below still holds.
  Remove(p, found.fromLower || found.node->shadows);
  return true;
}

std::vector<PathError> DryRunFileSystem::RemoveStaleStagedDirectories(const std::string& top) {
  // One failure does not stop the rest. The error is read right after the failed call, before the
  // next removal can replace it.
  std::vector<PathError> failed;
  for (const std::string& path : StaleStagedDirectories(top))
    if (!RemoveStaleStagedDirectory(path)) failed.push_back({path, LastError()});
  return failed;
}

std::string DryRunFileSystem::PathOnDisk(const std::string& path) {
  if (stagedFinal_.empty()) return path;
  std::string p = StripTrailingSlashes(path);
  // The path is compared as given, apart from trailing slashes, and the staged name is a full
  // path. A relative path is therefore returned without translation.
  if (p == stagedFinal_ || IsBelow(p, stagedFinal_)) p.replace(0, stagedFinal_.size(), stagedHidden_);
  return p;
}

bool DryRunFileSystem::DirectoryExists(const std::string& path) {
  const Where where = Locate(Resolve(path));
  if (where.kind == Where::Kind::Lower) return lower_.DirectoryExists(where.lower);
  if (where.kind == Where::Kind::Missing) return FailWith(where.error);
  return where.node->kind == Node::Kind::Directory ? true : FailWith(ErrorCode::NotADirectory);
}

bool DryRunFileSystem::PathExists(const std::string& path) {
  const Where where = Locate(Resolve(path));
  if (where.kind == Where::Kind::Lower) return lower_.PathExists(where.lower);
  if (where.kind == Where::Kind::Missing) return FailWith(where.error);
  return true;
}

std::string DryRunFileSystem::CanonicalPath(const std::string& path) {
  const std::string p = Resolve(path);
  // Nothing the overlay made is a link: the rest of the path from its
  // topmost node on stays as it is.
  std::string top;
  if (!nodes_.empty() && !p.empty()) {
    // The walk goes all the way up and overwrites `top` at each hit, so it ends with the topmost
    // node and not the nearest.
    for (std::string q = p;; q = ParentOf(q)) {
      if (nodes_.count(q) != 0) top = q;
      if (q == "/") break;
    }
  }
  if (top.empty()) return lower_.CanonicalPath(p);
  const std::string head = lower_.CanonicalPath(ParentOf(top));
  // With the topmost node at /m/new and /m leading to /disk, the path /m/new/sub becomes "/disk" +
  // "/new/sub". A head of "/" is made empty, since the rest already starts with a slash.
  return (head == "/" ? std::string() : head) + p.substr(ParentOf(top) == "/" ? 0 : ParentOf(top).size());
}

std::string DryRunFileSystem::FollowTopLink(const std::string& path) {
  const std::string p = Resolve(path);
  const Where where = Locate(p);
  // Asks the lower door only when the path still means the same there. Once a node has redirected
  // or replaced it, the path is returned as given.
  if (where.kind == Where::Kind::Lower && where.lower == p) return lower_.FollowTopLink(path);
  return path;
}

// The chain runs from the innermost directory outwards. The lower door supplies the part above the
// topmost node, and each directory further down is inserted at the front.
std::vector<DirectoryIdentity> DryRunFileSystem::DirectoryAncestry(const std::string& path, bool& exists) {
  const std::string p = Resolve(path);
  std::string top;
  if (!nodes_.empty() && !p.empty()) {
    for (std::string q = p;; q = ParentOf(q)) {
      if (nodes_.count(q) != 0) top = q;
      if (q == "/") break;
    }
  }
  if (top.empty()) return lower_.DirectoryAncestry(p, exists);
  std::vector<DirectoryIdentity> chain = lower_.DirectoryAncestry(ParentOf(top), exists);
  if (!exists) return chain;
  // Down from the topmost node, each directory that stands as one.
  std::string at = ParentOf(top);
  // Points at the first letter of the next component. For /m/new/sub with parent /m it is 3; the
  // next slash is at 6, so /m/new is examined first, then the whole path. The parent "/" has no
  // slash to skip, hence 1.
  size_t pos = at == "/" ? 1 : at.size() + 1;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    at = p.substr(0, slash);
    const Found found = Examine(at, true);
    // The chain is still returned, up to the last directory that stands, with `exists` telling
    // that the path itself does not.
    if (!found.exists || !found.directory) {
      exists = false;
      return chain;
    }
    const FileIdentity& id = found.identity;
    chain.insert(chain.begin(), DirectoryIdentity{id.dev, id.ino});
    pos = slash + 1;
  }
  return chain;
}

bool DryRunFileSystem::PlaceOnFileSystem(const std::string& canonicalPath, FileSystemPlace& out) {
  return lower_.PlaceOnFileSystem(canonicalPath, out);
}

bool DryRunFileSystem::SetCurrentDirectory(const std::string& path) {
  const std::string p = Normalize(path);
  const Where where = Locate(Resolve(path));
  if (where.kind == Where::Kind::Lower) {
    // The lower door follows only into a directory it holds. For one that exists only in the
    // overlay it stays where it was, and `cwd_` alone makes relative names work.
    if (!lower_.SetCurrentDirectory(where.lower)) return false;
  } else if (where.kind == Where::Kind::Missing) {
    return FailWith(where.error);
  } else if (where.node->kind != Node::Kind::Directory) {
    return FailWith(ErrorCode::NotADirectory);
  }
  // Kept under the final name and not the resolved one, so it still fits after a staged directory
  // has been published.
  cwd_ = p;
  return true;
}

std::string DryRunFileSystem::GetFullPathName(const std::string& name) {
  return cwd_.empty() ? lower_.GetFullPathName(name) : mirrovel::LexicalFullPath(cwd_, name);
}

// --- Files ---

File DryRunFileSystem::OpenNode(NodePtr node, std::string path, bool write, bool append) {
  return File(std::make_unique<DryOpenFile>(*this, std::move(node), write, append), std::move(path));
}

File DryRunFileSystem::OpenForRead(const std::string& path, FindData* entry) {
  const Where where = Locate(Resolve(path));
  if (where.kind == Where::Kind::Lower) {
    File file = lower_.OpenForRead(where.lower, entry);
    // The file below may have another name if it was reached through a renamed directory; the
    // record shows the one asked for.
    if (file.IsOpen() && entry != nullptr) entry->cFileName = BaseName(StripTrailingSlashes(path));
    return file;
  }
  if (where.kind == Where::Kind::Missing) {
    FailWith(where.error);
    return File();
  }
  const Node& node = *where.node;
  if (node.kind == Node::Kind::Directory) {
    FailWith(ErrorCode::IsADirectory);
    return File();
  }
  // A copied file is refused at opening, so the caller learns at once that its content is not
  // there and does not take it for an empty file.
  if (node.content == Node::Content::Counted) {
    SetLastError(NotKept());
    return File();
  }
  if (entry != nullptr) Fill(node, BaseName(StripTrailingSlashes(path)), false, *entry);
  return OpenNode(where.node, path, false, false);
}

bool DryRunFileSystem::StatOpenFile(const File& file, FindData& out) {
  // The node answers, so size and times are right even after the file was renamed or deleted. The
  // name remains the one it was opened under.
  const NodePtr node = NodeOf(file);
  if (!node) return lower_.StatOpenFile(file, out);
  Fill(*node, BaseName(StripTrailingSlashes(file.path())), false, out);
  return true;
}

void DryRunFileSystem::LoadDosAttributes(const File& file, FindData& entry) {
  const NodePtr node = NodeOf(file);
  if (!node) {
    lower_.LoadDosAttributes(file, entry);
    return;
  }
  if (entry.dosLoaded) return;
  AddDosAttributes(entry, node->dos);
}

bool DryRunFileSystem::SetDosAttributesOfNewFile(File& file, uint32_t attributes) {
  const NodePtr node = NodeOf(file);
  // Only a file this door made is changed, never one of the door below.
  if (!node) return FailWith(ErrorCode::BadFile);
  // With none of the stored bits asked for, the node is left alone and its change time does not
  // move.
  if ((attributes & kDosBits) == 0) return true;
  node->dos = attributes & kDosBits;
  Touch(*node);
  return true;
}

File DryRunFileSystem::OpenForAppend(const std::string& path, bool refuseLinks) {
  const std::string p = Resolve(path);
  Found found = Examine(p, true);
  if (!found.exists && found.error == ErrorCode::Exists) {
    // A link (or a device) in its place.
    if (refuseLinks) {
      FailWith(ErrorCode::IsALink);
      return File();
    }
    found = Found();
    // The link is followed to its target, and the node made below stands for that target's content
    // at the link's path. If the target does not exist, a new file is made instead.
    found.lower = lower_.CanonicalPath(p);
    if (lower_.GetEntry(found.lower, found.data, nullptr)) {
      found.exists = found.fromLower = true;
      found.directory = found.data.IsDirectory();
    }
  }
  if (found.exists && found.directory) {
    FailWith(ErrorCode::IsADirectory);
    return File();
  }
  NodePtr node = found.node;
  // A lower file gets a node on opening, before anything is written. What is appended then
  // collects in the node, while the file on disk stays as it is.
  if (found.exists && !node) {
    node = NodeFromLower(found);
    Put(p, node);
  } else if (!found.exists) {
    if (!ParentIsDirectory(p)) return File();
    node = NewNode(false, 0666 & ~kUmask);
    node->shadows = nodes_.count(p) != 0;
    Put(p, node);
  }
  return OpenNode(node, path, true, true);
}

File DryRunFileSystem::CreateTempBeside(const std::string& targetPath, std::string& tempPath) {
  const std::string target = Resolve(targetPath);
  if (!ParentIsDirectory(target)) {
    if (target == "/") FailWith(ErrorCode::Invalid);
    return File();
  }
  const std::string made = TempPathFor(targetPath);
  NodePtr node = NewNode(false, 0600);
  // Only the size of what is written is kept. The file has its temporary name from the start, so
  // it shows in listings until it is renamed or deleted.
  node->content = Node::Content::Counted;
  Put(Resolve(made), node);
  tempPath = made;
  return OpenNode(node, made, true, false);
}

long DryRunFileSystem::CopyFileRange(File& from, File& to, size_t size) {
  // The target may be wrapped by another door's file, so the wrappers are walked through to the
  // overlay's own. The source can be any open file.
  const OpenFile* open = to.open();
  while (open != nullptr && dynamic_cast<const DryOpenFile*>(open) == nullptr) open = open->Wrapped();
  auto* out = const_cast<DryOpenFile*>(dynamic_cast<const DryOpenFile*>(open));
  if (out == nullptr || !out->writing()) {
    FailWith(ErrorCode::BadFile);
    return -1;
  }
  // In pieces, so that a large call holds no large buffer.
  constexpr size_t kPiece = 65536;
  // A call for 200,000 bytes uses one buffer of 65,536 and goes round four times, the last for
  // 3,392 bytes. The source really is read, so its read errors and true length show up in the dry
  // run.
  std::string piece(std::min(size, kPiece), '\0');
  size_t done = 0;
  while (done < size) {
    const size_t want = std::min(size - done, piece.size());
    const long got = from.Read(piece.data(), want, want);
    // Bytes already copied are reported before an error is. Returning -1 here would hide progress
    // that both positions have already made.
    if (got < 0) return done > 0 ? static_cast<long>(done) : -1;
    if (got == 0) break;
    if (out->Write(to, piece.data(), static_cast<size_t>(got)) < 0) return done > 0 ? static_cast<long>(done) : -1;
    done += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) break;
  }
  return static_cast<long>(done);
}

bool DryRunFileSystem::SetTimesAndMode(File& file, const FindData& source, uint32_t mode) {
  const NodePtr node = NodeOf(file);
  if (!node) return FailWith(ErrorCode::BadFile);
  node->access = source.ftLastAccessTime;
  node->write = source.ftLastWriteTime;
  node->mode = mode & 07777;
  Touch(*node);
  return true;
}

ReplaceResult DryRunFileSystem::RenameOver(const std::string& from, const std::string& to,
                                           const FileIdentity* expected) {
  // Serves both replacing calls. With an expected identity, a target that is gone, is no plain
  // file or differs gives Changed, so the caller can tell this from a rename that failed. After
  // that come the usual rules of a rename: a file and a directory do not replace each other, and a
  // directory replaces only an empty one.
  const std::string a = Resolve(from), b = Resolve(to);
  const Found source = Examine(a, true);
  if (!source.exists || a == "/") {
    FailWith(source.exists ? ErrorCode::Busy : source.error == ErrorCode::Exists ? ErrorCode::Unsupported : source.error);
    return ReplaceResult::Failed;
  }
  const Found target = Examine(b, expected != nullptr);
  if (expected != nullptr) {
    // The last look at the target before the rename.
    if (!target.exists || target.directory) {
      FailWith(target.exists ? ErrorCode::Moved : target.error == ErrorCode::Exists ? ErrorCode::Moved : target.error);
      return ReplaceResult::Changed;
    }
    if (!SameIdentity(target.identity, *expected)) {
      FailWith(ErrorCode::Moved);
      return ReplaceResult::Changed;
    }
  }
  if (!target.exists) {
    if (!ParentIsDirectory(b)) return ReplaceResult::Failed;
    if (target.error == ErrorCode::Exists) {
      FailWith(source.directory ? ErrorCode::NotADirectory : ErrorCode::Unsupported);
      return ReplaceResult::Failed;
    }
  }
  if (target.exists && a != b) {
    if (target.directory && !source.directory) {
      FailWith(ErrorCode::IsADirectory);
      return ReplaceResult::Failed;
    }
    if (!target.directory && source.directory) {
      FailWith(ErrorCode::NotADirectory);
      return ReplaceResult::Failed;
    }
    if (target.directory) {
      const Listing listing = ListResolved(b, false);
      if (!listing.ok) return ReplaceResult::Failed;
      if (!listing.entries.empty()) {
        FailWith(ErrorCode::NotEmpty);
        return ReplaceResult::Failed;
      }
    }
  }
  if (source.directory && IsBelow(b, a)) {
    FailWith(ErrorCode::Invalid);
    return ReplaceResult::Failed;
  }
  if (a != b) {
    NodePtr node = source.node ? source.node : NodeFromLower(source);
    const bool sourceShadows = source.fromLower || source.node->shadows;
    // Whether the target path hides something below is taken over from what is replaced, or from a
    // whiteout if nothing is there. As in MoveFile, the source's own value had to be read first.
    node->shadows = target.exists ? (target.fromLower || target.node->shadows) : nodes_.count(b) != 0;
    // An emptied target directory can still have whiteouts below it. They go before the source's
    // nodes arrive, or they would hide entries of the directory that takes the name.
    EraseBelow(b);
    if (source.directory) MoveBelow(a, b);
    Remove(a, sourceShadows);
    Touch(*node);
    Put(b, node);
  }
  NoteDataChange(to);
  return ReplaceResult::Done;
}

bool DryRunFileSystem::ReplaceFile(const std::string& from, const std::string& to) {
  return RenameOver(from, to, nullptr) == ReplaceResult::Done;
}

ReplaceResult DryRunFileSystem::ReplaceFileIfUnchanged(const std::string& from, const std::string& to,
                                                       const FileIdentity& expected) {
  // An unknown identity has nothing to compare, so this is Failed: Changed would claim that a
  // difference was seen.
  if (!expected.known) {
    FailWith(ErrorCode::Invalid);
    return ReplaceResult::Failed;
  }
  return RenameOver(from, to, &expected);
}

File DryRunFileSystem::CreateNewFileFor(const std::string& targetPath, std::string& tempPath, uint32_t mode) {
  tempPath.clear();
  // In this case the file has a temporary name and mode 0600, and `mode` is not used. An empty
  // `tempPath` after success therefore means that the file has no name yet.
  if (!UnnamedFilesTried()) return CreateTempBeside(targetPath, tempPath);
  return CreateUnnamedOrStagedFile(targetPath, tempPath, mode);
}

File DryRunFileSystem::CreateUnnamedOrStagedFile(const std::string& targetPath, std::string& tempPath,
                                                 uint32_t mode) {
  tempPath.clear();
  const std::string target = Resolve(targetPath);
  if (!ParentIsDirectory(target)) {
    if (target == "/") FailWith(ErrorCode::IsADirectory);
    return File();
  }
  // A mode without the owner's write bit is not used for a file still to be written: 0444 gives
  // 0600, while 0666 gives 0644.
  const uint32_t made = ((mode & kOwnerWrite) != 0 ? mode & 0777 : 0600) & ~kUmask;
  const std::string stripped = StripTrailingSlashes(targetPath);
  NodePtr node = NewNode(false, made);
  node->content = Node::Content::Counted;
  File file;
  // Normalize is used here because Resolve would already have turned the path into the hidden one,
  // and the test against the final name would fail.
  if (!stagedFinal_.empty() && IsBelow(Normalize(stripped), stagedFinal_)) {
    // Nobody sees a staged directory: the file takes its name at once.
    const Found there = Examine(target);
    if (there.exists || there.error == ErrorCode::Exists) {
      FailWith(ErrorCode::Exists);
      return File();
    }
    node->shadows = nodes_.count(target) != 0;
    Put(target, node);
    // The caller is given the final name, while the node is stored under the hidden one; Resolve
    // connects the two for as long as the directory is staged.
    tempPath = stripped;
    file = OpenNode(node, TempPathFor(stripped), true, false);
    file.SetInStagedDirectory(true);
  } else {
    // A file without a name until PublishNewFile.
    file = OpenNode(node, TempPathFor(stripped), true, false);
    file.SetUnnamed(true);
  }
  file.SetMadeMode(static_cast<int>(made));
  return file;
}

// Finishes each of the three ways a new file can start. In a staged directory it already has its
// name; one with a temporary name is moved; one without a name is given its first. A target that
// has appeared meanwhile is refused in the last two.
bool DryRunFileSystem::PublishNewFile(File& file, const std::string& tempPath, const std::string& targetPath) {
  if (file.inStagedDirectory()) {
    file.SetInStagedDirectory(false);
    NoteDataChange(targetPath);
    return true;
  }
  if (!file.unnamed()) return MoveFile(tempPath, targetPath);
  // The open file is the only holder of an unnamed node, so it has to be open still.
  const NodePtr node = NodeOf(file);
  if (!node) return FailWith(ErrorCode::BadFile);
  const std::string target = Resolve(targetPath);
  const Found there = Examine(target);
  if (there.exists || there.error == ErrorCode::Exists) return FailWith(ErrorCode::Exists);
  if (!ParentIsDirectory(target)) return false;
  node->shadows = nodes_.count(target) != 0;
  Put(target, node);
  file.SetUnnamed(false);
  NoteDataChange(targetPath);
  return true;
}

bool DryRunFileSystem::IsTempName(const std::string& name) { return lower_.IsTempName(name); }

std::unique_ptr<char[]> DryRunFileSystem::AllocateCopyBuffer(size_t size) { return lower_.AllocateCopyBuffer(size); }

// --- Durability: the answers a real run would get, nothing flushed ---

void DryRunFileSystem::NoteDataChange(const std::string& path) {
  const std::string parent = ParentOf(Resolve(path));
  // Saves the walk below for repeated changes in the same directories. Two parents are remembered
  // in turn, so work that alternates between two directories also returns here. It holds only
  // while data is pending, because a barrier forgets the devices.
  if (DataPending() && (parent == lastParents_[0] || parent == lastParents_[1])) return;
  lastParents_[nextSlot_] = parent;
  nextSlot_ ^= 1;
  // The nearest directory that still exists is on the same file system as
  // the change.
  for (std::string dir = parent;; dir = ParentOf(dir)) {
    const Found found = Examine(dir, true);
    if (found.exists && found.directory && found.fromLower && found.identity.known) {
      pendingDevices_.insert(found.identity.dev);
      return;
    }
    // A node that stands for a lower directory carries the real device. One made by the dry run
    // does not, and the walk goes on to its parent.
    if (found.exists && found.node && found.node->dev != kDryDevice) {
      pendingDevices_.insert(found.node->dev);
      return;
    }
    if (dir == "/") break;
  }
  // No directory up to the root told its device, so the change is noted as pending on an unknown
  // one and is not lost.
  pendingUnknown_ = true;
}

void DryRunFileSystem::DataBarrier() {
  pendingDevices_.clear();
  pendingUnknown_ = false;
  // The parents have to be forgotten with the devices. Otherwise, once a change elsewhere made
  // data pending again, a change in a remembered directory would return early and its device would
  // be missing from the set.
  lastParents_[0].clear();
  lastParents_[1].clear();
}

bool DryRunFileSystem::FlushFile(File& file) { return file.IsOpen() ? true : FailWith(ErrorCode::BadFile); }

// --- Whole files and patches ---

bool DryRunFileSystem::WriteFileAtomically(const std::string& path, const std::string& data, bool /*flush*/) {
  const std::string p = Resolve(path);
  const Found found = Examine(p);
  // Anything but a file in its place is not ours to replace.
  if ((found.exists && found.directory) || found.error == ErrorCode::Exists) return FailWith(ErrorCode::Exists);
  if (!found.exists && !ParentIsDirectory(p)) return false;
  // A new node takes the place of the old one, so a file opened earlier goes on seeing the old
  // content. The mode of an existing file is kept; a new file gets 0644.
  NodePtr node = NewNode(false, found.exists ? found.data.mode : 0666 & ~kUmask);
  node->bytes = data;
  node->shadows = found.exists ? found.fromLower || found.node->shadows : nodes_.count(p) != 0;
  Put(p, std::move(node));
  return true;
}

bool DryRunFileSystem::ReadWholeFile(const std::string& path, std::string& data, FileIdentity* identity) {
  data.clear();
  if (identity != nullptr) *identity = FileIdentity{};
  const Where where = Locate(Resolve(path));
  if (where.kind == Where::Kind::Lower) return lower_.ReadWholeFile(where.lower, data, identity);
  if (where.kind == Where::Kind::Missing) return FailWith(where.error);
  const Node& node = *where.node;
  if (node.kind == Node::Kind::Directory) return FailWith(ErrorCode::IsADirectory);
  if (node.content == Node::Content::Counted) {
    SetLastError(NotKept());
    return false;
  }
  if (node.content == Node::Content::Lower) {
    if (!lower_.ReadWholeFile(node.lower, data, nullptr)) return false;
    // Cut to the size the node recorded, so that the appended bytes follow at their proper offset
    // even if the lower file has grown.
    data.resize(std::min<size_t>(data.size(), static_cast<size_t>(node.lowerSize)));
  }
  data += node.bytes;
  if (identity != nullptr) *identity = IdentityOf(node);
  return true;
}

PatchResult DryRunFileSystem::OverwriteInPlace(const std::string& path, FileIdentity& expected,
                                               const std::vector<Patch>& patches, bool /*flush*/,
                                               const std::string& append) {
  // Changes a file only if it is still the one the caller saw. NotApplicable means that nothing
  // was touched and another way of writing is needed; Failed means that the content could not be
  // had.
  if (!expected.known || (patches.empty() && append.empty())) return PatchResult::NotApplicable;
  for (const Patch& p : patches) {
    // The offset of the patch's last byte: 4 bytes at offset 10 end at 13. The subtraction would
    // wrap for an empty patch at offset 0, but empty patches are rejected by the first test below.
    // A patch must lie within the old size and in a single sector.
    const uint64_t last = p.offset + p.bytes.size() - 1;
    if (p.bytes.empty() || last >= expected.size || p.offset / kSectorSize != last / kSectorSize)
      return PatchResult::NotApplicable;
  }
  const std::string p = Resolve(path);
  const Found found = Examine(p, true);
  if (!found.exists || found.directory || !SameIdentity(found.identity, expected)) return PatchResult::NotApplicable;
  NodePtr node = found.node;
  if (!node) {
    node = NodeFromLower(found);
    Put(p, node);
  }
  if (node->content == Node::Content::Counted) {
    SetLastError(NotKept());
    return PatchResult::Failed;
  }
  if (node->content == Node::Content::Lower) {
    // The program's own records are small: their bytes are kept from now on.
    std::string whole;
    if (!lower_.ReadWholeFile(node->lower, whole, nullptr)) return PatchResult::Failed;
    whole.resize(std::min<size_t>(whole.size(), static_cast<size_t>(node->lowerSize)));
    // Lower bytes and appended ones are joined into one string, so that a patch's file offset is
    // also its place in `bytes`. From here on the lower file is no longer read for this node.
    node->bytes = whole + node->bytes;
    node->content = Node::Content::Kept;
    node->lower.clear();
  }
  // Appending first does not disturb the patches, since their offsets lie within the old size.
  node->bytes += append;
  for (const Patch& patch : patches) node->bytes.replace(patch.offset, patch.bytes.size(), patch.bytes);
  node->write = FileTimeNow();
  Touch(*node);
  const FileIdentity after = IdentityOf(*node);
  // Device and inode have not changed. With the three other values brought up to date, the caller
  // can pass the same identity to the next patch without looking at the file again.
  expected.size = after.size;
  expected.mtimeNs = after.mtimeNs;
  expected.ctimeNs = after.ctimeNs;
  return PatchResult::Done;
}

}  // namespace platform
