// The manual page doc/mirrovel.1: it renders without a warning, has the
// sections a reader looks for, and tells the exit codes the README's table
// lists, as the --help text does.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"

using namespace testsupport;

namespace {

const std::string kPage = std::string(MIRROVEL_SOURCE_DIR) + "/doc/mirrovel.1";
const std::string kReadme = std::string(MIRROVEL_SOURCE_DIR) + "/README.md";

struct Shell {
  int exitCode = -1;
  std::string out, err;
};

// Runs a command line with sh; its output and error output.
Shell RunShell(const std::string& command) {
  TempDir t;
  const int status = std::system(("(" + command + ") >" + (t / "out") + " 2>" + (t / "err")).c_str());
  Shell s;
  s.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  s.out = ReadFile(t / "out");
  s.err = ReadFile(t / "err");
  return s;
}

bool HaveTools() { return RunShell("command -v man && command -v groff && command -v lexgrog").exitCode == 0; }

// The page as `man` shows it on an 80-column terminal, plain text.
std::string Rendered() {
  const Shell s = RunShell("MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -E UTF-8 -l '" + kPage + "'");
  EXPECT_EQ(s.exitCode, 0) << s.err;
  EXPECT_EQ(s.err, "") << "man warns";
  return s.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// The body of a section of the rendered page, its lines joined into one
// text: a word hyphenated at a line's end is whole again, and the blanks
// that justify a line are one.
std::string Section(const std::string& page, const std::string& heading) {
  std::string body;
  bool in = false;
  for (const std::string& line : Lines(page)) {
    if (!line.empty() && line[0] != ' ') {
      if (in) break;
      in = line == heading;
      continue;
    }
    if (!in) continue;
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    const std::string hyphen = "\u2010";
    if (body.size() >= hyphen.size() && body.compare(body.size() - hyphen.size(), hyphen.size(), hyphen) == 0) {
      body.resize(body.size() - hyphen.size());
    } else if (!body.empty()) {
      body += ' ';
    }
    for (size_t i = b; i < line.size(); ++i)
      if (line[i] != ' ' || line[i - 1] != ' ') body += line[i];
  }
  return body;
}

// The codes of the README's exit-code table.
std::set<int> ReadmeExitCodes() {
  std::set<int> codes;
  bool in = false;
  const std::regex row(R"(^\|\s*(\d+)\s*\|)");
  for (const std::string& line : Lines(ReadFile(kReadme))) {
    if (line.rfind("## ", 0) == 0) in = line == "## Exit codes";
    std::smatch m;
    if (in && std::regex_search(line, m, row)) codes.insert(std::stoi(m[1]));
  }
  return codes;
}

std::set<int> Numbers(const std::string& text, const std::regex& pattern) {
  std::set<int> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
    found.insert(std::stoi((*it)[1]));
  return found;
}

class ManPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "man, groff or lexgrog missing (scripts/setup.sh test installs man-db and groff-base)";
  }
};

TEST_F(ManPage, RendersWithoutAWarning) {
  EXPECT_NE(Rendered(), "");
  // groff with every warning on: what man's default set lets pass, too.
  const Shell all = RunShell("groff -man -Tutf8 -ww -z '" + kPage + "'");
  EXPECT_EQ(all.exitCode, 0);
  EXPECT_EQ(all.err, "");
  // mandb and whatis read the NAME line; apropos finds the page by it.
  const Shell name = RunShell("lexgrog '" + kPage + "'");
  EXPECT_EQ(name.exitCode, 0) << name.out << name.err;
  EXPECT_NE(name.out.find("\"mirrovel - "), std::string::npos) << name.out;
}

