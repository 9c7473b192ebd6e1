// The command line: options first, then the words of the profile name.
// Every option is defined in the one table of command_line.cpp, which also
// makes the usage text.
#pragma once

#include <string>
#include <vector>

namespace mirrovel {

// What --version prints (without the line feed). The one place the version
// is spelled for the command line.
const char* VersionText();

struct CommandLine {
  bool help = false;     // -h, --help: print the usage, exit 0
  bool version = false;  // -V, --version: print the version, exit 0
  bool dryRun = false;   // -n, --dry-run: print what the run would do, change nothing
  bool force = false;    // -f, --force: carry over the loss of a whole side without asking
  // Not empty for a command line that cannot be run, such as
  // "unknown option '-x'": print it and the usage on standard error, exit 2.
  std::string error;
  // The words after the options joined by one blank each; empty means the
  // profile "default". The %VAR% rule is applied later, by the run.
  std::string profile;
};

// Reads the arguments (without the program's name). Options are recognised
// only before the first profile word, and "--" ends them: "my -x" is the
// profile "my -x", "-- -x" the profile "-x". Any other word starting with
// "-" before the profile is an unknown option. Help, version and an error
// end the reading at once, so the first of them counts.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The usage text, its option lines made from the table.
std::string UsageText();

// Exit code of a command line that cannot be run.
constexpr int kUsageExitCode = 2;

}  // namespace mirrovel
