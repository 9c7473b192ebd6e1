// Test-only fault injection for the platform layer. Off unless a test turns
// it on (or the MIRROVEL_FAULTS variable names rules); when off, every hook
// costs one test of a global flag.
//
// Rules: "op:N[:count][:errno-name][@substring]", comma-separated. The Nth
// call of `op` (counting from 1) fails, and so do the next count-1 calls
// (count 0: every call from the Nth on); a rule with a substring counts and
// fails only calls whose path contains it. Example:
//   MIRROVEL_FAULTS="write:3:1:ENOSPC,rename:1@report"
#pragma once

#include <cstdint>
#include <string>

namespace platform::faults {

enum class Op { Write, Rename, Delete, Mkdir, Rmdir, List, StateWrite, Open, Create, SetAttr, Count };

extern bool active;

// Counts the call and tells whether it must fail; sets `error` then.
bool ShouldFailSlow(Op op, const std::string& path, int& error);
inline bool ShouldFail(Op op, const std::string& path, int& error) {
  return active && ShouldFailSlow(op, path, error);
}

// Replaces the rules; an empty text turns injection off. False for a rule
// that cannot be read.
bool Configure(const std::string& rules);
void LoadFromEnvironment();
// Calls seen of `op` since the last Configure (only counted while active).
uint64_t Calls(Op op);
void Reset();

}  // namespace platform::faults
