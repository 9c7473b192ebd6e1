// Profile files (MIRROVEL.INI, the !MIRROVE.INI state files): reader, cache
// and writer.
//
// File form. Lines are "[section]" or "key=value", ended by "\n" (a "\r"
// before it is dropped, so hand-written CRLF files read the same). Blanks and
// tabs at both ends of a line and around the first "=" belong to nothing.
// Lines that are empty, begin with ";" or "#", hold no "=", or stand before
// the first section are ignored. The first "]" ends a section name (the rest
// of that line is ignored). Within a section the first line of a key wins and
// later lines of the same key are dropped; a section that appears twice is
// one section. Comments and ignored lines do not survive a rewrite.
//
// Escapes. "\xHH" (a backslash, "x" and two hex digits, either case) stands
// for the byte 0xHH; any other backslash is itself. The writer escapes only
// the bytes that would otherwise be misread, so ordinary names stay as they
// are:
//   everywhere:   NUL, CR, LF, and a backslash followed by "x" and two hex
//                 digits (written as \x5c);
//   keys:         "=", and a first ";", "#" or "[";
//   section names: "]";
//   and in all three the first byte when it is a blank or tab and the last
//   byte when it is a blank or tab (the reader trims those).
// Hence any byte string stands as a key, a value or a section name and reads
// back as written, and no name can split into another key or section. A
// hand-written "\x41" reads as "A".
//
// Matching. Section names match without regard to ASCII case. Keys match
// exactly or ignoring ASCII case, chosen per call. Keys that differ only in
// case are all kept on load (a state file may hold both Makefile and
// makefile); a lookup ignoring case finds the first of them in file order.
//
// Cost. Each section keeps a hash index of its keys (and, built on the first
// lookup that ignores case, one of its case-folded keys), so a lookup or a
// write is O(1) on average. A deletion leaves a tombstone that is skipped and
// compacted away later, never an O(n) shift.
//
// Cache. A file is parsed once per process and kept; writes change only the
// copy in memory, and FlushProfile writes the whole file as a new file beside
// the old one that is then renamed over it, so a crash leaves either version
// whole. A file that exists but cannot be read is empty to readers and is
// never overwritten. The cache is keyed by the path as given; callers use full
// paths. Not thread-safe: Mirrovel works on one thread.
//
// Patching. When the file on disk is still the one read, the changes made
// since are written into it instead of a new file:
// - a value replaced by one of the same length (the stamp a run leaves in
//   every state file, a line whose time moved) is overwritten in place,
//   within one disk sector, so a crash leaves it old or new;
// - a deleted key's line becomes a comment by its first byte;
// - a new key of the file's last section is appended at the end, and so is a
//   key written with KeyMatch::Exact whose value changed length (a state
//   line that gained a deletion mark or whose size has more digits), its old
//   line then commented out. Such keys name files, whose order means
//   nothing; keys matched ignoring case keep their place. Blank lines pad
//   the end so that no appended line crosses a sector, and the new lines are
//   written before the old ones are commented out: a crash leaves each entry
//   old, new, or (on a disk that reorders) without a line, never a torn one.
// Anything else (a new section, a value of another length elsewhere, a file
// that repeats a key, a patch that would cross a sector) takes the whole
// rewrite, which also drops the comments and blank lines patching left; so
// does a patch that would leave more dead bytes than live ones.
#include "store/profile.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/fs.h"

