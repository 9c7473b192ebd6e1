// The command line: options before the profile words, "--", help, version
// and unknown options; read alone and through the real executable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/command_line.h"
#include "support/fixture.h"

using namespace mirrovel;
using namespace testsupport;

namespace {

// The four outcomes exclude each other: a command line runs a profile, prints help or the version,
// or is refused.
enum class Asks { Run, Help, Version, Error };

struct ParseCase {
  std::vector<std::string> args;
  Asks asks;
  std::string profileOrError;  // the profile for Run, the error text for Error
};

// Profile words are joined with single blanks, so {"my", "pairs"} and {"my pairs"} name the same
// profile. An empty first word is already a profile word: {"", "-x"} ends the options and gives "
// -x". Options must match as whole words, so clusters, abbreviations and "=value" forms are
// unknown, and only the first "--" is removed.
const ParseCase kParseCases[] = {
    {{}, Asks::Run, ""},
    {{""}, Asks::Run, ""},
    {{"my", "pairs"}, Asks::Run, "my pairs"},
    {{"my pairs"}, Asks::Run, "my pairs"},
    {{"-h"}, Asks::Help, ""},
    {{"--help"}, Asks::Help, ""},
    {{"-V"}, Asks::Version, ""},
    {{"--version"}, Asks::Version, ""},
    {{"-x"}, Asks::Error, "unknown option '-x'"},
    {{"--bogus"}, Asks::Error, "unknown option '--bogus'"},
    {{"-"}, Asks::Error, "unknown option '-'"},
    {{"-v"}, Asks::Error, "unknown option '-v'"},
    {{"-H"}, Asks::Error, "unknown option '-H'"},
    {{"--help=x"}, Asks::Error, "unknown option '--help=x'"},
    {{"--helpx"}, Asks::Error, "unknown option '--helpx'"},
    {{"--hel"}, Asks::Error, "unknown option '--hel'"},
    {{"-hV"}, Asks::Error, "unknown option '-hV'"},
    {{"---help"}, Asks::Error, "unknown option '---help'"},
    {{"--", "-dash"}, Asks::Run, "-dash"},
    {{"--", "-h"}, Asks::Run, "-h"},
    {{"--", "--"}, Asks::Run, "--"},
    {{"--"}, Asks::Run, ""},
    {{"--", "my", "pairs"}, Asks::Run, "my pairs"},
    // Options end at the first profile word.
    {{"my", "-h"}, Asks::Run, "my -h"},
    {{"my", "-x"}, Asks::Run, "my -x"},
    {{"my", "--", "x"}, Asks::Run, "my -- x"},
    {{"", "-x"}, Asks::Run, " -x"},
    {{"-h", "my"}, Asks::Help, ""},
    // The first of help, version and an unknown option counts.
    {{"-h", "-x"}, Asks::Help, ""},
    {{"-x", "-h"}, Asks::Error, "unknown option '-x'"},
    {{"--version", "--help"}, Asks::Version, ""},
    {{"-h", "--", "x"}, Asks::Help, ""},
    // The %VAR% rule belongs to the run, not to the command line.
    {{"%PROFILE%"}, Asks::Run, "%PROFILE%"},
};

struct RunOptionCase {
  std::vector<std::string> args;
  bool dryRun, force;
  std::string profile;
};

// Unlike help and version, these two options do not end the reading: they add up, in either
// spelling, until "--" or the first profile word.
const RunOptionCase kRunOptionCases[] = {
    {{"-n"}, true, false, ""},
    {{"--dry-run", "my", "pairs"}, true, false, "my pairs"},
    {{"-f", "laptop"}, false, true, "laptop"},
    {{"--force"}, false, true, ""},
    {{"-n", "-f", "x"}, true, true, "x"},
    {{"-f", "--dry-run", "--", "-n"}, true, true, "-n"},
    // After the first profile word they are the profile's.
    {{"my", "-n"}, false, false, "my -n"},
    {{"-n", "my", "-f"}, true, false, "my -f"},
    {{"--", "-n"}, false, false, "-n"},
};

// The brackets keep the word boundaries visible: {"my", "pairs"} reads "[my][pairs]" and {"my
// pairs"} reads "[my pairs]". A single empty word gives "[]", which differs from "(none)".
std::string Describe(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "]";
  return text.empty() ? "(none)" : text;
}

TEST(CommandLine, DryRunAndForceGoBeforeTheProfile) {
  for (const RunOptionCase& c : kRunOptionCases) {
    SCOPED_TRACE(Describe(c.args));
    const CommandLine r = ParseCommandLine(c.args);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.dryRun, c.dryRun);
    EXPECT_EQ(r.force, c.force);
    EXPECT_EQ(r.profile, c.profile);
  }
  // Each of these is close to a valid option but differs in case, length or clustering. The error
  // must quote the argument exactly as it was given.
  for (const char* wrong : {"-nf", "--dry", "--dry-run=1", "-F", "-N", "--forced"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(ParseCommandLine({wrong}).error, std::string("unknown option '") + wrong + "'");
  }
}

TEST(CommandLine, ReadsOptionsThenTheProfileWords) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(Describe(c.args));
    const CommandLine r = ParseCommandLine(c.args);
    // The flags are compared in every case and not only where one is expected, so a result that
    // sets two outcomes at once fails.
    EXPECT_EQ(r.help, c.asks == Asks::Help);
    EXPECT_EQ(r.version, c.asks == Asks::Version);
    EXPECT_EQ(r.error, c.asks == Asks::Error ? c.profileOrError : "");
    // The profile is checked only for a run; for the other outcomes the test lays down nothing
    // about it.
    if (c.asks == Asks::Run) {
      EXPECT_EQ(r.profile, c.profileOrError);
    }
  }
}

