// MIRROVEL.INI: the [General] settings, the profile name and the entries.
#pragma once

#include <string>

#include "run/run_state.h"

namespace mirrovel {

// Reads [General] of `configPath` into `settings`; `windowsDir` gives the
// default LogFile.
void ReadSettings(const std::string& configPath, const std::string& windowsDir, Settings& settings);

// "dir" joined with "name" as the configuration paths are built.
std::string JoinConfigPath(const std::string& dir, const std::string& name);

// The %VAR% rule: the text between the first and last "%" names a variable
// (upper-cased); a value of 1 to 255 characters replaces the whole name.
std::string ApplyEnvironmentRule(const std::string& name);

struct PairEntry {
  bool valid = false;
  std::string rightDir;
  bool includeSubdirs = false;
  bool overrideProtection = false;
};
// Parses an entry's value: right directory, then options after commas.
PairEntry ParseEntry(const std::string& value);

// True when a directory of an entry begins with "~" alone or "~/", which
// stand for the home directory. "~user" is not expanded (it is an ordinary
// relative name), and "./~" is the way to write a directory named "~".
bool NamesHomeDirectory(const std::string& dir);
// `dir` with that leading "~" replaced by `home`; any other name unchanged.
std::string ExpandHomeDirectory(const std::string& dir, const std::string& home);

// True when the two directories are the same directory or one lies inside
// the other, by their names or by the directories themselves (a bind mount
// shows one under another name): such a pair would copy a tree into itself.
bool PairOverlaps(const std::string& left, const std::string& right);

}  // namespace mirrovel