namespace platform {
namespace {

constexpr size_t kNone = SIZE_MAX;
constexpr uint32_t kNoOffset = UINT32_MAX;

struct Entry {
  std::string key;
  std::string value;
  size_t nextFold = kNone;  // next entry with the same case-folded key
  bool live = true;
  bool touched = false;  // changed or deleted since the file was written
  bool mayMove = false;  // last written with KeyMatch::Exact: its line may move to the end
  // Where the line begins in the file as read (kNoOffset for a key added
  // since), and where the value's bytes stand when they are the value itself
  // (no escapes).
  uint32_t lineOffset = kNoOffset;
  uint32_t lineLength = 0;  // with its line end
  uint32_t rawOffset = kNoOffset;
  uint32_t rawLength = 0;
};

// A section with this many keys is taken for one that will hold most of
// the lines that follow it.
constexpr size_t kBigSection = 8;

// The exact-match index of a section: entry numbers in an open-addressing
// table, the keys themselves staying in the entries (a map would hold a
// second copy of every key, and a node per key).
class KeyIndex {
 public:
  // The entry holding `key`, or kNone.
  size_t Find(const std::vector<Entry>& entries, std::string_view key) const {
    return Find(entries, key, Hash(key));
  }
  size_t Find(const std::vector<Entry>& entries, std::string_view key, size_t hash) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint32_t v = slots_[at];
      if (v == kEmpty) return kNone;
      if (v != kErased && entries[v].key == key) return v;
    }
  }
  // Adds entry `index` (its key must not be in the index yet).
  void Add(const std::vector<Entry>& entries, size_t index) { Add(entries, index, Hash(entries[index].key), 0); }
  // The same with the key's hash known, and room made at once for `more`
  // keys still to come (a file being read knows how many lines it has left).
  void Add(const std::vector<Entry>& entries, size_t index, size_t hash, size_t more) {
    // A small section (the general one) keeps a small table.
    if ((used_ + erased_ + 1) * 4 > slots_.size() * 3) Grow(entries, used_ >= kBigSection ? more : 0);
    Place(hash, static_cast<uint32_t>(index));
    ++used_;
  }
  static size_t Hash(std::string_view key) { return std::hash<std::string_view>()(key); }
  void Erase(const std::vector<Entry>& entries, std::string_view key) {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    for (size_t at = Hash(key) & mask;; at = (at + 1) & mask) {
      const uint32_t v = slots_[at];
      if (v == kEmpty) return;
      if (v != kErased && entries[v].key == key) {
        slots_[at] = kErased;
        --used_;
        ++erased_;
        return;
      }
    }
  }
  // Rebuilt from every live entry (after entries moved).
  void Rebuild(const std::vector<Entry>& entries) {
    size_t live = 0;
    for (const Entry& e : entries) live += e.live ? 1 : 0;
    size_t size = 16;
    while (size * 3 < (live + 1) * 4) size *= 2;
    slots_.assign(size, kEmpty);
    used_ = erased_ = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].live) continue;
      Place(entries[i].key, static_cast<uint32_t>(i));
      ++used_;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kErased = UINT32_MAX - 1;
  void Place(std::string_view key, uint32_t index) { Place(Hash(key), index); }
  void Place(size_t hash, uint32_t index) {
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at] != kEmpty && slots_[at] != kErased) at = (at + 1) & mask;
    if (slots_[at] == kErased) --erased_;
    slots_[at] = index;
  }
  void Grow(const std::vector<Entry>& entries, size_t more = 0) {
    // Twice the live entries' room; erased slots are dropped on the way.
    size_t size = slots_.empty() ? 16 : slots_.size();
    while (size * 3 < (used_ + 1 + more) * 8) size *= 2;
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(size, kEmpty);
    erased_ = 0;
    for (uint32_t v : old)
      if (v != kEmpty && v != kErased) Place(entries[v].key, v);
  }

  std::vector<uint32_t> slots_;
  size_t used_ = 0;
  size_t erased_ = 0;
};

struct FoldChain {
  size_t head;  // first entry of the chain that may still be live
  size_t tail;  // last entry of the chain, where appends link
};

struct Section {
  std::string name;
  std::vector<Entry> entries;  // file order; dead entries are tombstones
  KeyIndex exact;  // live keys only
  std::unordered_map<std::string, FoldChain> fold;
  bool foldBuilt = false;
  size_t dead = 0;
};

enum class DiskState { Missing, Loaded, Unreadable };

struct Profile {
  std::vector<std::unique_ptr<Section>> sections;  // file order
  std::unordered_map<std::string, size_t> sectionIndex;  // folded name
  DiskState disk = DiskState::Missing;
  Error readError;  // why an Unreadable file could not be read
  bool dirty = false;
  size_t bytes = 0;  // estimate of the serialized size
  // Patching (see above): the file as read, whether it may still be
  // patched, and the entries of that file changed or deleted since.
  FileIdentity identity;
  bool patchable = false;
  std::vector<std::pair<Section*, size_t>> touched;
  Section* tail = nullptr;   // the section the file's last lines belong to
  bool endsInNewline = true;
  uint64_t deadBytes = 0;    // comment and blank lines in the file
  // Sealed (see SealDirtyProfiles): the parsed form is gone and the write
  // is held as the bytes it will put on disk, the patches when the file can
  // still be patched, and the whole text for when it cannot after all.
  bool sealed = false;
  std::string sealedText;
  std::vector<Patch> sealedPatches;
  std::string sealedAppend;
  bool sealedPatch = false;
};

