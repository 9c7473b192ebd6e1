// Hostile and damaged input, through the real executable: names that use
// every byte Linux allows, state files and MIRROVEL.INI damaged in every
// way we could think of. Nothing may crash, and nothing may be deleted or
// changed that the user did not delete or change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "state/state_file.h"
#include "store/profile.h"
#include "support/fixture.h"

using namespace testsupport;

namespace {

constexpr int64_t kBase = 1700000000;
using Tree = std::map<std::string, std::string>;

// Paths only (names may hold control bytes), so a failure stays readable.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string TreeDiff(const Tree& actual, const Tree& expected) {
  std::set<std::string> paths;
  for (const auto& [p, c] : actual) paths.insert(p);
  for (const auto& [p, c] : expected) paths.insert(p);
  std::string out;
  for (const std::string& p : paths) {
    auto a = actual.find(p), e = expected.find(p);
    if (a != actual.end() && e != expected.end() && a->second == e->second) continue;
    out += "\n  " + Printable(p) + ": " + (a == actual.end() ? "absent" : std::to_string(a->second.size()) + " bytes") +
           ", expected " + (e == expected.end() ? "absent" : std::to_string(e->second.size()) + " bytes");
  }
  return out;
}

int CountActions(const std::vector<std::string>& lines, size_t from) {
  int n = 0;
  for (size_t i = from; i < lines.size(); ++i)
    for (const char* word : {"Copied ", "Deleted file", "Renamed file", "Removed directory", "Created directory"})
      if (lines[i].find(word) != std::string::npos) ++n;
  return n;
}

// A crash, a sanitizer report or an unexpected exit code.
void ExpectSaneExit(const RunResult& r, std::initializer_list<int> allowed) {
  EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), r.exitCode) != allowed.end())
      << "exit code " << r.exitCode << "\n" << r.stderrText.substr(0, 2000);
  EXPECT_EQ(r.stderrText.find("Sanitizer"), std::string::npos) << r.stderrText.substr(0, 4000);
  EXPECT_EQ(r.stderrText.find("runtime error"), std::string::npos) << r.stderrText.substr(0, 4000);
}

std::string RandomBytes(uint32_t seed, size_t size) {
  std::mt19937 gen(seed);
  // Bytes the readers treat specially come often.
  const char special[] = {'[', ']', '=', '\n', '\r', ' ', '\t', ';', '#', '\\', 'x', ',', '\0', 'D', '-', ':'};
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    const uint32_t r = gen();
    s.push_back((r & 3) == 0 ? special[(r >> 8) % sizeof special] : static_cast<char>(r >> 16));
  }
  return s;
}

// The two state files' partner sections as the program's own reader sees
// them.
std::string PartnerSection(const std::string& stateFile) {
  platform::ResetProfileCache();
  for (const std::string& s : platform::GetPrivateProfileSections(stateFile))
    if (s != "General") return s;
  return "";
}

std::string DirectoryIdOf(const std::string& dir) {
  platform::ResetProfileCache();
  return platform::GetPrivateProfileString("General", "ID", "", 100, dir + "/!MIRROVE.INI",
                                           platform::KeyMatch::Exact);
}

class Pair {
 public:
  explicit Pair(const std::string& options = ", S")
      : home_(tmp_ / "home"), left_(tmp_ / "L"), right_(tmp_ / "R") {
    MakeDirs(home_);
    MakeDirs(left_);
    MakeDirs(right_);
    WritePairConfig(home_, left_, right_, options);
  }
  const std::string& home() const { return home_; }
  const std::string& left() const { return left_; }
  const std::string& right() const { return right_; }
  std::string operator/(const std::string& rel) const { return tmp_ / rel; }
  std::vector<std::string> GlobalLog() const { return ReadLines(home_ + "/MIRROVEL.LOG"); }

  // Runs once and tells how many actions the run's report holds.
  int RunCountingActions(RunResult* out = nullptr, std::initializer_list<int> allowed = {0}) {
    const size_t before = GlobalLog().size();
    RunResult r = RunMirrovel(home_);
    ExpectSaneExit(r, allowed);
    if (out) *out = r;
    return CountActions(GlobalLog(), before);
  }

 private:
  TempDir tmp_;
  std::string home_, left_, right_;
};

void Put(const std::string& path, const std::string& content, int64_t mtime) {
  WriteFile(path, content);
  SetMtime(path, mtime);
}

// ------------------------------------------------------------------ names

