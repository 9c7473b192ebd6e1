// Profile files: MIRROVEL.INI and the !MIRROVE.INI state files.
//
// Each file is parsed once and kept in memory; writes change the copy in
// memory and reach the disk only when FlushProfile or FlushAllProfiles is
// called, as a whole new file renamed over the old one. Any byte but NUL may
// stand in a key, a value or a section name: what needs it is escaped, so a
// name read back is the name written and never splits into another key.
//
// The store reaches the disk only through platform/fs.h. Its functions keep
// the platform namespace they were first written in, the one every caller
// names them by.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// Sections always match without regard to ASCII letter case. Keys do too in
// MIRROVEL.INI; the state files' entry keys match exactly (two names equal
// but for case are two entries on Linux).
enum class KeyMatch { IgnoreCase, Exact };

// The value as a decimal integer (leading blanks, one sign, then digits; the
// first non-digit ends it; no digit at all reads 0); `def` when the file,
// section or key is absent.
int GetPrivateProfileInt(const std::string& section, const std::string& key, int def,
                         const std::string& path, KeyMatch match = KeyMatch::IgnoreCase);

// The value cut to size - 1 bytes; `def` when the file, section or key is
// absent. Blanks around "=" and at the end of an unescaped line are not part
// of the value.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& def, size_t size, const std::string& path,
                                    KeyMatch match = KeyMatch::IgnoreCase);

// Every key of the section in file order; empty when the file or section is
// absent. No cap on the number of keys.
std::vector<std::string> GetPrivateProfileKeys(const std::string& section,
                                               const std::string& path);

// Calls `visit` with every key and its whole value of the section, in file
// order; nothing when the file or section is absent. `visit` must not change
// the file's cached copy.
void ForEachProfileEntry(const std::string& section, const std::string& path,
                         const std::function<void(const std::string& key, const std::string& value)>& visit);

// Every section name of the file in file order; empty when it is absent.
std::vector<std::string> GetPrivateProfileSections(const std::string& path);

// Replaces the key's value or adds the key at the end of its section; creates
// the section (and, at the next flush, the file) when absent.
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& path,
                               KeyMatch match = KeyMatch::IgnoreCase);

// Removes the key's line.
bool DeleteProfileKey(const std::string& section, const std::string& key,
                      const std::string& path, KeyMatch match = KeyMatch::IgnoreCase);

// True when the cached copy of `path` holds writes not yet on disk.
bool ProfileDirty(const std::string& path);
// Writes the cached copy of `path` if it is dirty. `flush` also flushes it to
// disk. Returns false when the write failed (the copy stays dirty).
bool FlushProfile(const std::string& path, bool flush = false);
// Writes every dirty cached file but those named in `skip`, in path order.
// The paths whose write failed are appended to `failed` when it is given, and
// why each failed to `errors`.
bool FlushAllProfiles(bool flush = false, std::vector<std::string>* failed = nullptr,
                      const std::vector<std::string>& skip = {}, std::vector<Error>* errors = nullptr);
// Total bytes of dirty cached files (a budget for batching writes).
size_t DirtyProfileBytes();
// Bytes of the cached copy of `path` when it holds unwritten changes, else 0.
size_t ProfileDirtyBytes(const std::string& path);
// Drops the cached copy of `path` (clean or not; unwritten changes are lost).
void ReleaseProfile(const std::string& path);
// Drops the cached copy of every file below `directory`, as ReleaseProfile.
void ReleaseProfilesBelow(const std::string& directory);
// Drops every cached copy whose writes are on disk.
void ReleaseCleanProfiles();
// Every dirty cached file changed since the last call, but those named in
// `keep`, gives up its parsed form and holds only the write waiting for it
// (the patches, and its whole text in case the file changes meanwhile), so
// a file nobody reads again costs about its size on disk; DirtyProfileBytes
// then counts what it holds. A sealed file read or changed again is parsed
// back from that text and written whole.
void SealDirtyProfiles(const std::vector<std::string>& keep);
// Drops the whole cache (tests; a fresh process).
void ResetProfileCache();

// The text form used on disk, exposed for the fuzz targets and tests.
std::string SerializeProfileForTest(const std::string& path);

}  // namespace platform
