#include "run/command_line.h"

#include <algorithm>

namespace mirrovel {

namespace {

// One option of the command line. Every option is defined here and nowhere
// else: the reader and the usage text both work from this table.
struct Option {
  char shortName;        // after "-"; 0 for none
  const char* longName;  // after "--"; nullptr for none
  const char* description;
  void (*apply)(CommandLine& result);
};

const Option kOptions[] = {
    {'h', "help", "print this help and exit", [](CommandLine& c) { c.help = true; }},
    {'V', "version", "print the version and exit", [](CommandLine& c) { c.version = true; }},
    {'n', "dry-run", "print what the run would do, and change nothing", [](CommandLine& c) { c.dryRun = true; }},
    {'f', "force", "delete what the other side lost, however much (no question)",
     [](CommandLine& c) { c.force = true; }},
};

const Option* FindOption(const std::string& word) {
  for (const Option& option : kOptions) {
    if (option.shortName != 0 && word.size() == 2 && word[0] == '-' && word[1] == option.shortName) return &option;
    if (option.longName != nullptr && word.size() > 2 && word.compare(0, 2, "--") == 0 &&
        word.compare(2, std::string::npos, option.longName) == 0)
      return &option;
  }
  return nullptr;
}

// "-h, --help" as the usage text shows an option.
std::string OptionNames(const Option& option) {
  std::string names;
  if (option.shortName != 0) names = std::string("-") + option.shortName;
  if (option.longName != nullptr) names += (names.empty() ? "    --" : ", --") + std::string(option.longName);
  return names;
}

}  // namespace

// The project's version, as the build states it.
const char* VersionText() { return "Mirrovel " MIRROVEL_VERSION; }

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.empty() || word[0] != '-') break;  // the first profile word
    const Option* option = FindOption(word);
    if (option == nullptr) {
      result.error = "unknown option '" + word + "'";
      return result;
    }
    option->apply(result);
    if (result.help || result.version) return result;
  }
  // The shell has removed quotes already; the profile name is the words
  // joined by one blank each.
  for (size_t first = i; i < args.size(); ++i) {
    if (i > first) result.profile += ' ';
    result.profile += args[i];
  }
  return result;
}

std::string UsageText() {
  std::string text =
      "Usage: mirrovel [OPTION]... [--] [PROFILE]\n"
      "Synchronises the directory pairs of the profile PROFILE (default: \"default\")\n"
      "of MIRROVEL.INI in both directions. PROFILE is the words after the options,\n"
      "joined by one blank each; \"--\" ends the options.\n"
      "\n"
      "Options:\n";
  size_t width = 0;
  for (const Option& option : kOptions) width = std::max(width, OptionNames(option).size());
  for (const Option& option : kOptions) {
    const std::string names = OptionNames(option);
    text += "  " + names + std::string(width - names.size() + 2, ' ') + option.description + "\n";
  }
  text +=
      "\n"
      "MIRROVEL.INI lives in $MIRROVEL_HOME, else $XDG_CONFIG_HOME/mirrovel,\n"
      "else ~/.config/mirrovel. A directory in it written ~ or beginning with ~/\n"
      "is in the home directory; ./~ is a directory named ~.\n"
      "Exit codes: 0 done, 1 stopped, 2 no configuration or empty profile,\n"
      "3 invalid entry, 4 finished, but not everything could be synchronised\n"
      "(see the activity logs), 255 no timer.\n"
      "\n"
      "Guards against mass deletion: a pair whose one side lost every entry\n"
      "recorded at its top is left alone (on the screen: asked about) unless\n"
      "--force is given. In [General] of MIRROVEL.INI, MaxDelete=N stops a run\n"
      "after N deleted files, and MaxDeletePercent=P leaves a pair alone (asks)\n"
      "when its run would delete more than P % of the files it has recorded.\n";
  return text;
}

}  // namespace mirrovel