TEST_F(ManPage, HasTheSectionsAndWhatTheyTell) {
  const std::string page = Rendered();
  struct Want {
    const char* section;
    std::vector<std::string> mentions;
  } wants[] = {
      {"NAME", {"mirrovel - "}},
      {"SYNOPSIS", {"mirrovel [OPTION]... [--] [PROFILE...]"}},
      {"DESCRIPTION", {"!MIRROVE.INI", "!MIRROVE.LOG"}},
      {"OPTIONS", {"-h, --help", "-V, --version", "-n, --dry-run", "-f, --force", "unknown option", "status 2"}},
      {"PROFILE", {"joined by one blank", "%VAR%", "default"}},
      {"MIRROVEL.INI",
       {"KeepDeleted (default 99)", "FinishWait (default 5)", "Report (default 0)", "AlwaysWriteLog (default 0)",
        "LogFile (default MIRROVEL.LOG beside MIRROVEL.INI)", "MaxDelete (default 0)", "MaxDeletePercent (default 0)",
        "--force", "left=right[, option]...", "~/", "./~"}},
      {"FILES",
       {"MIRROVEL.INI", "MIRROVEL.LOG", "!MIRROVE.INI", "!MIRROVE.LOG", "mirrovel-pair-HASH.lock",
        "/usr/share/doc/mirrovel/MIRROVEL.INI.example", "~/.config/mirrovel"}},
      {"ENVIRONMENT", {"MIRROVEL_HOME", "XDG_CONFIG_HOME", "HOME", "MIRROVEL_UI", "DISPLAY", "WAYLAND_DISPLAY"}},
      {"HEADLESS RUNS", {"standard error", "SIGTERM"}},
      {"EXIT STATUS", {"unknown option"}},
      {"SCHEDULING",
       {"systemctl --user enable --now mirrovel@default.timer", "systemd-escape", "journalctl --user -u mirrovel@default",
        "MIRROVEL_UI=headless mirrovel default"}},
      {"SEE ALSO", {"systemctl(1)", "crontab(5)", "mirrovel-help.html"}},
  };
  for (const Want& want : wants) {
    const std::string body = Section(page, want.section);
    EXPECT_NE(body, "") << "no section " << want.section;
    for (const std::string& m : want.mentions)
      EXPECT_NE(body.find(m), std::string::npos) << want.section << " lacks \"" << m << "\"";
  }
}

TEST_F(ManPage, ExitStatusListsTheReadmesCodes) {
  const std::set<int> codes = ReadmeExitCodes();
  ASSERT_EQ(codes, (std::set<int>{0, 1, 2, 3, 4, 255})) << "the README's table";
  // The codes are the tags of the section: a number at the start of a line.
  std::set<int> tags;
  bool in = false;
  const std::regex tag(R"(^ {7}(\d+) {2,}\S)");
  for (const std::string& line : Lines(Rendered())) {
    if (!line.empty() && line[0] != ' ') in = line == "EXIT STATUS";
    std::smatch m;
    if (in && std::regex_search(line, m, tag)) tags.insert(std::stoi(m[1]));
  }
  EXPECT_EQ(tags, codes);
}

TEST_F(ManPage, HelpTextTellsTheSameExitCodes) {
  TempDir t;
  const RunResult r = RunMirrovel(t / "home", {"--help"});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  const size_t from = r.stdoutText.find("Exit code");
  ASSERT_NE(from, std::string::npos) << r.stdoutText;
  // Every number from there on, but a manual section such as "(1)".
  EXPECT_EQ(Numbers(r.stdoutText.substr(from), std::regex(R"((?:^|[^0-9(])(\d+)(?![0-9)]))")), ReadmeExitCodes())
      << r.stdoutText;
}

TEST_F(ManPage, LeavesOutTheTestOnlySwitches) {
  // The README's list of the switches only tests use.
  const std::string readme = ReadFile(kReadme);
  const size_t at = readme.find("Test-only switches");
  ASSERT_NE(at, std::string::npos);
  const std::string bullet = readme.substr(at, readme.find("\n- ", at) - at);
  std::set<std::string> switches;
  const std::regex name(R"(MIRROVEL_[A-Z_]+)");
  for (std::sregex_iterator it(bullet.begin(), bullet.end(), name), end; it != end; ++it) switches.insert(it->str());
  EXPECT_GE(switches.size(), 4u) << bullet;
  const std::string page = Rendered();
  for (const std::string& s : switches) EXPECT_EQ(page.find(s), std::string::npos) << s;
}

}  // namespace