std::vector<std::string> HostileFileNames() {
  std::vector<std::string> names;
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    names.push_back(std::string("b") + static_cast<char>(b) + "e");
  }
  std::string every = "A";  // all 254 bytes at once: a name of 255 bytes
  for (int b = 1; b < 256; ++b)
    if (b != '/') every.push_back(static_cast<char>(b));
  names.push_back(every);
  names.push_back(std::string(255, 'n'));
  std::string utf8;
  while (utf8.size() < 253) utf8 += "\xc3\xa9";
  names.push_back(utf8 + "z");
  for (const char* n : {"[General]", "[0000000000]", "ID=1", "ID", "Created", "General", ";c", "#x", " lead",
                        "trail ", "  both  ", "\tTab", "tab\t", "a=b=c", "=", "==x", "k = v", "[", "]", "[x",
                        "\\x41", "\\x4", "\\", "\\x5c", "x\\x0a", "\\x5cx41", "Makefile", "makefile", "MAKEFILE",
                        "dots...", "a.", "a..b", "blank ", "blanks   ", "mixed. . ", "\xff", "\xfe\xff", "\xc3\x28",
                        "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "line\nbreak", "cr\rname", "crlf\r\n", "\n", "\r",
                        "end\n", "\r\n[General]\r\nID=1", "x!MIRROVE.INI", "!MIRROVE.INIx", "!mirrove.log.1",
                        "0 1,01-01-2020,00:00:00,-----", "Last Replicatio", "Last Replication "})
    names.push_back(n);
  return names;
}

std::vector<std::string> HostileDirectoryNames() {
  return {"[Dir]", "D=1", ";dc", "#dc", " sp", "sp ", "\xfe\xff" "dir", "dir\rcr", "nl\ndir", "Dir", "dir"};
}

// What a user holds in a directory of hostile names: every name a file
// with its own content, and each hostile directory one hostile file.
Tree HostileTree(const std::string& tag) {
  Tree t;
  for (const std::string& n : HostileFileNames()) t[n] = tag + ":" + n;
  for (const std::string& d : HostileDirectoryNames()) {
    t[d] = "<dir>";
    t[d + "/in=[x]\n;y"] = tag + ":" + d;
  }
  return t;
}

void Materialize(const std::string& root, const Tree& t, int64_t mtime) {
  for (const auto& [rel, content] : t)
    if (content == "<dir>") MakeDirs(root + "/" + rel);
  for (const auto& [rel, content] : t)
    if (content != "<dir>") Put(root + "/" + rel, content, mtime);
}

// Every name of `dir` is a key of its partner section, with a line that
// reads back as the entry's size; nothing else is.
void ExpectRecorded(const std::string& dir, const std::set<std::string>& names, const Tree& tree,
                    const std::string& prefix) {
  const std::string stateFile = dir + "/!MIRROVE.INI";
  const std::string section = PartnerSection(stateFile);
  ASSERT_FALSE(section.empty()) << stateFile;
  std::set<std::string> keys;
  for (const std::string& k : platform::GetPrivateProfileKeys(section, stateFile))
    if (k != "Last Replication") keys.insert(k);
  for (const std::string& n : names) {
    EXPECT_TRUE(keys.count(n)) << "no line for " << Printable(n) << " in " << stateFile;
    const std::string line =
        platform::GetPrivateProfileString(section, n, "", 260, stateFile, platform::KeyMatch::Exact);
    const mirrovel::ParsedStateLine parsed = mirrovel::ParseStateLine(line);
    EXPECT_TRUE(parsed.Usable()) << Printable(n) << "=" << line;
    const std::string& content = tree.at(prefix + n);
    if (content != "<dir>") {
      EXPECT_EQ(parsed.sizeLow, content.size()) << Printable(n);
    }
  }
  for (const std::string& k : keys) EXPECT_TRUE(names.count(k)) << "stray key " << Printable(k);
}