std::unordered_map<std::string, std::unique_ptr<Profile>> g_cache;
size_t g_dirtyBytes = 0;  // sum of `bytes` over dirty profiles
size_t g_cleanCount = 0;  // cached profiles that are not dirty, so a release finds none quickly
// Paths of the profiles changed since the last seal, so that sealing looks
// at those and not at the whole cache (stale paths are skipped).
std::vector<std::string> g_unsealed;

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Fold(const std::string& s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Bytes [b, e) of a line with the escapes resolved.
std::string Decode(const char* b, const char* e) {
  const size_t len = static_cast<size_t>(e - b);
  if (len == 0 || std::memchr(b, '\\', len) == nullptr) return std::string(b, len);
  std::string out;
  out.reserve(len);
  for (const char* p = b; p < e; ++p) {
    if (*p == '\\' && e - p >= 4 && p[1] == 'x') {
      int hi = HexValue(p[2]);
      int lo = HexValue(p[3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        p += 3;
        continue;
      }
    }
    out.push_back(*p);
  }
  return out;
}

enum class Field { Key, Value, SectionName };

// Whether byte i of s would be misread if written as it is.
bool NeedsEscape(const std::string& s, size_t i, Field field) {
  const char c = s[i];
  switch (c) {
    case '\0':
    case '\n':
    case '\r':
      return true;
    case '\\':
      return i + 3 < s.size() && s[i + 1] == 'x' && HexValue(s[i + 2]) >= 0 &&
             HexValue(s[i + 3]) >= 0;
    case ' ':
    case '\t':
      return i == 0 || i + 1 == s.size();
    case '=':
      return field == Field::Key;
    case ';':
    case '#':
    case '[':
      return field == Field::Key && i == 0;
    case ']':
      return field == Field::SectionName;
    default:
      return false;
  }
}

// Bytes that may need an escape wherever they stand; the others need one
// only as the first or last byte (blanks; ';', '#' and '[' first in a key).
bool AnywhereSpecial(unsigned char c, Field field) {
  switch (c) {
    case '\0':
    case '\n':
    case '\r':
    case '\\':
      return true;
    case '=':
      return field == Field::Key;
    case ']':
      return field == Field::SectionName;
    default:
      return false;
  }
}

void AppendEncoded(std::string& out, const std::string& s, Field field) {
  // Nearly every name and value is written as it is: one pass finds that
  // out, and the whole string goes in at once.
  const size_t n = s.size();
  if (n == 0 || (!NeedsEscape(s, 0, field) && !NeedsEscape(s, n - 1, field))) {
    size_t i = 1;
    while (i + 1 < n && !AnywhereSpecial(static_cast<unsigned char>(s[i]), field)) ++i;
    if (i + 1 >= n) {
      out.append(s);
      return;
    }
  }
  static const char kHex[] = "0123456789abcdef";
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    if (!NeedsEscape(s, i, field)) continue;
    out.append(s, run, i - run);
    const unsigned char u = static_cast<unsigned char>(s[i]);
    out.push_back('\\');
    out.push_back('x');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
    run = i + 1;
  }
  out.append(s, run, std::string::npos);
}

size_t EntryBytes(const Entry& e) { return e.key.size() + e.value.size() + 2; }
size_t SectionBytes(const Section& s) { return s.name.size() + 4; }

// --- dirty accounting: every change is wrapped in BeginChange/EndChange so
// the running total follows the profile's size without a rescan.

void BeginChange(Profile& p) {
  if (p.dirty) g_dirtyBytes -= p.bytes;
}

void EndChange(Profile& p) {
  if (!p.dirty) --g_cleanCount;
  p.dirty = true;
  g_dirtyBytes += p.bytes;
}

void NoteUnsealed(const std::string& path, Profile& p) {
  if (!p.dirty) g_unsealed.push_back(path);
}

// --- section operations

void BuildFold(Section& s) {
  s.fold.clear();
  for (size_t i = 0; i < s.entries.size(); ++i) {
    Entry& e = s.entries[i];
    e.nextFold = kNone;
    if (!e.live) continue;
    auto [it, added] = s.fold.try_emplace(Fold(e.key), FoldChain{i, i});
    if (!added) {
      s.entries[it->second.tail].nextFold = i;
      it->second.tail = i;
    }
  }
  s.foldBuilt = true;
}

void Compact(Section& s) {
  std::vector<Entry> kept;
  kept.reserve(s.entries.size() - s.dead);
  for (Entry& e : s.entries)
    if (e.live) kept.push_back(std::move(e));
  s.entries.swap(kept);
  s.exact.Rebuild(s.entries);
  s.dead = 0;
  if (s.foldBuilt) BuildFold(s);
}

// Index of the live entry matching `key`, or kNone.
size_t FindEntry(Section& s, const std::string& key, KeyMatch match) {
  if (match == KeyMatch::Exact) {
    return s.exact.Find(s.entries, key);
  }
  if (!s.foldBuilt) BuildFold(s);
  auto it = s.fold.find(Fold(key));
  if (it == s.fold.end()) return kNone;
  // Entries deleted since are skipped once: the head only moves forward.
  size_t i = it->second.head;
  while (i != kNone && !s.entries[i].live) i = s.entries[i].nextFold;
  if (i == kNone) {
    s.fold.erase(it);
    return kNone;
  }
  it->second.head = i;
  return i;
}

// `hash` is the key's (KeyIndex::Hash); `more` the keys expected after it.
void AppendEntry(Section& s, std::string key, std::string value, size_t hash, size_t more) {
  const size_t i = s.entries.size();
  if (s.foldBuilt) {
    auto [it, added] = s.fold.try_emplace(Fold(key), FoldChain{i, i});
    if (!added) {
      s.entries[it->second.tail].nextFold = i;
      it->second.tail = i;
    }
  }
  if (s.entries.size() == s.entries.capacity() && s.entries.size() >= kBigSection && more > 0)
    s.entries.reserve(s.entries.size() + 1 + more);
  s.entries.push_back(Entry{std::move(key), std::move(value)});
  s.exact.Add(s.entries, i, hash, more);
}

void AppendEntry(Section& s, std::string key, std::string value) {
  const size_t hash = KeyIndex::Hash(key);
  AppendEntry(s, std::move(key), std::move(value), hash, 0);
}

Section* FindSection(Profile& p, const std::string& name) {
  auto it = p.sectionIndex.find(Fold(name));
  return it == p.sectionIndex.end() ? nullptr : p.sections[it->second].get();
}

// The disk holds every change noted so far, or patching is over.
void ForgetTouched(Profile& p) {
  for (const auto& [section, index] : p.touched) section->entries[index].touched = false;
  p.touched.clear();
}

// A change patching cannot express ends it until the next whole write.
void StopPatching(Profile& p) {
  p.patchable = false;
  ForgetTouched(p);
}

// Notes a change to entry `i`, or ends patching when the entry is not in the
// file and cannot be appended to it.
void Touch(Profile& p, Section& s, size_t i) {
  if (!p.patchable) return;
  Entry& e = s.entries[i];
  if (e.lineOffset == kNoOffset && &s != p.tail) {
    StopPatching(p);
    return;
  }
  if (!e.touched) {
    e.touched = true;
    p.touched.emplace_back(&s, i);
  }
}

Section& AddSection(Profile& p, const std::string& name) {
  StopPatching(p);
  p.sectionIndex.emplace(Fold(name), p.sections.size());
  p.sections.push_back(std::make_unique<Section>());
  Section& s = *p.sections.back();
  s.name = name;
  p.bytes += SectionBytes(s);
  return s;
}

// --- parsing

// Whether `s` is written as it is, with no escape.
bool EncodesAsItself(const std::string& s, Field field) {
  for (size_t i = 0; i < s.size(); ++i)
    if (NeedsEscape(s, i, field)) return false;
  return true;
}

// Returns false when a key stood twice in a section (see below).
bool Parse(Profile& p, const std::string& text) {
  bool duplicates = false;
  const char* pos = text.data();
  const char* const end = text.data() + text.size();
  if (text.size() >= 3 && std::memcmp(pos, "\xEF\xBB\xBF", 3) == 0) pos += 3;
  Section* current = nullptr;
  p.endsInNewline = text.empty() || text.back() == '\n';
  size_t linesLeft = 0;
  for (const char* at = pos; (at = static_cast<const char*>(std::memchr(at, '\n', size_t(end - at)))) != nullptr;
       ++at)
    ++linesLeft;
  while (pos < end) {
    if (linesLeft > 0) --linesLeft;
    const char* nl = static_cast<const char*>(std::memchr(pos, '\n', static_cast<size_t>(end - pos)));
    const char* lineEnd = nl ? nl : end;
    const char* b = pos;
    const char* e = lineEnd;
    const size_t lineLength = static_cast<size_t>((nl ? nl + 1 : end) - pos);
    pos = nl ? nl + 1 : end;
    if (e > b && e[-1] == '\r') --e;
    while (b < e && IsBlank(*b)) ++b;
    while (e > b && IsBlank(e[-1])) --e;
    if (b == e || *b == ';' || *b == '#') {
      p.deadBytes += lineLength;
      continue;
    }
    if (*b == '[') {
      const char* nb = b + 1;
      const char* ne = static_cast<const char*>(std::memchr(nb, ']', static_cast<size_t>(e - nb)));
      if (ne == nullptr) ne = e;
      while (nb < ne && IsBlank(*nb)) ++nb;
      while (ne > nb && IsBlank(ne[-1])) --ne;
      std::string name = Decode(nb, ne);
      current = FindSection(p, name);
      if (current == nullptr) current = &AddSection(p, name);
      continue;
    }
    if (current == nullptr) continue;
    const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
    if (eq == nullptr) continue;
    const char* ke = eq;
    while (ke > b && IsBlank(ke[-1])) --ke;
    const char* vb = eq + 1;
    while (vb < e && IsBlank(*vb)) ++vb;
    std::string key = Decode(b, ke);
    const size_t hash = KeyIndex::Hash(key);
    if (current->exact.Find(current->entries, key, hash) != kNone) {
      // The first line of a key wins. Turning that one into a comment would
      // bring the next one to light, so such a file is never patched.
      duplicates = true;
      continue;
    }
    std::string value = Decode(vb, e);
    p.bytes += key.size() + value.size() + 2;
    AppendEntry(*current, std::move(key), std::move(value), hash, linesLeft);
    const size_t offset = static_cast<size_t>(vb - text.data());
    Entry& added = current->entries.back();
    if (offset + static_cast<size_t>(e - vb) < kNoOffset) {
      added.lineOffset = static_cast<uint32_t>(b - text.data());
      added.lineLength = static_cast<uint32_t>(lineLength);
      if (added.value.size() == static_cast<size_t>(e - vb)) {
        added.rawOffset = static_cast<uint32_t>(offset);
        added.rawLength = static_cast<uint32_t>(added.value.size());
      }
    }
  }
  p.tail = current;
  return !duplicates;
}

// --- cache

// A sealed profile read or changed again gets its parsed form back from the
// text it holds, still dirty; it is then written whole, which reads back the
// same as the patches would have.
void Unseal(const std::string& path, Profile& p) {
  std::string text;
  text.swap(p.sealedText);
  p.sealed = false;
  p.sealedPatches = {};
  p.sealedAppend = {};
  p.sealedPatch = false;
  g_dirtyBytes -= p.bytes;
  p.bytes = 0;
  p.deadBytes = 0;
  Parse(p, text);
  p.patchable = false;
  g_dirtyBytes += p.bytes;
  g_unsealed.push_back(path);
}

Profile& Load(const std::string& path) {
  auto it = g_cache.find(path);
  if (it != g_cache.end()) {
    Profile& cached = *it->second;
    if (!cached.sealed) return cached;
    if (cached.dirty) {
      Unseal(path, cached);
      return cached;
    }
    // Written since it was sealed: the disk has it.
    --g_cleanCount;
    g_cache.erase(it);
  }
  auto p = std::make_unique<Profile>();
  std::string text;
  if (ReadWholeFile(path, text, &p->identity)) {
    p->disk = DiskState::Loaded;
    p->patchable = Parse(*p, text) && p->identity.known;
  } else {
    p->readError = LastError();
    // Only a file that is surely absent may be created; anything else that
    // failed (no permission, I/O error, a directory, a link, even one that
    // leads nowhere) is left alone. Looked up as the read was, through the
    // directory handles, so that depth makes no difference.
    const bool absent = !PathExists(path) && (LastError().code == ErrorCode::NotFound ||
                                              LastError().code == ErrorCode::NotADirectory);
    p->disk = absent ? DiskState::Missing : DiskState::Unreadable;
  }
  ++g_cleanCount;
  return *g_cache.emplace(path, std::move(p)).first->second;
}

const Entry* Lookup(const std::string& section, const std::string& key, const std::string& path,
                    KeyMatch match) {
  Profile& p = Load(path);
  Section* s = FindSection(p, section);
  if (s == nullptr) return nullptr;
  size_t i = FindEntry(*s, key, match);
  return i == kNone ? nullptr : &s->entries[i];
}

std::string Serialize(const Profile& p) {
  std::string out;
  out.reserve(p.bytes + p.bytes / 16 + 16);
  bool first = true;
  for (const auto& s : p.sections) {
    if (!first) out.push_back('\n');
    first = false;
    out.push_back('[');
    AppendEncoded(out, s->name, Field::SectionName);
    out.append("]\n");
    for (const Entry& e : s->entries) {
      if (!e.live) continue;
      AppendEncoded(out, e.key, Field::Key);
      out.push_back('=');
      AppendEncoded(out, e.value, Field::Value);
      out.push_back('\n');
    }
  }
  return out;
}

// The copy in memory is what the disk holds.
void MarkClean(Profile& p) {
  g_dirtyBytes -= p.bytes;
  p.dirty = false;
  ++g_cleanCount;
  if (p.sealed) {
    // Nothing left to keep: a later read goes to the disk.
    p.sealedText = {};
    p.sealedPatches = {};
    p.sealedAppend = {};
    p.bytes = 0;
  }
}

// One line to append, and where its entry will then stand.
struct Placed {
  Entry* entry;
  uint64_t lineOffset;
  uint64_t rawOffset;  // kNoOffset when the value is escaped
  size_t lineLength;
};

// The patches and appended lines that bring the file as read to the copy in
// memory; false when only a whole rewrite can.
bool PlanPatch(Profile& p, std::vector<Patch>& patches, std::string& append, std::vector<Placed>& placed,
               uint64_t& deadBytes) {
  const uint64_t end = p.identity.size;
  deadBytes = p.deadBytes;
  auto addLine = [&](Entry& e) {
    if (append.empty() && !p.endsInNewline) append.push_back('\n');
    std::string line;
    AppendEncoded(line, e.key, Field::Key);
    line.push_back('=');
    const size_t valueAt = line.size();
    AppendEncoded(line, e.value, Field::Value);
    line.push_back('\n');
    if (line.size() > kSectorSize) return false;
    uint64_t at = end + append.size();
    if (at / kSectorSize != (at + line.size() - 1) / kSectorSize) {
      const size_t pad = kSectorSize - at % kSectorSize;
      append.append(pad, '\n');
      deadBytes += pad;
      at += pad;
    }
    const bool raw = line.size() - valueAt - 1 == e.value.size();
    placed.push_back(Placed{&e, at, raw ? at + valueAt : kNoOffset, line.size()});
    append += line;
    return true;
  };
  // A line on disk that no longer holds its entry becomes a comment.
  auto retire = [&](const Entry& e) {
    if (e.lineOffset == kNoOffset) return;
    patches.push_back(Patch{e.lineOffset, ";"});
    deadBytes += e.lineLength;
  };
  for (const auto& [section, index] : p.touched) {
    Entry& e = section->entries[index];
    if (!e.live) {
      retire(e);
    } else if (e.rawOffset != kNoOffset && e.value.size() == e.rawLength && EncodesAsItself(e.value, Field::Value)) {
      patches.push_back(Patch{e.rawOffset, e.value});
    } else if (section == p.tail && (e.lineOffset == kNoOffset || e.mayMove)) {
      if (!addLine(e)) return false;
      retire(e);
    } else {
      return false;  // a value of another length that must keep its place
    }
  }
  const uint64_t size = end + append.size();
  // Offsets must stay representable, dead lines must not outgrow the live
  // ones (the whole rewrite drops them), and a patch of most of the file
  // costs more system calls than writing it anew.
  return size < kNoOffset && deadBytes * 2 <= size && patches.size() <= 64 + size / kSectorSize;
}

bool FlushSealed(const std::string& path, Profile& p, bool flush) {
  if (p.sealedPatch) {
    const PatchResult done = OverwriteInPlace(path, p.identity, p.sealedPatches, flush, p.sealedAppend);
    if (done == PatchResult::Failed) return false;
    if (done == PatchResult::Done) {
      MarkClean(p);
      return true;
    }
    p.sealedPatch = false;
  }
  if (!WriteFileAtomically(path, p.sealedText, flush)) return false;
  p.identity = FileIdentity{};
  MarkClean(p);
  p.disk = DiskState::Loaded;
  return true;
}

bool Flush(const std::string& path, Profile& p, bool flush) {
  if (!p.dirty) return true;
  if (p.sealed) return FlushSealed(path, p, flush);
  if (p.disk == DiskState::Unreadable) {
    SetLastError(p.readError.failed() ? p.readError : ErrorFor(ErrorCode::AccessDenied));
    return false;
  }
  if (p.patchable && !p.touched.empty()) {
    std::vector<Patch> patches;
    std::string append;
    std::vector<Placed> placed;
    uint64_t deadBytes = 0;
    patches.reserve(p.touched.size());
    const PatchResult done = PlanPatch(p, patches, append, placed, deadBytes)
                                 ? OverwriteInPlace(path, p.identity, patches, flush, append)
                                 : PatchResult::NotApplicable;
    // A failed patch is a failed write; patches that did land are whole, so
    // the file reads as before or with some entries new.
    if (done == PatchResult::Failed) return false;
    if (done == PatchResult::Done) {
      for (const Placed& at : placed) {
        at.entry->lineOffset = static_cast<uint32_t>(at.lineOffset);
        at.entry->lineLength = static_cast<uint32_t>(at.lineLength);
        at.entry->rawOffset = static_cast<uint32_t>(at.rawOffset);
        at.entry->rawLength = static_cast<uint32_t>(at.entry->value.size());
      }
      if (!append.empty()) p.endsInNewline = true;
      p.deadBytes = deadBytes;
      ForgetTouched(p);
      MarkClean(p);
      return true;
    }
  }
  StopPatching(p);
  for (auto& s : p.sections)
    if (s->dead != 0) Compact(*s);
  // WriteFileAtomically holds the StateWrite fault hook, so a test can make
  // exactly this write fail.
  if (!WriteFileAtomically(path, Serialize(p), flush)) return false;
  // A new file: its offsets have moved, so no more patching.
  p.identity = FileIdentity{};
  MarkClean(p);
  p.disk = DiskState::Loaded;
  return true;
}

// Turns a dirty profile into the write it is waiting for (see
// SealDirtyProfiles). A file that cannot be read is left as it is: it is
// never written.
void Seal(const std::string& path, Profile& p) {
  if (p.sealed || !p.dirty || p.disk == DiskState::Unreadable) return;
  BeginChange(p);
  if (p.patchable && !p.touched.empty()) {
    std::vector<Placed> placed;
    uint64_t deadBytes = 0;
    p.sealedPatches.reserve(p.touched.size());
    p.sealedPatch = PlanPatch(p, p.sealedPatches, p.sealedAppend, placed, deadBytes);
    if (!p.sealedPatch) {
      p.sealedPatches = {};
      p.sealedAppend = {};
    }
  }
  ForgetTouched(p);
  for (auto& s : p.sections)
    if (s->dead != 0) Compact(*s);
  p.sealedText = Serialize(p);
  decltype(p.sections)().swap(p.sections);
  decltype(p.sectionIndex)().swap(p.sectionIndex);
  p.tail = nullptr;
  p.patchable = false;
  p.sealed = true;
  // What it holds now, with the cache's own share, so that the budget
  // bounds memory and not just text.
  p.bytes = sizeof(Profile) + 2 * path.size() + p.sealedText.size() + p.sealedAppend.size();
  for (const Patch& patch : p.sealedPatches) p.bytes += sizeof(Patch) + patch.bytes.size();
  g_dirtyBytes += p.bytes;
}

}  // namespace

