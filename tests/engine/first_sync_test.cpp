// The first synchronisation of a real generated tree into a missing
// directory: every file arrives byte for byte with its times and permission
// bits, protected files follow the ReadOnly and System rules, links and
// FIFOs are left alone, and both sides' state files record exactly what was
// copied.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "engine/sync_pair.h"

using namespace synctest;
using namespace testsupport;

namespace {

struct Generated {
  std::string rel;
  std::string content;
  int mode = 0644;
  std::string dos;  // user.DOSATTRIB text, "" for none
  int64_t sec = 0;
  long nsec = 0;
};

bool IsSystem(const Generated& g) { return g.dos == "0x4" || g.dos == "0x5"; }

std::string Bytes(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xFF);
  }
  return s;
}

void SetTimes(const std::string& path, int64_t sec, long nsec) {
  struct timespec t[2];
  t[0].tv_sec = sec;
  t[0].tv_nsec = nsec;
  t[1] = t[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct timespec MtimeOf(const std::string& path) {
  struct stat st = {};
  lstat(path.c_str(), &st);
  return st.st_mtim;
}

// The generated tree: fixed files that name the interesting cases, and a
// seeded spread of ordinary files over nested directories.
std::vector<Generated> MakeFiles() {
  std::vector<Generated> files = {
      {"empty.txt", "", 0644},
      {"two-blocks.bin", Bytes(1, 131070), 0644},
      {"one-block.bin", Bytes(2, 65535), 0644},
      {"block-and-one.bin", Bytes(3, 65536), 0644},
      {"run.sh", "#!/bin/sh\necho hi\n", 0755},
      {"ro.txt", "read only", 0444},
      {"sys.dat", "system file", 0644, "0x4"},
      {"sys-ro.dat", "system and read-only", 0444, "0x5"},
      {"hidden.txt", "hidden", 0644, "0x2"},
      {".dotfile", "a name beginning with a dot", 0644},
      {"a/b/c/deep.txt", "deep", 0600},
      {"a/b/c/empty", "", 0644},
      {"a/b/sibling.txt", "sibling", 0644},
      {"a/sys-in-sub.bin", "system in a subdirectory", 0644, "0x4"},
      {"Makefile", "upper", 0644},
      {"makefile", "lower", 0644},
  };
  uint32_t x = 12345;
  auto next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  const char* dirs[] = {"", "a/", "a/b/", "g/", "g/h/", "g/h/i/"};
  const int modes[] = {0644, 0600, 0755, 0444, 0640};
  for (int i = 0; i < 30; ++i) {
    Generated g;
    g.rel = std::string(dirs[next(6)]) + "gen" + std::to_string(i) + (i % 3 ? ".txt" : "");
    g.content = Bytes(100 + i, next(5000));
    g.mode = modes[next(5)];
    files.push_back(g);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].sec = Utc(2019, 3, 1 + static_cast<int>(i % 27), 8, 0, 0) + static_cast<int64_t>(i) * 61;
    files[i].nsec = (i % 2) ? 999999900 : 0;  // the copy must not round into the next second
  }
  return files;
}

void Build(const std::string& root, const std::vector<Generated>& files, bool& xattrs) {
  xattrs = true;
  for (const Generated& g : files) {
    Put(root, g.rel, g.content);
    if (!g.dos.empty() && !SetDosAttrib(root + "/" + g.rel, g.dos)) xattrs = false;
    ASSERT_EQ(chmod((root + "/" + g.rel).c_str(), static_cast<mode_t>(g.mode)), 0);
    SetTimes(root + "/" + g.rel, g.sec, g.nsec);
  }
  Dir(root, "a/empty-dir");
  Put(root, ".dotdir/inner.txt", "inside a dot directory");
  Put(root, "outside/target.txt", "a link must not be followed here");
  ASSERT_EQ(symlink("empty.txt", (root + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/a/link-to-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((root + "/a/b/fifo2").c_str(), 0644), 0);
}

// "0 1234,05-03-1996,13:49:33,----A" for a file of the generated tree.
std::string ExpectedLine(const Generated& g) {
  std::tm tm = {};
  const time_t t = static_cast<time_t>(g.sec);
  gmtime_r(&t, &tm);
  std::string letters = "-----";
  const unsigned dos = g.dos.empty() ? 0u : static_cast<unsigned>(std::stoul(g.dos, nullptr, 16));
  if (dos & 0x2) letters[1] = 'H';
  if ((g.mode & 0200) == 0) letters[2] = 'R';
  if (dos & 0x4) letters[3] = 'S';
  char buf[96];
  std::snprintf(buf, sizeof buf, "0 %zu,%02d-%02d-%04d,%02d:%02d:%02d,%s", g.content.size(), tm.tm_mday,
                tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, letters.c_str());
  return buf;
}

// Matches `text` against a pattern where '9' stands for a digit, 'M' for
// a month name and every other character for itself.
bool Shaped(const std::string& text, const std::string& pattern) {
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  size_t t = 0;
  for (char c : pattern) {
    if (c == '9') {
      if (t >= text.size() || !std::isdigit(static_cast<unsigned char>(text[t]))) return false;
      ++t;
    } else if (c == 'M') {
      bool month = false;
      for (const char* m : kMonths) month = month || text.compare(t, 3, m) == 0;
      if (!month) return false;
      t += 3;
    } else {
      if (t >= text.size() || text[t] != c) return false;
      ++t;
    }
  }
  return t == text.size();
}
bool IsId(const std::string& s) { return Shaped(s, std::string(33, '9')); }
bool IsStamp(const std::string& s) { return Shaped(s, "99-M-99; 99:99:99"); }
// A directory line: its size, its time and the letters "D----".
bool IsDirLine(const std::string& s) {
  const size_t comma = s.find(',');
  return s.rfind("0 ", 0) == 0 && comma != std::string::npos && comma > 2 &&
         Shaped(s.substr(2, comma - 2), std::string(comma - 2, '9')) &&
         Shaped(s.substr(comma), ",99-99-9999,99:99:99,D----");
}

// Checks the state files of one directory pair of the copy: identities,
// stamps, and one line per copied entry on each side, nothing more.
void CheckStateFiles(const std::string& leftDir, const std::string& rightDir, const std::string& rel,
                     const std::vector<Generated>& files, const std::set<std::string>& subdirs, bool withA) {
  SCOPED_TRACE("state files of '" + rel + "'");
  const StateFile l = ReadStateFile(leftDir);
  const StateFile r = ReadStateFile(rightDir);
  ASSERT_TRUE(l.exists && r.exists);
  const std::string leftId = l.Value("General", "ID");
  const std::string rightId = r.Value("General", "ID");
  EXPECT_TRUE(IsId(leftId)) << leftId;
  EXPECT_TRUE(IsId(rightId)) << rightId;
  EXPECT_NE(leftId, rightId);
  EXPECT_TRUE(IsStamp(l.Value("General", "Created"))) << l.Value("General", "Created");
  EXPECT_TRUE(IsStamp(r.Value("General", "Created"))) << r.Value("General", "Created");
  ASSERT_EQ(l.PartnerSections(), std::vector<std::string>{rightId});
  ASSERT_EQ(r.PartnerSections(), std::vector<std::string>{leftId});

  // What must be recorded: the copied files of this level and its subdirectories.
  std::map<std::string, std::string> expected;
  const std::string prefix = rel.empty() ? "" : rel + "/";
  for (const Generated& g : files) {
    if (g.rel.rfind(prefix, 0) != 0) continue;
    const std::string name = g.rel.substr(prefix.size());
    if (name.find('/') != std::string::npos) continue;
    if (IsSystem(g) && !withA) continue;
    expected[name] = ExpectedLine(g);
  }
  for (const auto* side : {&l, &r}) {
    const auto& lines = *side->Section(side == &l ? rightId : leftId);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().first, "Last Replication");
    EXPECT_TRUE(IsStamp(lines.front().second)) << lines.front().second;
    std::set<std::string> seen;
    for (size_t i = 1; i < lines.size(); ++i) {
      const auto& [key, value] = lines[i];
      EXPECT_TRUE(seen.insert(key).second) << "two lines for " << key;
      if (subdirs.count(key)) {
        EXPECT_TRUE(IsDirLine(value)) << key << "=" << value;
        continue;
      }
      auto it = expected.find(key);
      if (it == expected.end()) {
        ADD_FAILURE() << "a line for an entry that was not copied: " << key << "=" << value;
        continue;
      }
      EXPECT_EQ(value, it->second) << key;
    }
    for (const auto& [name, line] : expected) EXPECT_TRUE(seen.count(name)) << "no line for " << name;
    for (const std::string& d : subdirs) EXPECT_TRUE(seen.count(d)) << "no line for directory " << d;
  }
}

class FirstSync : public ::testing::TestWithParam<bool> {};

TEST_P(FirstSync, GeneratedTreeArrivesWhole) {
  const bool withA = GetParam();
  Pair p(withA ? ", S, A" : ", S");
  const std::vector<Generated> files = MakeFiles();
  bool xattrs = true;
  Build(p.left, files, xattrs);
  if (!xattrs) GTEST_SKIP() << "this file system keeps no user extended attributes (set TMPDIR elsewhere)";

  const RunResult run = p.Run();
  ASSERT_EQ(run.exitCode, 0) << run.stderrText;

  // Every file byte for byte, with its times, permission bits and attributes
  // (plus Archive); system files only with option A.
  for (const Generated& g : files) {
    SCOPED_TRACE(g.rel);
    const std::string target = p.R(g.rel);
    if (IsSystem(g) && !withA) {
      EXPECT_FALSE(Exists(target));
      EXPECT_EQ(CountContaining(p.lines, "Did not copy file L/" + g.rel + " (was System)."), 1);
      continue;
    }
    ASSERT_TRUE(Exists(target));
    EXPECT_EQ(ReadFile(target), g.content);
    EXPECT_EQ(MtimeOf(target).tv_sec, g.sec);
    EXPECT_EQ(Mode(target), g.mode) << std::oct << Mode(target);
    const unsigned dos = g.dos.empty() ? 0u : static_cast<unsigned>(std::stoul(g.dos, nullptr, 16));
    const unsigned expectedDos = (dos & 0x6) | 0x20;  // ReadOnly lives in the mode
    const std::string got = DosAttrib(target);
    EXPECT_EQ(got.empty() ? 0u : static_cast<unsigned>(std::stoul(got, nullptr, 16)), expectedDos) << got;
    EXPECT_EQ(CountContaining(p.lines, "Copied L/" + g.rel + " to R/" + g.rel + "."), 1);
  }
  // The source is left as it was.
  for (const Generated& g : files) {
    EXPECT_EQ(ReadFile(p.L(g.rel)), g.content);
    EXPECT_EQ(MtimeOf(p.L(g.rel)).tv_sec, g.sec);
  }

  // The whole tree: equal but for the system files.
  Tree expected = p.LeftTree();
  for (const Generated& g : files)
    if (IsSystem(g) && !withA) expected.erase(g.rel);
  const Tree right = p.RightTree();
  EXPECT_EQ(right, expected) << Describe(right);

  // Links and FIFOs are neither copied nor followed; a dot directory stays
  // behind; a dot file goes with a whole-tree copy.
  for (const char* rel : {"link-to-file", "a/link-to-dir", "fifo", "a/b/fifo2", ".dotdir"}) {
    EXPECT_FALSE(Exists(p.R(rel))) << rel;
  }
  EXPECT_FALSE(Exists(p.R("a/link-to-dir/target.txt")));
  EXPECT_EQ(ReadFile(p.R(".dotfile")), "a name beginning with a dot");
  struct stat st;
  ASSERT_EQ(lstat(p.L("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ReadFile(p.L("outside/target.txt")), "a link must not be followed here");
  EXPECT_TRUE(TempFilesUnder(p.right).empty());

  // The state files of every directory pair.
  std::map<std::string, std::set<std::string>> levels = {{"", {"a", "g", "outside"}},
                                                         {"a", {"b", "empty-dir"}},
                                                         {"a/b", {"c"}},
                                                         {"a/b/c", {}},
                                                         {"a/empty-dir", {}},
                                                         {"g", {"h"}},
                                                         {"g/h", {"i"}},
                                                         {"g/h/i", {}}};
  for (const auto& [rel, subdirs] : levels) {
    CheckStateFiles(rel.empty() ? p.left : p.L(rel), rel.empty() ? p.right : p.R(rel), rel, files, subdirs, withA);
  }
  EXPECT_FALSE(Exists(p.L(".dotdir/!MIRROVE.INI")));

  p.ExpectQuietRun("after the first sync");
}

INSTANTIATE_TEST_SUITE_P(Options, FirstSync, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithOptionA" : "WithoutOptionA");
                         });

}  // namespace