TEST(SafetyHostile, NamesOfEveryByteRoundTripAndSynchronise) {
  Pair pair;
  const Tree original = HostileTree("v1");
  const std::vector<std::string> names = HostileFileNames();
  ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name twice";
  Materialize(pair.left(), original, kBase);
  ASSERT_EQ(ReadTree(pair.left()), original) << "the file system refused a name";

  // First sync: everything across, every name recorded as itself.
  EXPECT_GT(pair.RunCountingActions(), 0);
  EXPECT_TRUE(ReadTree(pair.right()) == original) << TreeDiff(ReadTree(pair.right()), original);
  std::set<std::string> top;
  for (const auto& [rel, c] : original)
    if (rel.find('/') == std::string::npos) top.insert(rel);
  ExpectRecorded(pair.left(), top, original, "");
  ExpectRecorded(pair.right(), top, original, "");
  for (const std::string& d : HostileDirectoryNames()) {
    ExpectRecorded(pair.left() + "/" + d, {"in=[x]\n;y"}, original, d + "/");
    ExpectRecorded(pair.right() + "/" + d, {"in=[x]\n;y"}, original, d + "/");
  }
  EXPECT_EQ(pair.RunCountingActions(), 0) << "the records did not read back as the names";

  // An edit of every file on the right comes back to the left.
  Tree edited = original;
  for (auto& [rel, content] : edited)
    if (content != "<dir>") content = "v2, longer:" + rel;
  Materialize(pair.right(), edited, kBase + 600);
  EXPECT_GT(pair.RunCountingActions(), 0);
  EXPECT_TRUE(ReadTree(pair.left()) == edited) << TreeDiff(ReadTree(pair.left()), edited);
  EXPECT_TRUE(ReadTree(pair.right()) == edited) << TreeDiff(ReadTree(pair.right()), edited);
  EXPECT_EQ(pair.RunCountingActions(), 0);

  // Deleting every entry on the left deletes it on the right. One plain
  // file synchronised before stays, so that the left is not found emptied.
  const Tree kept = {{"keep", "kept"}};
  Materialize(pair.left(), kept, kBase);
  EXPECT_EQ(pair.RunCountingActions(), 1);
  for (const auto& [rel, content] : original)
    if (rel.find('/') == std::string::npos) RemoveTree(pair.left() + "/" + rel);
  EXPECT_GT(pair.RunCountingActions(), 0);
  EXPECT_TRUE(ReadTree(pair.right()) == kept) << TreeDiff(ReadTree(pair.right()), kept);
  EXPECT_TRUE(ReadTree(pair.left()) == kept) << TreeDiff(ReadTree(pair.left()), kept);
  EXPECT_EQ(pair.RunCountingActions(), 0);
}

// A file named like the state file's stamp key shares that key: the stamp
// overwrites its line at every run, so the file is never recorded and each
// run takes it for new on both sides. That must stay safe: an edit ends as
// a conflict with both versions kept, a deletion is undone from the other
// side rather than carried over, and nothing is lost.
TEST(SafetyHostile, FileNamedLikeTheStampKeyLosesNothing) {
  for (const char* name : {"Last Replication", "LAST REPLICATION"}) {
    SCOPED_TRACE(name);
    Pair pair;
    const std::string n = name;
    Put(pair.left() + "/" + n, "first", kBase);
    Put(pair.left() + "/other.txt", "other", kBase);
    pair.RunCountingActions();
    EXPECT_EQ(ReadFile(pair.right() + "/" + n), "first");
    EXPECT_EQ(pair.RunCountingActions(), 0);

    Put(pair.right() + "/" + n, "second, edited", kBase + 600);
    pair.RunCountingActions();
    for (const std::string& side : {pair.left(), pair.right()}) {
      const Tree t = ReadTree(side);
      EXPECT_EQ(t.at(n), "second, edited") << side;  // the later edit keeps the name
      int firsts = 0;
      for (const auto& [rel, content] : t) firsts += content == "first";
      EXPECT_EQ(firsts, 1) << "the first version is kept once on each side" << TreeDiff(t, {});
    }
    EXPECT_TRUE(ReadTree(pair.left()) == ReadTree(pair.right()));

    unlink((pair.left() + "/" + n).c_str());
    pair.RunCountingActions();
    EXPECT_EQ(ReadFile(pair.right() + "/" + n), "second, edited");
    EXPECT_EQ(ReadFile(pair.left() + "/" + n), "second, edited") << "comes back: it was never recorded";
    EXPECT_EQ(pair.RunCountingActions(), 0);
    EXPECT_EQ(ReadFile(pair.left() + "/other.txt"), "other");
  }
}

// ------------------------------------------------------------ state files

// A synchronised pair, then one state file damaged.
struct StateDamage {
  const char* name;
  const char* file;  // "L", "R" or "L/sub": whose !MIRROVE.INI
  // From the file's text and the partner's directory id, the damaged text.
  std::function<std::string(const std::string& text, const std::string& partnerId)> damage;
  enum Outcome { Runs, StopsInvalid, Either } outcome;
  const char* invalidKey = nullptr;  // for StopsInvalid: the key named
};

std::string Line(const std::string& key, const std::string& value) { return key + "=" + value + "\n"; }
const char* const kGoodLine = "0 3,14-11-2023,22:13:20,-----";

std::string Cut(const std::string& text, double fraction) {
  return text.substr(0, static_cast<size_t>(static_cast<double>(text.size()) * fraction));
}