int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                         const std::string& path, KeyMatch match) {
  const Entry* e = Lookup(section, key, path, match);
  if (e == nullptr) return def;
  const std::string& v = e->value;
  size_t i = 0;
  while (i < v.size() && IsBlank(v[i])) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  // Out-of-range values clamp to INT_MIN / INT_MAX; the magnitude stops
  // growing past that so nothing overflows.
  int64_t magnitude = 0;
  const int64_t limit = int64_t(INT_MAX) + 1;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    if (magnitude < limit) magnitude = magnitude * 10 + (v[i] - '0');
  }
  if (magnitude > limit) magnitude = limit;
  int64_t result = negative ? -magnitude : magnitude;
  if (result > INT_MAX) result = INT_MAX;
  return static_cast<int>(result);
}

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& def, size_t size, const std::string& path,
                                    KeyMatch match) {
  const Entry* e = Lookup(section, key, path, match);
  const std::string& v = e == nullptr ? def : e->value;
  if (size == 0) return std::string();
  return v.size() < size ? v : v.substr(0, size - 1);
}

std::vector<std::string> GetPrivateProfileKeys(const std::string& section,
                                               const std::string& path) {
  std::vector<std::string> keys;
  Profile& p = Load(path);
  Section* s = FindSection(p, section);
  if (s == nullptr) return keys;
  keys.reserve(s->entries.size() - s->dead);
  for (const Entry& e : s->entries)
    if (e.live) keys.push_back(e.key);
  return keys;
}

