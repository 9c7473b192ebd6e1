// Test-only crash and power-cut simulation for the platform layer, after the
// crash tests of SQLite. Off unless MIRROVEL_POWERCUT or MIRROVEL_KILLAT is
// set (or a test configures it); when off, every hook costs one test of a
// global flag.
//
// Every mutating platform operation (delete, rename, replace, mkdir, rmdir,
// temporary-file creation, each write, attribute and time changes, atomic
// and in-place state-file writes, opening a log for appending, file flushes
// and data barriers) is one step, counted from 1.
//
//   MIRROVEL_KILLAT=N    at step N the process sends itself SIGKILL before
//                        doing the operation: a crash that keeps everything
//                        the kernel was given.
//   MIRROVEL_POWERCUT=N  while running, an undo journal holds every change no
//                        flush covers yet: a new file or directory (it
//                        vanishes), bytes appended (cut off again), bytes
//                        overwritten in place (the old ones come back), a file
//                        renamed over another (the old one comes back: it is
//                        kept alive by a hard link in a hidden journal
//                        directory first), a deleted file (linked the same
//                        way before the unlink), a removed directory (made
//                        again), changed modes, DOS attributes and times. A
//                        DataBarrier makes everything durable and empties the
//                        journal. At step N the journal is played back in
//                        reverse, so the disk looks as after a power cut that
//                        lost everything unflushed, and the process ends with
//                        _exit(137).
//   MIRROVEL_POWERCUT=N:S  the same, but each unflushed change survives or
//                        not by a coin thrown from the seed S, except that a
//                        change needing a lost one (the same name, or a name
//                        inside a directory it made, moved or removed) is
//                        lost too: a file system that wrote unrelated changes
//                        out in any order before the power went, as it may
//                        until a flush. A file's bytes share its names, so a
//                        file renamed into place is whole or not there.
//   MIRROVEL_STOPAT=N    at step N the process stops itself (SIGSTOP) before
//                        doing the operation and goes on when continued: a
//                        test can act at that exact point, as a concurrent
//                        program would (it takes precedence over the two
//                        above).
//
// N = 0 only counts. When a run ends without its step being reached, the
// count is printed on stderr as "mirrovel: N platform operations", so a test
// can plan its cut points.
//
// Built only with MIRROVEL_TEST_HOOKS, as all of src/testing/. The journal
// is fed by a PowerCutFileSystem (power_cut_file_system.h) that stands
// around the door while a simulation is configured: the door itself holds
// no part of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_fs::powercut {

extern bool active;

// Counts one mutating operation; at the planned step the cut or the kill
// happens here and this never returns.
void StepSlow();
inline void Step() {
  if (active) StepSlow();
}

// True while a power cut is planned: the journal records changes.
bool Journaling();

// Journal records, made after the operation succeeded (they do nothing
// unless a power cut is planned). Paths are full paths, where the files
// are on disk (below a staged directory's hidden name when inside one).
void NoteCreated(const std::string& path);
void NoteGrown(const std::string& path, off_t oldSize);
// Bytes overwritten in place at `offset`; `oldBytes` is what stood there.
void NoteOverwritten(const std::string& path, off_t offset, const std::string& oldBytes);
void NoteMadeDirectory(const std::string& path);
// The directory's permission bits and raw DOS attribute value (`hadDos`
// false when it had none), read before it went.
void NoteRemovedDirectory(const std::string& path, mode_t mode, const std::string& dosAttrib, bool hadDos);
// Mode and DOS attribute as they were before SetFileAttributes.
void NoteAttributes(const std::string& path, mode_t mode, const std::string& dosAttrib, bool hadDos);
// Mode and access and write times as they were before SetTimesAndMode.
void NoteTimesAndMode(const std::string& path, mode_t mode, const struct timespec times[2]);
// The raw value of the DOS attribute of `path` (where it is on disk, a link
// not followed), as the journal puts it back; false when it has none.
bool ReadDosAttribute(const std::string& path, std::string& raw);
// Keeps the file now at `path` (where it is on disk) alive under a hard
// link in the journal directory `journalHome`/.mvpowercut (the root of its
// tree, or its own directory outside the trees: the same file system, and
// never a directory the run may remove), before it is
// unlinked or renamed over. Returns the link's path, or "" when nothing
// stands at `path`. Ends the process when the link cannot be made, since the
// simulation would no longer be faithful.
std::string Preserve(const std::string& path, const std::string& journalHome);
// The preserved link of an operation that then failed.
void Discard(const std::string& saved);
void NoteDeleted(const std::string& path, const std::string& saved);
// `saved` is what stood at `to` before (from Preserve), or "".
void NoteRenamed(const std::string& from, const std::string& to, const std::string& saved);
// The file's bytes are on disk (fsync): its growth records are durable.
void NoteFlushed(const std::string& path);
// A data barrier: everything so far is durable.
void NoteDurable();

// Test configuration. `at` is the step that fires (0: count only). With
// `partial`, the changes a cut keeps are drawn from `seed`. Each puts the
// PowerCutFileSystem around the door in use (beneath the fault wrapper,
// when one is in use, so that a failed call is counted once).
void ConfigurePowerCut(uint64_t at, bool partial, uint64_t seed);
void ConfigureKill(uint64_t at);
void ConfigureStop(uint64_t at);
// Reads MIRROVEL_STOPAT, MIRROVEL_POWERCUT and MIRROVEL_KILLAT; a value that cannot be read is
// reported on stderr and leaves the simulation off.
void LoadFromEnvironment();
// Steps counted since the last configuration.
uint64_t Operations();
// Records in the journal now.
size_t JournalLength();
// Off, journal dropped (its saved links are removed).
void Reset();

// A decimal count of at most 19 digits, as the test switches write them.
bool ParseCount(std::string_view text, uint64_t& out);

}  // namespace testing_fs::powercut
