#include <cstdio>
#include <cstring>
#include <string>

#include "platform/faults.h"
#include "platform/window.h"
#include "run/mirrovel_main.h"
#include "run/pump.h"

namespace {

const char* const kUsage =
    "Usage: mirrovel [PROFILE]\n"
    "Synchronises the directory pairs of the profile PROFILE (default: \"default\")\n"
    "of MIRROVEL.INI in both directions.\n"
    "MIRROVEL.INI lives in $MIRROVEL_HOME, else $XDG_CONFIG_HOME/mirrovel,\n"
    "else ~/.config/mirrovel.\n"
    "Exit codes: 0 done, 1 stopped, 2 no configuration or empty profile,\n"
    "3 invalid entry, 4 finished, but not everything could be synchronised\n"
    "(see the activity logs), 255 no timer.\n";

}  // namespace

int main(int argc, char** argv) {
  // The shell has removed quotes already; the profile name is the arguments
  // joined by one blank each.
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  if (commandLine == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (commandLine == "--version") {
    std::puts("Mirrovel " MIRROVEL_VERSION);
    return 0;
  }
  platform::faults::LoadFromEnvironment();
  mirrovel::InstallSignalHandlers();
  win::InitWindowing();
  return mirrovel::MirrovelMain(commandLine);
}