void ForEachProfileEntry(const std::string& section, const std::string& path,
                         const std::function<void(const std::string& key, const std::string& value)>& visit) {
  Profile& p = Load(path);
  Section* s = FindSection(p, section);
  if (s == nullptr) return;
  for (const Entry& e : s->entries)
    if (e.live) visit(e.key, e.value);
}

std::vector<std::string> GetPrivateProfileSections(const std::string& path) {
  std::vector<std::string> names;
  Profile& p = Load(path);
  names.reserve(p.sections.size());
  for (const auto& s : p.sections) names.push_back(s->name);
  return names;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path,
                               KeyMatch match) {
  Profile& p = Load(path);
  Section* s = FindSection(p, section);
  size_t i = s == nullptr ? kNone : FindEntry(*s, key, match);
  if (i != kNone) {
    Entry& e = s->entries[i];
    if (e.value == value) return true;  // nothing to write
    NoteUnsealed(path, p);
    BeginChange(p);
    Touch(p, *s, i);
    p.bytes = p.bytes - e.value.size() + value.size();
    e.value = value;
    e.mayMove = match == KeyMatch::Exact;
    EndChange(p);
    return true;
  }
  NoteUnsealed(path, p);
  BeginChange(p);
  if (s == nullptr) s = &AddSection(p, section);
  p.bytes += key.size() + value.size() + 2;
  AppendEntry(*s, key, value);
  Touch(p, *s, s->entries.size() - 1);
  EndChange(p);
  return true;
}