std::string ReplaceId(const std::string& text, const std::string& id) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (line.rfind("ID=", 0) == 0) line = "ID=" + id;
    out += line + "\n";
    pos = nl + 1;
  }
  return out;
}

std::string ManyKeys(const std::string& section, const char* mark, int count = 1000000) {
  std::string s = "[" + section + "]\n";
  s.reserve(48u * static_cast<size_t>(count));
  char line[96];
  for (int i = 0; i < count; ++i) {
    const int n = std::snprintf(line, sizeof line, "k%07d=0 %d,14-11-2023,22:13:20,-----%s\n", i, i, mark);
    s.append(line, static_cast<size_t>(n));
  }
  return s;
}

const StateDamage kStateDamage[] = {
    {"empty", "L", [](const std::string&, const std::string&) { return std::string(); }, StateDamage::Runs},
    {"truncated to a third", "L", [](const std::string& t, const std::string&) { return Cut(t, 0.33); },
     StateDamage::Either},
    {"truncated to a half", "R", [](const std::string& t, const std::string&) { return Cut(t, 0.5); },
     StateDamage::Either},
    {"truncated mid last line", "L", [](const std::string& t, const std::string&) { return t.substr(0, t.size() - 12); },
     StateDamage::Either},
    {"truncated in a subdirectory", "L/sub", [](const std::string& t, const std::string&) { return Cut(t, 0.8); },
     StateDamage::Either},
    {"binary garbage", "L", [](const std::string&, const std::string&) { return RandomBytes(1, 4096); },
     StateDamage::Either},
    {"binary garbage in the partner section", "R",
     [](const std::string&, const std::string& id) { return "[" + id + "]\n" + RandomBytes(2, 4096); },
     StateDamage::Either},
    {"binary garbage after the records", "L",
     [](const std::string& t, const std::string&) { return t + RandomBytes(3, 65536); }, StateDamage::Either},
    {"garbage with NUL bytes", "R",
     [](const std::string& t, const std::string&) { return std::string(t.size(), '\0') + t; }, StateDamage::Runs},
    {"a line of megabytes without =", "L",
     [](const std::string& t, const std::string&) { return t + std::string(4u << 20, 'x') + "\n"; },
     StateDamage::Runs},
    {"a key of megabytes", "L",
     [](const std::string& t, const std::string&) { return t + Line(std::string(4u << 20, 'k'), kGoodLine); },
     StateDamage::Runs},
    {"a value of megabytes", "R",
     [](const std::string&, const std::string& id) {
       return "[" + id + "]\n" + Line("a.txt", kGoodLine + std::string(4u << 20, 'v'));
     },
     StateDamage::Runs},
    // A million records the snapshot must read and drop (their marks are
    // decades old). Fewer in the section of a partner long gone, which
    // every run reads and writes back whole, and fewer records of entries
    // gone, which every run marks on both sides: the same code, at a cost
    // the test suite can bear.
    {"a million keys with expired marks", "R",
     [](const std::string& t, const std::string& id) { return t + ManyKeys(id, ",D1"); }, StateDamage::Runs},
    {"200000 keys of a foreign partner", "L",
     [](const std::string& t, const std::string&) {
       return ManyKeys("000000000010000000000000000000000", "", 200000) + t;
     },
     StateDamage::Runs},
    {"20000 keys recorded, all gone", "L",
     [](const std::string& t, const std::string& id) { return ManyKeys(id, "", 20000) + t; }, StateDamage::Runs},
    {"duplicate keys, the good one first", "L",
     [](const std::string& t, const std::string& id) { return t + "[" + id + "]\n" + Line("a.txt", "garbage"); },
     StateDamage::Runs},
    {"duplicate keys, the bad one first", "L",
     [](const std::string& t, const std::string& id) { return "[" + id + "]\n" + Line("a.txt", "garbage") + t; },
     StateDamage::StopsInvalid, "a.txt"},
    {"duplicate sections and ids", "R",
     [](const std::string& t, const std::string&) { return t + "\n[General]\nID=123\n" + t; }, StateDamage::Runs},
    {"a directory recorded as a file", "L",
     [](const std::string& t, const std::string& id) { return "[" + id + "]\n" + Line("sub", kGoodLine) + t; },
     StateDamage::Runs},
    {"a file recorded as a directory", "R",
     [](const std::string& t, const std::string& id) {
       return "[" + id + "]\n" + Line("a.txt", "0 0,14-11-2023,22:13:20,D----") + t;
     },
     StateDamage::Runs},
    {"an id of letters", "L", [](const std::string& t, const std::string&) { return ReplaceId(t, "abcdefghijklmnop"); },
     StateDamage::Runs},
    {"an id of 100 digits", "R",
     [](const std::string& t, const std::string&) { return ReplaceId(t, std::string(100, '7')); }, StateDamage::Runs},
    {"an empty id", "L", [](const std::string& t, const std::string&) { return ReplaceId(t, ""); }, StateDamage::Runs},
    {"an id with ]", "R", [](const std::string& t, const std::string&) { return ReplaceId(t, "123]456"); },
     StateDamage::Runs},
    {"an id with an escaped newline", "L",
     [](const std::string& t, const std::string&) { return ReplaceId(t, "123\\x0a[General]\\x0aID=9"); },
     StateDamage::Runs},
    {"an id equal to the partner's", "L",
     [](const std::string& t, const std::string& id) { return ReplaceId(t, id); }, StateDamage::Runs},
    {"an id in a subdirectory", "L/sub", [](const std::string& t, const std::string&) { return ReplaceId(t, "[x]"); },
     StateDamage::Runs},
    {"no [General] at all", "R",
     [](const std::string&, const std::string& id) { return "[" + id + "]\n" + Line("a.txt", kGoodLine); },
     StateDamage::Runs},
    // Lines that fail the reading rules stop the run.
    {"a line of words", "L",
     [](const std::string& t, const std::string& id) { return "[" + id + "]\n" + Line("a.txt", "garbage") + t; },
     StateDamage::StopsInvalid, "a.txt"},
    {"a line with slashes in the date", "R",
     [](const std::string& t, const std::string& id) {
       return "[" + id + "]\n" + Line("b.txt", "0 1234,05/03/1996,13:49:33,----A") + t;
     },
     StateDamage::StopsInvalid, "b.txt"},
    {"an empty line value", "L",
     [](const std::string&, const std::string& id) { return "[" + id + "]\n" + Line("b.txt", ""); },
     StateDamage::StopsInvalid, "b.txt"},
    {"month 13", "R",
     [](const std::string&, const std::string& id) { return "[" + id + "]\n" + Line("a.txt", "0 3,14-13-2023,22:13:20,-----"); },
     StateDamage::StopsInvalid, "a.txt"},
    {"a bad line in a subdirectory", "L/sub",
     [](const std::string& t, const std::string& id) { return t + "\n[" + id + "]\nzz.txt=1 2 3\n"; },
     StateDamage::StopsInvalid, "zz.txt"},
    {"numbers past 32 bits", "L",
     [](const std::string&, const std::string& id) {
       return "[" + id + "]\n" + Line("a.txt", "99999999999999999999 -1,99-99-99999,99:99:99,DHRSA,D-99999999999999");
     },
     StateDamage::StopsInvalid, "a.txt"},
};

