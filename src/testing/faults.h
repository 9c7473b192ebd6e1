// Test-only fault injection around the file-system door. Off unless a test
// turns it on (or the MIRROVEL_FAULTS variable names rules): then a
// FaultyFileSystem (faulty_file_system.h) is installed around the door in
// use, and each operation below counts and may fail there before the real
// one is reached, with the door's own error. Built only with
// MIRROVEL_TEST_HOOKS: a build without it links none of src/testing/.
//
// Rules: "op:N[:count][:errno-name][@substring]", comma-separated. The Nth
// call of `op` (counting from 1) fails, and so do the next count-1 calls
// (count 0: every call from the Nth on; count 1 when left out); the error is
// EIO unless named. A rule with a substring counts and fails only calls whose
// path contains it (for a rename, either path). Each rule counts on its own;
// when several fire at one call, the first one's error is used. Example:
//   MIRROVEL_FAULTS="write:3:1:ENOSPC,rename:1@report"
// Op names: write, rename, delete, mkdir, rmdir, list, statewrite, open,
// create, setattr, buffer (the copy buffer: a failure is a memory
// shortage), copyrange (a copy made by the kernel, one call per chunk: a
// failure, whatever its error, makes the copy go on through reads and
// writes). Error names: the usual E... names (ENOSPC, EIO, EACCES,
// EPERM, ENOENT, EEXIST, EROFS, EDQUOT, EXDEV, ENOSYS, ...).
// While a write rule names a file, or a hook is set, the kernel copies
// into that file are refused (after the copyrange rules have counted the
// call), so that its bytes go through the writes the rule or the hook
// counts, as they did before the kernel made copies.
#pragma once

#include <cstdint>
#include <string>

namespace testing_fs::faults {

enum class Op { Write, Rename, Delete, Mkdir, Rmdir, List, StateWrite, Open, Create, SetAttr, Buffer, CopyRange, Count };

extern bool active;

// Counts the call and tells whether it must fail; sets `error` then.
bool ShouldFailSlow(Op op, const std::string& path, int& error);
// For operations on two paths (renames): a substring rule matches either.
bool ShouldFailSlow(Op op, const std::string& path, const std::string& other, int& error);
inline bool ShouldFail(Op op, const std::string& path, int& error) {
  return active && ShouldFailSlow(op, path, error);
}
inline bool ShouldFail(Op op, const std::string& path, const std::string& other, int& error) {
  return active && ShouldFailSlow(op, path, other, error);
}

// Replaces the rules and zeroes every count; an empty text turns injection
// off. While injection is on, the FaultyFileSystem stands around the door
// in use (installed here when it does not already). False for a rule that cannot be read: injection is then off, so a
// mistyped rule never runs half a test plan.
bool Configure(const std::string& rules);
// Configures from MIRROVEL_FAULTS when it is set and not empty; a rule that
// cannot be read is reported on stderr and leaves injection off. Also loads
// the crash and power-cut simulation (powercut.h) from its variables.
void LoadFromEnvironment();
// True while a hook is set, or a rule of `op` would count a call on `path`.
bool Watched(Op op, const std::string& path);
// A test's callback, called at every hooked operation before the rules are
// looked at (for a rename, with the source path): a test can change the disk
// at an exact point of a run, as a concurrent program would. Null removes it.
// Injection is on while a hook or a rule is set; Reset removes the hook.
using Hook = void (*)(Op op, const std::string& path, void* context);
void SetHook(Hook hook, void* context);
// The op's rule name ("write", ...), and back; false for an unknown name.
const char* OpName(Op op);
bool ParseOpName(const std::string& name, Op& op);
// Calls seen of `op` since the last Configure (only counted while active).
uint64_t Calls(Op op);
// Drops every rule and count; injection is off afterwards, and the
// FaultyFileSystem leaves the door when it is the one in use.
void Reset();

}  // namespace testing_fs::faults