bool DeleteProfileKey(const std::string& section, const std::string& key,
                      const std::string& path, KeyMatch match) {
  Profile& p = Load(path);
  Section* s = FindSection(p, section);
  size_t i = s == nullptr ? kNone : FindEntry(*s, key, match);
  if (i == kNone) return true;
  NoteUnsealed(path, p);
  BeginChange(p);
  Touch(p, *s, i);
  Entry& e = s->entries[i];
  p.bytes -= EntryBytes(e);
  s->exact.Erase(s->entries, e.key);
  e.live = false;
  std::string().swap(e.key);
  std::string().swap(e.value);
  ++s->dead;
  // Compacting when half the entries are dead keeps deletion O(1) amortized.
  if (s->dead > 1024 && s->dead * 2 > s->entries.size()) {
    StopPatching(p);  // the entries move
    Compact(*s);
  }
  EndChange(p);
  return true;
}

bool ProfileDirty(const std::string& path) {
  auto it = g_cache.find(path);
  return it != g_cache.end() && it->second->dirty;
}

bool FlushProfile(const std::string& path, bool flush) {
  auto it = g_cache.find(path);
  return it == g_cache.end() || Flush(path, *it->second, flush);
}

bool FlushAllProfiles(bool flush, std::vector<std::string>* failed, const std::vector<std::string>& skip,
                      std::vector<Error>* errors) {
  // In path order, so that neighbouring state files are written one after
  // the other and the directories on their way are reached once.
  std::vector<std::pair<const std::string*, Profile*>> dirty;
  for (auto& [path, p] : g_cache) {
    if (!p->dirty) continue;
    if (!skip.empty() && std::find(skip.begin(), skip.end(), path) != skip.end()) continue;
    dirty.emplace_back(&path, p.get());
  }
  std::sort(dirty.begin(), dirty.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  bool ok = true;
  for (const auto& [path, p] : dirty) {
    if (Flush(*path, *p, flush)) continue;
    const Error error = LastError();
    ok = false;
    if (failed != nullptr) failed->push_back(*path);
    if (errors != nullptr) errors->push_back(error);
  }
  return ok;
}

size_t DirtyProfileBytes() { return g_dirtyBytes; }

size_t ProfileDirtyBytes(const std::string& path) {
  auto it = g_cache.find(path);
  return it != g_cache.end() && it->second->dirty ? it->second->bytes : 0;
}

void ReleaseProfile(const std::string& path) {
  auto it = g_cache.find(path);
  if (it == g_cache.end()) return;
  if (it->second->dirty)
    g_dirtyBytes -= it->second->bytes;
  else
    --g_cleanCount;
  g_cache.erase(it);
}

void ReleaseProfilesBelow(const std::string& directory) {
  std::string prefix = directory;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  for (auto it = g_cache.begin(); it != g_cache.end();) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) {
      ++it;
      continue;
    }
    if (it->second->dirty)
      g_dirtyBytes -= it->second->bytes;
    else
      --g_cleanCount;
    it = g_cache.erase(it);
  }
}

void ReleaseCleanProfiles() {
  if (g_cleanCount == 0) return;
  g_cleanCount = 0;
  for (auto it = g_cache.begin(); it != g_cache.end();) {
    if (it->second->dirty)
      ++it;
    else
      it = g_cache.erase(it);
  }
}

void SealDirtyProfiles(const std::vector<std::string>& keep) {
  std::vector<std::string> kept;
  for (const std::string& path : g_unsealed) {
    auto it = g_cache.find(path);
    if (it == g_cache.end() || !it->second->dirty || it->second->sealed) continue;
    if (std::find(keep.begin(), keep.end(), path) != keep.end()) {
      kept.push_back(path);
      continue;
    }
    Seal(path, *it->second);
  }
  g_unsealed.swap(kept);
}

void ResetProfileCache() {
  g_cache.clear();
  g_dirtyBytes = 0;
  g_cleanCount = 0;
  g_unsealed.clear();
}

std::string SerializeProfileForTest(const std::string& path) { return Serialize(Load(path)); }

}  // namespace platform