class SafetyHostileState : public testing::TestWithParam<StateDamage> {};

void PrintTo(const StateDamage& d, std::ostream* os) { *os << d.name; }

TEST_P(SafetyHostileState, DamagedStateFileDeletesNothing) {
  const StateDamage& c = GetParam();
  Pair pair;
  Put(pair.left() + "/a.txt", "aaa", kBase);
  Put(pair.left() + "/b.txt", "bbbb", kBase);
  MakeDirs(pair.left() + "/sub");
  Put(pair.left() + "/sub/c.txt", "ccccc", kBase);
  Put(pair.left() + "/sub/d.txt", "dd", kBase);
  pair.RunCountingActions();
  const Tree before = ReadTree(pair.left());
  ASSERT_TRUE(ReadTree(pair.right()) == before);

  const std::string dir = pair / c.file;
  const std::string stateFile = dir + "/!MIRROVE.INI";
  const std::string partnerDir = std::string(c.file) == "L"   ? pair.right()
                                 : std::string(c.file) == "R" ? pair.left()
                                                              : pair.right() + "/sub";
  const std::string partnerId = DirectoryIdOf(partnerDir);
  ASSERT_EQ(partnerId.size(), 33u);
  WriteFile(stateFile, c.damage(ReadFile(stateFile), partnerId));

  RunResult r;
  pair.RunCountingActions(&r, {0, 1});
  EXPECT_TRUE(ReadTree(pair.left()) == before) << "left:" << TreeDiff(ReadTree(pair.left()), before);
  EXPECT_TRUE(ReadTree(pair.right()) == before) << "right:" << TreeDiff(ReadTree(pair.right()), before);
  const bool stopped = r.exitCode == 1;
  if (c.outcome == StateDamage::Runs) {
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  }
  if (c.outcome == StateDamage::StopsInvalid) {
    EXPECT_EQ(r.exitCode, 1);
    const std::string start = std::string("Mirrovel Problem: Invalid entry \"") + c.invalidKey + "=";
    EXPECT_NE(r.stderrText.find(start), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("\" in " + stateFile + "."), std::string::npos) << r.stderrText;
  }
  if (stopped) {
    // Told in the global log and both activity logs of the level.
    EXPECT_GE(CountContaining(pair.GlobalLog(), "Invalid entry \""), 1);
    EXPECT_GE(CountContaining(ReadLines(dir + "/!MIRROVE.LOG"), "Invalid entry \""), 1);
    const std::string otherDir = std::string(c.file) == "R" ? pair.left() : partnerDir;
    EXPECT_GE(CountContaining(ReadLines(otherDir + "/!MIRROVE.LOG"), "Invalid entry \""), 1);
    EXPECT_NE(r.stderrText.find("Invalid entry \""), std::string::npos);
  } else {
    // A run that went through has repaired the records: the next two runs
    // change nothing and the last one has nothing to do.
    pair.RunCountingActions();
    EXPECT_EQ(pair.RunCountingActions(), 0);
    EXPECT_TRUE(ReadTree(pair.left()) == before) << TreeDiff(ReadTree(pair.left()), before);
    EXPECT_TRUE(ReadTree(pair.right()) == before) << TreeDiff(ReadTree(pair.right()), before);
  }
}