TEST(CommandLine, UsageListsEveryOptionAndTheExitCodes) {
  const std::string usage = UsageText();
  // With a start position of 0, rfind can match only at index 0, which makes this a test for the
  // beginning of the text.
  EXPECT_EQ(usage.rfind("Usage: mirrovel [OPTION]... [--] [PROFILE]\n", 0), 0u) << usage;
  // The newlines on both sides pin the whole line, including the column where the description
  // starts.
  EXPECT_NE(usage.find("\n  -h, --help     print this help and exit\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("\n  -V, --version  print the version and exit\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("Exit codes: 0 done, 1 stopped, 2 no configuration or empty profile,\n"
                       "3 invalid entry, 4 finished, but not everything could be synchronised\n"
                       "(see the activity logs), 255 no timer.\n"),
            std::string::npos)
      << usage;
}

// What the executable prints and returns for the command lines that do not
// run a profile.
TEST(CommandLine, HelpVersionAndUnknownOptionsThroughTheExecutable) {
  TempDir t;
  const std::string home = t / "home";
  // A default profile that would really work is set up, so that an executable that ran it by
  // mistake would leave a "b" directory behind.
  WriteConfig(home, "[default]\n" + (t / "a") + "=" + (t / "b") + "\n");
  MakeDirs(t / "a");
  WriteFile(t / "a/f", "f");
  const std::string usage = UsageText();
  // VersionText has no line end of its own; the executable adds one when it prints.
  const std::string version = std::string(VersionText()) + "\n";
  // Only the beginning is checked, so whatever follows it in the version text may change.
  EXPECT_EQ(version.rfind("Mirrovel 1.1", 0), 0u) << version;
  // Help and version go to standard output with exit code 0. An unknown option gives code 2,
  // leaves standard output empty and puts the message, followed by the whole usage, on standard
  // error.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"-h", "my"}, 0, usage, ""},
      {{"-V"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-x"}, 2, "", "mirrovel: unknown option '-x'\n" + usage},
      {{"--bogus", "default"}, 2, "", "mirrovel: unknown option '--bogus'\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const RunResult r = RunMirrovel(home, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.stdoutText, c.out);
    EXPECT_EQ(r.stderrText, c.err);
  }
  // None of them ran the profile.
  EXPECT_FALSE(Exists(t / "b"));
}

// Command lines that run a profile: each profile syncs into its own target,
// so the target that appears tells which profile ran.
TEST(CommandLine, TheProfileWordsThroughTheExecutable) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(t / "a");
  WriteFile(t / "a/f", "f");
  // The names are picked to clash with options: "-dash" can be reached only behind "--", and "my
  // -h" runs only if "-h" after a profile word is not taken as help.
  const std::pair<std::string, std::string> profiles[] = {
      {"default", "to-default"}, {"-dash", "to-dash"}, {"my -h", "to-my-h"}, {"my pairs", "to-my-pairs"}};
  std::string config;
  // All profiles copy the same source, so the target directory is the only trace of which one ran.
  for (const auto& [name, target] : profiles) config += "[" + name + "]\n" + (t / "a") + "=" + (t / target) + "\n";
  WriteConfig(home, config);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "to-default"},        {{"--"}, "to-default"},         {{"--", "-dash"}, "to-dash"},
      {{"my", "-h"}, "to-my-h"}, {{"my", "pairs"}, "to-my-pairs"},
  };
  for (const auto& [args, target] : cases) {
    SCOPED_TRACE(Describe(args));
    // The targets of all profiles are removed first; a copy left by an earlier case would
    // otherwise count as a result of this one.
    for (const auto& [name, other] : profiles) RemoveTree(t / other);
    const RunResult r = RunMirrovel(home, args);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stdoutText, "");
    // Every target is looked at, so running a second profile besides the expected one also fails.
    for (const auto& [name, other] : profiles) EXPECT_EQ(Exists(t / (other + "/f")), other == target) << other;
  }
}

}  // namespace
