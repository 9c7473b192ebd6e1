/*
 * Parses the arguments, answers a usage error, a help request or a version request at once, and
 * otherwise sets up signal handling and windowing before MirrovelMain fills the report and
 * supplies the exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "platform/window.h"
#include "run/command_line.h"
#include "run/mirrovel_main.h"
#if MIRROVEL_TEST_HOOKS
#include "testing/faults.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const mirrovel::CommandLine commandLine = mirrovel::ParseCommandLine(args);
  // A parse error wins over help and version; its usage text goes to standard error, leaving
  // standard output empty.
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
#if MIRROVEL_TEST_HOOKS
  // The test switches: fault injection puts its wrapper around the door.
  testing_fs::faults::LoadFromEnvironment();
#endif
  mirrovel::InstallSignalHandlers();
  win::InitWindowing();
  mirrovel::RunReport report;
  return mirrovel::MirrovelMain(commandLine, report);
}