std::string DamageName(const testing::TestParamInfo<StateDamage>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(, SafetyHostileState, testing::ValuesIn(kStateDamage), DamageName);

// The state file is not a file at all, or cannot be read: the directory's
// records are left alone and nothing is deleted.
TEST(SafetyHostile, StateFileThatIsNoFile) {
  for (const char* kind : {"directory", "link to a foreign file"}) {
    SCOPED_TRACE(kind);
    Pair pair;
    Put(pair.left() + "/a.txt", "aaa", kBase);
    Put(pair.left() + "/b.txt", "bbb", kBase);
    pair.RunCountingActions();
    const Tree before = ReadTree(pair.left());
    const std::string stateFile = pair.right() + "/!MIRROVE.INI";
    const std::string foreign = pair / "foreign.ini";
    WriteFile(foreign, "[General]\nID=1\n");
    unlink(stateFile.c_str());
    if (std::string(kind) == "directory") {
      MakeDirs(stateFile);
    } else {
      ASSERT_EQ(symlink(foreign.c_str(), stateFile.c_str()), 0);
    }
    unlink((pair.left() + "/b.txt").c_str());  // a deletion to carry over, or not
    RunResult r;
    pair.RunCountingActions(&r, {1, 4});  // its records cannot be written: told
    EXPECT_EQ(ReadFile(pair.right() + "/a.txt"), "aaa");
    EXPECT_EQ(ReadFile(pair.left() + "/a.txt"), "aaa");
    EXPECT_EQ(ReadFile(foreign), "[General]\nID=1\n") << "written through a link";
    pair.RunCountingActions(&r, {1, 4});  // its records cannot be written: told
    EXPECT_EQ(ReadFile(pair.right() + "/a.txt"), "aaa");
  }
}

// A big state file at the top (a partner long gone left 200,000 records)
// is written once at the end of the run, not again after every new
// subdirectory whose record it takes: its second write is made to fail,
// and no failure may show.
TEST(SafetyHostile, BigStateFileIsWrittenOncePerRun) {
  Pair pair;
  Put(pair.left() + "/a.txt", "aaa", kBase);
  pair.RunCountingActions();
  const std::string stateFile = pair.left() + "/!MIRROVE.INI";
  WriteFile(stateFile, ReadFile(stateFile) + ManyKeys("000000000010000000000000000000000", "", 200000));
  for (int i = 0; i < 20; ++i) {
    MakeDirs(pair.right() + "/new" + std::to_string(i));
    Put(pair.right() + "/new" + std::to_string(i) + "/f.txt", "f", kBase);
  }

  const RunResult r = RunMirrovel(pair.home(), {}, {"MIRROVEL_FAULTS=statewrite:2@/L/!MIRROVE.INI"});
  ExpectSaneExit(r, {0});
  EXPECT_EQ(CountContaining(pair.GlobalLog(), "could not be written"), 0) << "the top state file was written twice";
  EXPECT_TRUE(ReadTree(pair.right()) == ReadTree(pair.left())) << TreeDiff(ReadTree(pair.right()), ReadTree(pair.left()));
  EXPECT_EQ(pair.RunCountingActions(), 0);
}

// --------------------------------------------------------------- MIRROVEL.INI

struct ConfigDamage {
  const char* name;
  // From the valid configuration text and the pair's paths, the damaged one.
  std::function<std::string(const std::string& text, const Pair& pair)> damage;
  std::vector<int> exitCodes;  // the exit codes allowed
  bool syncs = false;          // the pair is synchronised
  bool invalidEntry = false;   // "MIRROVEL.INI contains an invalid entry."
};

std::string ValidConfig(const Pair& p) {
  return "[General]\nAlwaysWriteLog=1\n\n[default]\n" + p.left() + "=" + p.right() + ", S\n";
}

std::string Entry(const std::string& left, const std::string& right) {
  return "[General]\nAlwaysWriteLog=1\n[default]\n" + left + "=" + right + ", S\n";
}

std::string MillionGeneralKeys() {
  std::string s = "[General]\n";
  char line[64];
  for (int i = 0; i < 1000000; ++i) {
    const int n = std::snprintf(line, sizeof line, "Key%d=%d\n", i, i);
    s.append(line, static_cast<size_t>(n));
  }
  return s;
}

const ConfigDamage kConfigDamage[] = {
    {"empty", [](const std::string&, const Pair&) { return std::string(); }, {2}},
    {"truncated in the profile name",
     [](const std::string& t, const Pair&) { return t.substr(0, t.find("[default]") + 5); }, {2}},
    {"truncated after the profile name",
     [](const std::string& t, const Pair&) { return t.substr(0, t.find("[default]") + 10); }, {2}},
    {"truncated in the left directory",
     [](const std::string& t, const Pair& p) { return t.substr(0, t.find(p.left()) + p.left().size() - 1); }, {2}},
    {"truncated after =",
     [](const std::string& t, const Pair& p) { return t.substr(0, t.find(p.left()) + p.left().size() + 1); }, {3},
     false, true},
    // "R, " loses its blank with the line's end: a valid entry without S.
    {"truncated in the options", [](const std::string& t, const Pair&) { return t.substr(0, t.size() - 2); }, {0},
     true},
    {"an option piece of blanks",
     [](const std::string& t, const Pair&) { return t.substr(0, t.size() - 3) + ",  , S\n"; }, {3}, false, true},
    {"truncated in the right directory",  // leaves the parent of the left one
     [](const std::string& t, const Pair& p) { return t.substr(0, t.find(p.right()) + p.right().size() - 1) + "\n"; },
     {3}, false, true},
    {"binary garbage", [](const std::string&, const Pair&) { return RandomBytes(11, 8192); }, {2}},
    {"binary garbage around the profile",
     [](const std::string& t, const Pair&) { return RandomBytes(12, 4096) + "\n" + t + "[junk]\n" + RandomBytes(13, 4096); },
     {0}, true},
    {"NUL bytes", [](const std::string& t, const Pair&) { return std::string(100, '\0') + "\n" + t; }, {0}, true},
    {"a line of megabytes", [](const std::string& t, const Pair&) { return std::string(4u << 20, '[') + "\n" + t; },
     {0}, true},
    {"a LogFile of megabytes",
     [](const std::string& t, const Pair&) { return "[General]\nLogFile=/" + std::string(4u << 20, 'l') + "\n" + t; },
     {0}, true},
    {"an entry of megabytes",
     [](const std::string& t, const Pair&) { return t.substr(0, t.size() - 1) + std::string(4u << 20, 'S') + "\n"; },
     {0}, true},
    {"a left directory of megabytes",
     [](const std::string&, const Pair& p) { return Entry("/" + std::string(4u << 20, 'd'), p.right()); }, {0, 1, 4}},
    {"a million keys in [General]", [](const std::string& t, const Pair&) { return MillionGeneralKeys() + t; }, {0},
     true},
    {"duplicate sections and keys",
     [](const std::string& t, const Pair& p) {
       return t + "[General]\nAlwaysWriteLog=0\n[DEFAULT]\n" + p.left() + "=" + (p / "Other") + "\n" + t;
     },
     {0}, true},
    {"the same directory on both sides", [](const std::string&, const Pair& p) { return Entry(p.left(), p.left()); },
     {3}, false, true},
    {"the same directory, spelt differently",
     [](const std::string&, const Pair& p) { return Entry(p.left() + "/", p.left() + "/./sub/.."); }, {3}, false,
     true},
    {"the same directory through a link",
     [](const std::string&, const Pair& p) { return Entry(p.left(), p / "link-to-L"); }, {3}, false, true},
    {"a directory inside its partner",
     [](const std::string&, const Pair& p) { return Entry(p.left(), p.left() + "/sub"); }, {3}, false, true},
    {"a partner inside the directory",
     [](const std::string&, const Pair& p) { return Entry(p.left() + "/sub", p.left()); }, {3}, false, true},
    {"a valid pair, then one of a directory inside its partner",
     [](const std::string& t, const Pair& p) { return t + p.right() + "/x=" + p.right() + "\n"; }, {3}, true, true},
};

class SafetyHostileConfig : public testing::TestWithParam<ConfigDamage> {};

void PrintTo(const ConfigDamage& d, std::ostream* os) { *os << d.name; }

TEST_P(SafetyHostileConfig, DamagedConfigurationDeletesNothing) {
  const ConfigDamage& c = GetParam();
  Pair pair;
  Put(pair.left() + "/a.txt", "aaa", kBase);
  MakeDirs(pair.left() + "/sub");
  Put(pair.left() + "/sub/c.txt", "ccc", kBase);
  Put(pair.right() + "/r.txt", "rrr", kBase);
  pair.RunCountingActions();
  ASSERT_EQ(symlink(pair.left().c_str(), (pair / "link-to-L").c_str()), 0);
  const Tree before = ReadTree(pair.left());
  ASSERT_TRUE(ReadTree(pair.right()) == before);
  // A deletion waiting to be carried over: a run that goes through carries
  // it; one that stops must not do anything else.
  unlink((pair.left() + "/a.txt").c_str());
  Tree afterDeletion = before;
  afterDeletion.erase("a.txt");

  WriteFile(pair.home() + "/MIRROVEL.INI", c.damage(ValidConfig(pair), pair));
  const RunResult r = RunMirrovel(pair.home());
  ExpectSaneExit(r, {0, 1, 2, 3, 4});
  EXPECT_TRUE(std::find(c.exitCodes.begin(), c.exitCodes.end(), r.exitCode) != c.exitCodes.end())
      << "exit code " << r.exitCode << "\n" << r.stderrText.substr(0, 2000);
  if (c.invalidEntry) {
    EXPECT_NE(r.stderrText.find("MIRROVEL.INI contains an invalid entry."), std::string::npos) << r.stderrText;
  }
  const Tree left = ReadTree(pair.left()), right = ReadTree(pair.right());
  EXPECT_TRUE(left == afterDeletion) << TreeDiff(left, afterDeletion);
  // Only a pair that is synchronised carries the deletion over; damage
  // never deletes anything else.
  const Tree& expectedRight = c.syncs ? afterDeletion : before;
  EXPECT_TRUE(right == expectedRight) << TreeDiff(right, expectedRight);
  EXPECT_FALSE(Exists(pair / "Other")) << "the second line of a key was used";
}

// The two directories of a pair may have names that are INI syntax, with
// "=", brackets, a leading ";", line breaks and blanks at the ends: written
// with the escapes of the profile files, the entry names them exactly.
TEST(SafetyHostile, PairDirectoriesWithHostileNames) {
  TempDir t;
  const std::string home = t / "home";
  MakeDirs(home);
  const std::string left = t / ";L=1 [x]\n ";
  const std::string right = t / " R\r=2\t";
  MakeDirs(left);
  Put(left + "/a.txt", "aaa", kBase);
  const std::string config = home + "/MIRROVEL.INI";
  platform::ResetProfileCache();
  platform::WritePrivateProfileString("General", "AlwaysWriteLog", "1", config);
  platform::WritePrivateProfileString("default", left, right + ", S", config, platform::KeyMatch::Exact);
  ASSERT_TRUE(platform::FlushProfile(config));
  platform::ResetProfileCache();

  RunResult r = RunMirrovel(home);
  ExpectSaneExit(r, {0});
  EXPECT_EQ(ReadFile(right + "/a.txt"), "aaa");
  Put(right + "/b.txt", "bbb", kBase);
  r = RunMirrovel(home);
  ExpectSaneExit(r, {0});
  EXPECT_EQ(ReadFile(left + "/b.txt"), "bbb");
  // Nothing landed under a name cut at the escapes.
  Tree top = ReadTree(t.path());
  for (const auto& [rel, content] : top) {
    const std::string first = rel.substr(0, rel.find('/'));
    EXPECT_TRUE(first == "home" || t / first == left || t / first == right) << Printable(rel);
  }
}

std::string ConfigName(const testing::TestParamInfo<ConfigDamage>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(, SafetyHostileConfig, testing::ValuesIn(kConfigDamage), ConfigName);

}  // namespace
