#include <cstdio>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/signals.h"
#include "platform/window.h"
#include "run/command_line.h"
#include "run/mirrovel_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const mirrovel::CommandLine commandLine = mirrovel::ParseCommandLine(args);
  if (!commandLine.error.empty()) {
    std::fprintf(stderr, "mirrovel: %s\n%s", commandLine.error.c_str(), mirrovel::UsageText().c_str());
    return mirrovel::kUsageExitCode;
  }
  if (commandLine.help) {
    std::fputs(mirrovel::UsageText().c_str(), stdout);
    return 0;
  }
  if (commandLine.version) {
    std::puts(mirrovel::VersionText());
    return 0;
  }
  platform::faults::LoadFromEnvironment();
  mirrovel::InstallSignalHandlers();
  win::InitWindowing();
  return mirrovel::MirrovelMain(commandLine.profile);
}
