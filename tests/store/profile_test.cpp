// Tests of the profile-file layer: escaping round trips, key matching, file
// order, reading rules for hand-written files, the write-back cache and the
// atomic flush.
#include "store/profile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <climits>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/faults.h"
#include "support/fixture.h"

namespace fs = std::filesystem;
using platform::KeyMatch;

namespace {

class ProfileTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetProfileCache();
    dir_ = tmp_.path();
    file_ = dir_ + "/!MIRROVE.INI";
  }
  void TearDown() override {
    platform::ResetProfileCache();
  }

  static std::string ReadDisk(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteDisk(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::vector<std::string> DirNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
  // Runs `body` in a forked child (for what must not touch this process:
  // another user, a resource limit) and returns its exit code, or -1 when it
  // did not exit normally.
  static int ExitCodeInChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::string Get(const std::string& section, const std::string& key,
                  KeyMatch match = KeyMatch::IgnoreCase, const std::string& def = "<absent>") {
    return platform::GetPrivateProfileString(section, key, def, 1 << 20, file_, match);
  }

  testsupport::TempDir tmp_;
  std::string dir_;
  std::string file_;
};

// --- generated names: every byte class that could be misread

// Bytes chosen far more often than chance would: the ones the file form
// gives a meaning to.
const char kNasty[] = {'=', ';', '[', ']', '#', ' ', '\t', '\n', '\r', '\\', 'x',
                       'a', 'F', '0', '9', '/', '"', '\x7f', '\x01'};

std::string RandomBytes(std::mt19937& rng, size_t minLen, size_t maxLen) {
  std::uniform_int_distribution<size_t> lenDist(minLen, maxLen);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> byte(1, 255);  // never NUL
  std::uniform_int_distribution<size_t> nasty(0, sizeof kNasty - 1);
  const size_t len = lenDist(rng);
  std::string s;
  while (s.size() < len) {
    switch (kind(rng)) {
      case 0:
      case 1:
      case 2:
        s.push_back(kNasty[nasty(rng)]);
        break;
      case 3: {  // a ready-made escape lookalike: \xHH, \x4, \xz
        static const char* const kLookalikes[] = {"\\x41", "\\x5c", "\\x0", "\\xzz", "\\X41", "\\x3D"};
        s += kLookalikes[byte(rng) % 6];
        break;
      }
      case 4:
        s.push_back(static_cast<char>(0x80 + byte(rng) % 128));  // not UTF-8 on its own
        break;
      default:
        s.push_back(static_cast<char>(byte(rng)));
    }
  }
  s.resize(len);
  // Make the leading and trailing positions, where trimming and comment
  // rules bite, nasty in a good share of the strings.
  static const char kEdge[] = {' ', '\t', ';', '#', '[', '=', '\\', '\n', '\r'};
  if (kind(rng) < 4) s.front() = kEdge[byte(rng) % sizeof kEdge];
  if (kind(rng) < 4) s.back() = kEdge[byte(rng) % sizeof kEdge];
  return s;
}

class ProfileRoundTrip : public ProfileTestBase {};

TEST_F(ProfileRoundTrip, GeneratedKeysValuesAndSectionsReadBackAsWritten) {
  std::mt19937 rng(20240611);
  struct Pair {
    std::string key, value;
  };
  std::vector<std::string> sections;
  std::set<std::string> sectionFolds;
  std::vector<std::vector<Pair>> written;
  size_t leadingBlank = 0, trailingBlank = 0, leadingComment = 0, withEq = 0, withNewline = 0,
         withLookalike = 0, highBytes = 0;
  for (int si = 0; si < 4; ++si) {
    std::string name = si == 0 ? std::string("General") : RandomBytes(rng, 1, 40);
    std::string fold = name;
    for (char& c : fold) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!sectionFolds.insert(fold).second) continue;
    sections.push_back(name);
    written.emplace_back();
    std::set<std::string> seen;
    const int count = si == 1 ? 4000 : 300;
    while (written.back().size() < static_cast<size_t>(count)) {
      std::string key = RandomBytes(rng, 1, 255);
      if (!seen.insert(key).second) continue;
      std::string value = RandomBytes(rng, 1, 255);
      leadingBlank += key.front() == ' ' || key.front() == '\t';
      trailingBlank += key.back() == ' ' || key.back() == '\t' || value.back() == ' ';
      leadingComment += key.front() == ';' || key.front() == '#' || key.front() == '[';
      withEq += key.find('=') != std::string::npos;
      withNewline += key.find_first_of("\r\n") != std::string::npos;
      withLookalike += key.find("\\x41") != std::string::npos;
      highBytes += static_cast<unsigned char>(key[0]) >= 0x80 || key.find('\xff') != std::string::npos;
      ASSERT_TRUE(platform::WritePrivateProfileString(name, key, value, file_, KeyMatch::Exact));
      written.back().push_back({key, value});
    }
  }
  // The generator must really produce the classes this test is about.
  EXPECT_GT(leadingBlank, 50u);
  EXPECT_GT(trailingBlank, 50u);
  EXPECT_GT(leadingComment, 50u);
  EXPECT_GT(withEq, 50u);
  EXPECT_GT(withNewline, 50u);
  EXPECT_GT(withLookalike, 50u);
  EXPECT_GT(highBytes, 50u);
  ASSERT_GE(sections.size(), 3u);

  ASSERT_TRUE(platform::FlushAllProfiles(true));
  platform::ResetProfileCache();

  for (size_t si = 0; si < sections.size(); ++si) {
    std::vector<std::string> keys = platform::GetPrivateProfileKeys(sections[si], file_);
    ASSERT_EQ(keys.size(), written[si].size()) << "section " << si << " gained or lost keys";
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(keys[i], written[si][i].key) << "section " << si << " key " << i;
      ASSERT_EQ(Get(sections[si], keys[i], KeyMatch::Exact), written[si][i].value)
          << "section " << si << " key " << i;
    }
  }
  // No stray section came out of a name either.
  std::string text = ReadDisk(file_);
  EXPECT_EQ(text, platform::SerializeProfileForTest(file_));
  size_t headers = text.front() == '[' ? 1 : 0;
  for (size_t p = text.find("\n["); p != std::string::npos; p = text.find("\n[", p + 1)) ++headers;
  EXPECT_EQ(headers, sections.size());
}

TEST_F(ProfileRoundTrip, OrdinaryNamesStayReadableAndNastyOnesAreEscapedMinimally) {
  struct Case {
    std::string key, value, line;
  };
  const Case cases[] = {
      {"report.txt", "0 1234,05-03-1996,13:49:33,----A", "report.txt=0 1234,05-03-1996,13:49:33,----A"},
      {"my file (1).tar.gz", "x", "my file (1).tar.gz=x"},
      {"C:\\WORK", "D:\\MIRROR\\WORK, S", "C:\\WORK=D:\\MIRROR\\WORK, S"},
      {"a=b", "c=d", "a\\x3db=c=d"},
      {";semi", ";v", "\\x3bsemi=;v"},
      {"#hash", "#", "\\x23hash=#"},
      {"[br]", "[v]", "\\x5bbr]=[v]"},
      {"mid;#[", "v", "mid;#[=v"},
      {" lead", " lead", "\\x20lead=\\x20lead"},
      {"trail\t", "trail ", "trail\\x09=trail\\x20"},
      {"  two  ", "in  side", "\\x20 two \\x20=in  side"},
      {"line\nfeed", "cr\rret", "line\\x0afeed=cr\\x0dret"},
      {"\\x41", "\\x4", "\\x5cx41=\\x4"},
      {"back\\slash\\", "\\", "back\\slash\\=\\"},
      {"\xe9t\xe9", "\xff", "\xe9t\xe9=\xff"},
      {std::string("nul\0in", 6), std::string("\0", 1), "nul\\x00in=\\x00"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::WritePrivateProfileString("S", c.key, c.value, file_, KeyMatch::Exact));
  }
  const std::string text = platform::SerializeProfileForTest(file_);
  for (const Case& c : cases) {
    EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << "missing line: " << c.line;
  }
  // Section names: "]" and the ends need escapes, nothing else.
  platform::WritePrivateProfileString("a]b", "k", "v", file_);
  platform::WritePrivateProfileString(" C:\\dir ", "k", "v", file_);
  const std::string text2 = platform::SerializeProfileForTest(file_);
  EXPECT_NE(text2.find("\n[a\\x5db]\n"), std::string::npos) << text2;
  EXPECT_NE(text2.find("\n[\\x20C:\\dir\\x20]\n"), std::string::npos) << text2;

  ASSERT_TRUE(platform::FlushProfile(file_));
  platform::ResetProfileCache();
  for (const Case& c : cases) EXPECT_EQ(Get("S", c.key, KeyMatch::Exact), c.value) << c.line;
  EXPECT_EQ(Get("a]b", "k"), "v");
  EXPECT_EQ(Get(" C:\\dir ", "k"), "v");
  EXPECT_EQ(platform::GetPrivateProfileKeys("S", file_).size(), std::size(cases));
}

// --- matching

class ProfileMatch : public ProfileTestBase {};

TEST_F(ProfileMatch, ExactKeepsCaseVariantsApartIgnoreCaseMergesThem) {
  const std::string exact = dir_ + "/exact.ini";
  const std::string folded = dir_ + "/folded.ini";
  platform::WritePrivateProfileString("Dir", "Makefile", "1", exact, KeyMatch::Exact);
  platform::WritePrivateProfileString("Dir", "makefile", "2", exact, KeyMatch::Exact);
  platform::WritePrivateProfileString("Dir", "Makefile", "1", folded, KeyMatch::IgnoreCase);
  platform::WritePrivateProfileString("Dir", "makefile", "2", folded, KeyMatch::IgnoreCase);

  EXPECT_EQ(platform::GetPrivateProfileKeys("Dir", exact), (std::vector<std::string>{"Makefile", "makefile"}));
  EXPECT_EQ(platform::GetPrivateProfileString("Dir", "Makefile", "", 99, exact, KeyMatch::Exact), "1");
  EXPECT_EQ(platform::GetPrivateProfileString("Dir", "makefile", "", 99, exact, KeyMatch::Exact), "2");
  EXPECT_EQ(platform::GetPrivateProfileString("Dir", "MAKEFILE", "none", 99, exact, KeyMatch::Exact), "none");
  // Ignoring case, the first variant in file order answers.
  EXPECT_EQ(platform::GetPrivateProfileString("Dir", "MAKEFILE", "", 99, exact, KeyMatch::IgnoreCase), "1");

  // One key, first spelling kept, last value.
  EXPECT_EQ(platform::GetPrivateProfileKeys("Dir", folded), (std::vector<std::string>{"Makefile"}));
  EXPECT_EQ(platform::GetPrivateProfileString("Dir", "MAKEFILE", "", 99, folded), "2");

  // Sections match ignoring case in either mode; bytes above 127 are not folded.
  EXPECT_EQ(platform::GetPrivateProfileString("DIR", "makefile", "", 99, exact, KeyMatch::Exact), "2");
  platform::WritePrivateProfileString("\xc9t\xc9", "k", "upper", folded);
  platform::WritePrivateProfileString("\xe9t\xe9", "k", "lower", folded);
  EXPECT_EQ(platform::GetPrivateProfileString("\xc9T\xc9", "K", "", 99, folded), "upper");
  EXPECT_EQ(platform::GetPrivateProfileString("\xe9T\xe9", "K", "", 99, folded), "lower");
}

TEST_F(ProfileMatch, DeletingIgnoringCaseRemovesTheFirstVariantOnly) {
  platform::WritePrivateProfileString("S", "Readme", "1", file_, KeyMatch::Exact);
  platform::WritePrivateProfileString("S", "README", "2", file_, KeyMatch::Exact);
  platform::WritePrivateProfileString("S", "readme", "3", file_, KeyMatch::Exact);
  EXPECT_EQ(Get("S", "readme"), "1");
  platform::DeleteProfileKey("S", "rEADME", file_, KeyMatch::IgnoreCase);
  EXPECT_EQ(Get("S", "readme"), "2");
  platform::DeleteProfileKey("S", "README", file_, KeyMatch::Exact);
  EXPECT_EQ(Get("S", "Readme"), "3");
  platform::WritePrivateProfileString("S", "ReadMe", "4", file_, KeyMatch::Exact);
  EXPECT_EQ(platform::GetPrivateProfileKeys("S", file_), (std::vector<std::string>{"readme", "ReadMe"}));
  EXPECT_EQ(Get("S", "README"), "3");
  platform::DeleteProfileKey("S", "readme", file_, KeyMatch::Exact);
  EXPECT_EQ(Get("S", "README"), "4");
  platform::DeleteProfileKey("S", "README", file_);
  EXPECT_EQ(Get("S", "README"), "<absent>");
  EXPECT_TRUE(platform::GetPrivateProfileKeys("S", file_).empty());
}

// --- order, replace, delete

class ProfileOrder : public ProfileTestBase {};

TEST_F(ProfileOrder, KeysKeepFileOrderThroughReplaceDeleteAndReload) {
  const std::string text =
      "[General]\nID=1\n[Pair]\nzeta=1\nalpha=2\nmid=3\n[Other]\nq=1\n";
  WriteDisk(file_, text);
  EXPECT_EQ(platform::GetPrivateProfileKeys("pair", file_), (std::vector<std::string>{"zeta", "alpha", "mid"}));

  platform::WritePrivateProfileString("Pair", "ALPHA", "20", file_);  // replace in place
  platform::WritePrivateProfileString("Pair", "new", "4", file_);     // append at the end
  platform::DeleteProfileKey("Pair", "zeta", file_);
  platform::WritePrivateProfileString("Pair", "zeta", "5", file_);  // back, but now last
  platform::DeleteProfileKey("Pair", "absent", file_);              // nothing to do
  const std::vector<std::string> expected{"alpha", "mid", "new", "zeta"};
  EXPECT_EQ(platform::GetPrivateProfileKeys("Pair", file_), expected);
  EXPECT_EQ(Get("Pair", "alpha"), "20");

  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_),
            "[General]\nID=1\n\n[Pair]\nalpha=20\nmid=3\nnew=4\nzeta=5\n\n[Other]\nq=1\n");
  platform::ResetProfileCache();
  EXPECT_EQ(platform::GetPrivateProfileKeys("Pair", file_), expected);
  EXPECT_EQ(platform::GetPrivateProfileKeys("General", file_), (std::vector<std::string>{"ID"}));
  EXPECT_EQ(Get("Other", "q"), "1");
}

TEST_F(ProfileOrder, NewSectionsGoAtTheEndAndAbsentOnesListNothing) {
  platform::WritePrivateProfileString("B", "k", "1", file_);
  platform::WritePrivateProfileString("A", "k", "2", file_);
  platform::WritePrivateProfileString("b", "j", "3", file_);
  EXPECT_EQ(platform::SerializeProfileForTest(file_), "[B]\nk=1\nj=3\n\n[A]\nk=2\n");
  EXPECT_TRUE(platform::GetPrivateProfileKeys("C", file_).empty());
  EXPECT_TRUE(platform::GetPrivateProfileKeys("A", dir_ + "/none.ini").empty());
  // A section emptied by deletions keeps its header.
  platform::DeleteProfileKey("A", "k", file_);
  EXPECT_EQ(platform::SerializeProfileForTest(file_), "[B]\nk=1\nj=3\n\n[A]\n");
}

TEST_F(ProfileOrder, SectionsAreListedOnceInFileOrderWithTheirFirstSpelling) {
  WriteDisk(file_, "[General]\nID=1\n[0001]\na=1\n[general]\nCreated=x\n[ 0002 ]\n[a\\x5db]\n");
  platform::WritePrivateProfileString("Added", "k", "v", file_);
  platform::WritePrivateProfileString("GENERAL", "k", "v", file_);
  EXPECT_EQ(platform::GetPrivateProfileSections(file_),
            (std::vector<std::string>{"General", "0001", "0002", "a]b", "Added"}));
  EXPECT_TRUE(platform::GetPrivateProfileSections(dir_ + "/none.ini").empty());
}

TEST_F(ProfileOrder, ManyDeletionsInterleavedWithWritesStayConsistent) {
  // Enough deletions to compact the section several times on the way.
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    platform::WritePrivateProfileString("S", std::string("k").append(std::to_string(i)), std::to_string(i),
                                        file_, KeyMatch::Exact);
    if (i % 3 != 0)
      platform::DeleteProfileKey("S", std::string("k").append(std::to_string(i - 1)), file_, KeyMatch::Exact);
  }
  for (int i = 0; i < 20000; ++i) {
    // k(i) survives unless k(i+1) deleted it, which happens when (i+1) % 3 != 0.
    if ((i + 1) % 3 == 0 || i == 19999) expected.push_back(std::string("k").append(std::to_string(i)));
  }
  EXPECT_EQ(platform::GetPrivateProfileKeys("S", file_), expected);
  EXPECT_EQ(Get("S", "K2", KeyMatch::IgnoreCase), "2");
  EXPECT_EQ(Get("S", "k3", KeyMatch::Exact), "<absent>");
  ASSERT_TRUE(platform::FlushProfile(file_));
  platform::ResetProfileCache();
  EXPECT_EQ(platform::GetPrivateProfileKeys("S", file_), expected);
}

// --- reading values

class ProfileRead : public ProfileTestBase {};

TEST_F(ProfileRead, IntegerTable) {
  struct Case {
    const char* value;
    int expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"  -17", -17},
      {"\t+5", 5},
      {"12abc", 12},
      {"7 8", 7},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+-3", 0},
      {"0x1F", 0},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999999999", INT_MAX},
      {"-99999999999999999999999999", INT_MIN},
  };
  int n = 0;
  for (const Case& c : cases)
    platform::WritePrivateProfileString("General", std::string("k").append(std::to_string(n++)), c.value, file_);
  // Hand-written forms too: blanks around "=" are not part of the value.
  ASSERT_TRUE(platform::FlushProfile(file_));
  std::string text = ReadDisk(file_) + "spaced =  99  \n";
  WriteDisk(file_, text);
  platform::ResetProfileCache();
  n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(platform::GetPrivateProfileInt("General", std::string("k").append(std::to_string(n++)), -1, file_),
              c.expected)
        << "value \"" << c.value << "\"";
  EXPECT_EQ(platform::GetPrivateProfileInt("General", "spaced", -1, file_), 99);
  EXPECT_EQ(platform::GetPrivateProfileInt("General", "absent", 99, file_), 99);
  EXPECT_EQ(platform::GetPrivateProfileInt("Nowhere", "k0", 5, file_), 5);
  EXPECT_EQ(platform::GetPrivateProfileInt("General", "k0", 5, dir_ + "/missing.ini"), 5);
}

TEST_F(ProfileRead, TextIsCutToSizeMinusOne) {
  platform::WritePrivateProfileString("S", "k", "abcdef", file_);
  platform::WritePrivateProfileString("S", "empty", "", file_);
  struct Case {
    std::string key;
    size_t size;
    std::string expected;
  };
  const Case cases[] = {
      {"k", 0, ""},        {"k", 1, ""},         {"k", 2, "a"},          {"k", 6, "abcde"},
      {"k", 7, "abcdef"},  {"k", 500, "abcdef"}, {"absent", 4, "def"},   {"absent", 100, "default"},
      {"empty", 100, ""},  // present but empty is not absent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::GetPrivateProfileString("S", c.key, "default", c.size, file_), c.expected)
        << c.key << " size " << c.size;
  }
  EXPECT_EQ(platform::GetPrivateProfileString("T", "k", "dflt", 40, file_), "dflt");
}

TEST_F(ProfileRead, HandWrittenFileWithCrlfCommentsAndBlanks) {
  const std::string text =
      "\xEF\xBB\xBF"
      "orphan=before any section\r\n"
      "; a comment\r\n"
      "# another = comment\r\n"
      "\r\n"
      "  [ General ]  \r\n"
      "KeepDeleted = 30\r\n"
      "\tFinishWait\t=\t7\t\r\n"
      "LogFile=C:\\LOGS\\mirrovel.log   \r\n"
      "no equals sign here\r\n"
      "Report=1\r\n"
      "Report=2\r\n"  // a later duplicate is dropped
      "REPORT=3\r\n"  // a case variant is kept: on Linux it may be another name
      "  ; indented comment = x\r\n"
      "[default]\r\n"
      "C:\\WORK=D:\\MIRROR\\WORK, S\r\n"
      "Empty=\r\n"
      "[GENERAL]\r\n"  // merges into General
      "AlwaysWriteLog=1\r\n"
      "KeepDeleted=5\r\n"  // still a duplicate
      "Quoted=\"a value\" ; not a comment\r\n"
      "Hex=\\x41\\x3d\\x42\r\n"
      "Last=no line end";
  WriteDisk(file_, text);

  EXPECT_EQ(platform::GetPrivateProfileInt("general", "keepdeleted", 99, file_), 30);
  EXPECT_EQ(platform::GetPrivateProfileInt("General", "FinishWait", 5, file_), 7);
  EXPECT_EQ(Get("General", "LogFile"), "C:\\LOGS\\mirrovel.log");
  EXPECT_EQ(Get("General", "report"), "1");
  EXPECT_EQ(Get("General", "Report", KeyMatch::Exact), "1");
  EXPECT_EQ(Get("General", "REPORT", KeyMatch::Exact), "3");
  EXPECT_EQ(Get("General", "AlwaysWriteLog"), "1");
  EXPECT_EQ(Get("General", "Quoted"), "\"a value\" ; not a comment");
  EXPECT_EQ(Get("General", "Hex"), "A=B");
  EXPECT_EQ(Get("General", "Last"), "no line end");
  EXPECT_EQ(Get("General", "orphan"), "<absent>");
  EXPECT_EQ(Get("default", "c:\\work"), "D:\\MIRROR\\WORK, S");
  EXPECT_EQ(Get("default", "Empty"), "");
  EXPECT_EQ(platform::GetPrivateProfileKeys("General", file_),
            (std::vector<std::string>{"KeepDeleted", "FinishWait", "LogFile", "Report", "REPORT", "AlwaysWriteLog",
                                      "Quoted", "Hex", "Last"}));
  EXPECT_EQ(platform::GetPrivateProfileKeys("default", file_),
            (std::vector<std::string>{"C:\\WORK", "Empty"}));
  // Reading never dirties the file.
  EXPECT_FALSE(platform::ProfileDirty(file_));
}

TEST_F(ProfileRead, LinesOfMegabytesWork) {
  const std::string big(3 << 20, 'v');
  const std::string bigKey(1 << 20, 'k');
  WriteDisk(file_, "[S]\r\n" + bigKey + " = " + big + "\r\nafter=1\r\n");
  // Compared with EXPECT_TRUE: a failure must not print megabytes.
  EXPECT_TRUE(platform::GetPrivateProfileString("S", bigKey, "", big.size() + 1, file_, KeyMatch::Exact) == big);
  EXPECT_EQ(platform::GetPrivateProfileKeys("S", file_).size(), 2u);
  EXPECT_EQ(Get("S", "after"), "1");
  // A value of another length makes the whole file new, in the writer's form.
  platform::WritePrivateProfileString("S", "after", "22", file_);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_TRUE(ReadDisk(file_) == "[S]\n" + bigKey + "=" + big + "\nafter=22\n");
}

// --- the cache and the flush

class ProfileCache : public ProfileTestBase {};

TEST_F(ProfileCache, NothingReachesTheDiskBeforeFlush) {
  WriteDisk(file_, "[General]\nID=old\n");
  EXPECT_EQ(Get("General", "ID"), "old");
  EXPECT_FALSE(platform::ProfileDirty(file_));
  EXPECT_EQ(platform::DirtyProfileBytes(), 0u);

  platform::WritePrivateProfileString("General", "ID", "new", file_);
  platform::WritePrivateProfileString("Partner", "a.txt", "0 1,01-01-2000,00:00:00,-----", file_);
  const std::string created = dir_ + "/created.ini";
  platform::WritePrivateProfileString("General", "ID", "fresh", created);
  EXPECT_TRUE(platform::ProfileDirty(file_));
  EXPECT_TRUE(platform::ProfileDirty(created));
  EXPECT_EQ(ReadDisk(file_), "[General]\nID=old\n");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_GT(platform::DirtyProfileBytes(), 0u);

  // The cache answers, not the disk.
  WriteDisk(file_, "[General]\nID=changed behind our back\n");
  EXPECT_EQ(Get("General", "ID"), "new");

  ASSERT_TRUE(platform::FlushProfile(file_, true));
  EXPECT_FALSE(platform::ProfileDirty(file_));
  EXPECT_TRUE(platform::ProfileDirty(created));
  EXPECT_EQ(ReadDisk(file_), "[General]\nID=new\n\n[Partner]\na.txt=0 1,01-01-2000,00:00:00,-----\n");
  ASSERT_TRUE(platform::FlushAllProfiles());
  EXPECT_EQ(ReadDisk(created), "[General]\nID=fresh\n");
  EXPECT_EQ(platform::DirtyProfileBytes(), 0u);
  std::vector<std::string> names = DirNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"!MIRROVE.INI", "created.ini"})) << "temporary file left behind";
}

TEST_F(ProfileCache, RewritingTheSameValueLeavesTheFileClean) {
  WriteDisk(file_, "[S]\nk=v\n");
  EXPECT_TRUE(platform::WritePrivateProfileString("S", "K", "v", file_));
  EXPECT_TRUE(platform::DeleteProfileKey("S", "absent", file_));
  EXPECT_FALSE(platform::ProfileDirty(file_));
  EXPECT_TRUE(platform::FlushProfile(file_));
  EXPECT_TRUE(platform::FlushProfile(dir_ + "/never-loaded.ini"));
  EXPECT_FALSE(fs::exists(dir_ + "/never-loaded.ini"));
}

TEST_F(ProfileCache, ReleaseDropsCopiesAndTheirUnwrittenChanges) {
  const std::string a = dir_ + "/a.ini", b = dir_ + "/b.ini";
  WriteDisk(a, "[S]\nk=disk\n");
  WriteDisk(b, "[S]\nk=disk\n");
  platform::WritePrivateProfileString("S", "k", "memory", a);
  EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "", 99, b), "disk");
  WriteDisk(b, "[S]\nk=disk2\n");
  platform::ReleaseCleanProfiles();  // b goes, a stays (dirty)
  EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "", 99, a), "memory");
  EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "", 99, b), "disk2");
  EXPECT_GT(platform::DirtyProfileBytes(), 0u);
  platform::ReleaseProfile(a);
  EXPECT_EQ(platform::DirtyProfileBytes(), 0u);
  EXPECT_FALSE(platform::ProfileDirty(a));
  EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "", 99, a), "disk");
}

TEST_F(ProfileCache, DirtyBytesFollowTheSizeOfDirtyFiles) {
  const std::string a = dir_ + "/a.ini", b = dir_ + "/b.ini";
  for (int i = 0; i < 1000; ++i) {
    platform::WritePrivateProfileString("S", "name" + std::to_string(i), std::string(50, 'v'), a);
  }
  const size_t sizeA = platform::SerializeProfileForTest(a).size();
  const size_t estA = platform::DirtyProfileBytes();
  EXPECT_GE(estA, sizeA / 2);
  EXPECT_LE(estA, sizeA * 2);
  platform::WritePrivateProfileString("S", "k", std::string(10000, 'w'), b);
  EXPECT_GE(platform::DirtyProfileBytes(), estA + 10000);
  // Shrinking values and deleting keys lower the estimate.
  platform::WritePrivateProfileString("S", "k", "w", b);
  for (int i = 0; i < 500; ++i) platform::DeleteProfileKey("S", "name" + std::to_string(i), a);
  EXPECT_LT(platform::DirtyProfileBytes(), estA * 3 / 4);
  ASSERT_TRUE(platform::FlushProfile(a));
  EXPECT_GT(platform::DirtyProfileBytes(), 0u);
  EXPECT_LT(platform::DirtyProfileBytes(), 100u);
  ASSERT_TRUE(platform::FlushProfile(b));
  EXPECT_EQ(platform::DirtyProfileBytes(), 0u);
}

TEST_F(ProfileCache, AFailedFlushKeepsTheCopyDirtyAndCanBeRetried) {
  const std::string sub = dir_ + "/later";
  const std::string path = sub + "/!MIRROVE.INI";
  platform::WritePrivateProfileString("General", "ID", "1", path);
  EXPECT_FALSE(platform::FlushProfile(path));  // the directory does not exist yet
  EXPECT_TRUE(platform::ProfileDirty(path));
  EXPECT_FALSE(platform::FlushAllProfiles());
  fs::create_directory(sub);
  EXPECT_TRUE(platform::FlushProfile(path));
  EXPECT_EQ(ReadDisk(path), "[General]\nID=1\n");
}

TEST_F(ProfileCache, AnUnreadableFileReadsEmptyAndIsNeverOverwritten) {
  // A directory where the file should be: it exists, yet it cannot be read,
  // whoever the user is.
  const std::string path = dir_ + "/blocked.ini";
  fs::create_directory(path);
  WriteDisk(path + "/inside", "keep me");
  EXPECT_EQ(platform::GetPrivateProfileString("General", "ID", "none", 40, path), "none");
  EXPECT_TRUE(platform::GetPrivateProfileKeys("General", path).empty());
  platform::WritePrivateProfileString("General", "ID", "x", path);
  EXPECT_FALSE(platform::FlushProfile(path));
  EXPECT_TRUE(platform::ProfileDirty(path));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(ReadDisk(path + "/inside"), "keep me");
  EXPECT_EQ(DirNames().size(), 1u) << "temporary file left behind";
}

TEST_F(ProfileCache, AFileWithoutReadPermissionIsNeverOverwritten) {
  // Root reads every file, so the reading and writing happen in a child
  // process that has become the unprivileged user "nobody".
  WriteDisk(file_, "[General]\nID=precious\n");
  ASSERT_EQ(chmod(file_.c_str(), 0), 0);
  const bool root = getuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);  // the child may replace files here
  }
  const int code = ExitCodeInChild([&] {
    if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 100;
    if (access(file_.c_str(), R_OK) == 0) return 101;
    int found = 0;
    if (platform::GetPrivateProfileString("General", "ID", "none", 40, file_) != "none") found |= 1;
    platform::WritePrivateProfileString("General", "ID", "new", file_);
    if (platform::FlushProfile(file_)) found |= 2;
    if (!platform::ProfileDirty(file_)) found |= 4;
    return found;
  });
  ASSERT_GE(code, 0) << "the child did not exit";
  if (code >= 100) GTEST_SKIP() << "cannot drop to an unprivileged user that lacks read permission";
  EXPECT_EQ(code & 1, 0) << "the unreadable file did not read as empty";
  EXPECT_EQ(code & 2, 0) << "the flush claimed success";
  EXPECT_EQ(code & 4, 0) << "the refused copy was marked clean";
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(ReadDisk(file_), "[General]\nID=precious\n");
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"!MIRROVE.INI"})) << "temporary file left behind";
}

TEST_F(ProfileCache, StateWriteFaultLeavesTheOldFileIntact) {
  WriteDisk(file_, "[General]\nID=old\n");
  platform::WritePrivateProfileString("General", "ID", "new", file_);
  ASSERT_TRUE(testing_fs::faults::Configure("statewrite:1:1"));
  const bool flushed = platform::FlushProfile(file_, true);
  testing_fs::faults::Reset();
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(platform::ProfileDirty(file_));
  EXPECT_EQ(ReadDisk(file_), "[General]\nID=old\n");
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"!MIRROVE.INI"})) << "temporary file left behind";
  // Once the fault is gone the same copy is written.
  EXPECT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[General]\nID=new\n");
}

// --- writing in place: a value replaced by one of the same length

class ProfilePatch : public ProfileTestBase {
 protected:
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(ProfilePatch, SameLengthValuesAreOverwrittenInPlaceAndKeepTheFileAsWritten) {
  // Hand-written spacing, CRLF and a comment stay: only the value's bytes
  // change.
  WriteDisk(file_, "; note\r\n[P1]\r\nLast Replication = 01-Jan-26; 10:00:00\r\na=1 2,01-01-2026,10:00:00,-----\r\n");
  const ino_t before = Inode(file_);
  platform::WritePrivateProfileString("P1", "Last Replication", "22-Dec-26; 14:37:01", file_, KeyMatch::Exact);
  platform::WritePrivateProfileString("P1", "a", "1 2,01-01-2026,10:00:02,-----", file_, KeyMatch::Exact);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_FALSE(platform::ProfileDirty(file_));
  EXPECT_EQ(Inode(file_), before) << "the file was replaced, not patched";
  EXPECT_EQ(ReadDisk(file_),
            "; note\r\n[P1]\r\nLast Replication = 22-Dec-26; 14:37:01\r\na=1 2,01-01-2026,10:00:02,-----\r\n");
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"!MIRROVE.INI"}));

  // The copy in memory still knows the file: a second patch works too, and
  // a fresh read sees what was written.
  platform::WritePrivateProfileString("P1", "Last Replication", "23-Dec-26; 09:00:00", file_, KeyMatch::Exact);
  ASSERT_TRUE(platform::FlushProfile(file_, true));
  EXPECT_EQ(Inode(file_), before);
  platform::ResetProfileCache();
  EXPECT_EQ(platform::GetPrivateProfileString("P1", "Last Replication", "", 80, file_, KeyMatch::Exact),
            "23-Dec-26; 09:00:00");
  EXPECT_EQ(platform::GetPrivateProfileString("P1", "a", "", 80, file_, KeyMatch::Exact),
            "1 2,01-01-2026,10:00:02,-----");
}

TEST_F(ProfilePatch, WhichChangesArePatchedAndWhichRewriteTheFile) {
  // Each case starts from the same file and makes its changes; the file is
  // patched in place or rewritten whole, and either way reads back as the
  // copy in memory.
  const std::string base = "[S]\nk=abcd\nesc=a\\x0ab\nm=1\n";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool inPlace;
    std::string expected;
  };
  auto write = [](const char* key, const char* value) {
    return [=](const std::string& f) { platform::WritePrivateProfileString("S", key, value, f); };
  };
  // Keys matched exactly name files: their lines may move to the end.
  auto writeExact = [](const char* key, const char* value) {
    return [=](const std::string& f) { platform::WritePrivateProfileString("S", key, value, f, KeyMatch::Exact); };
  };
  const std::vector<Case> cases = {
      {"same length", write("k", "wxyz"), true, "[S]\nk=wxyz\nesc=a\\x0ab\nm=1\n"},
      // A deleted key's line becomes a comment by its first byte.
      {"deleted key", [](const std::string& f) { platform::DeleteProfileKey("S", "k", f); }, true,
       "[S]\n;=abcd\nesc=a\\x0ab\nm=1\n"},
      // What counts is the end result: a longer value, then the key deleted.
      {"longer, then deleted",
       [](const std::string& f) {
         platform::WritePrivateProfileString("S", "m", "1,D12345", f);
         platform::DeleteProfileKey("S", "m", f);
       },
       true, "[S]\nk=abcd\nesc=a\\x0ab\n;=1\n"},
      // Matched ignoring case, a key keeps its place: the whole file.
      {"longer value", write("k", "abcde"), false, "[S]\nk=abcde\nesc=a\\x0ab\nm=1\n"},
      // Matched exactly, the old line becomes a comment and the new one
      // goes at the end.
      {"longer value, exact", writeExact("k", "abcde"), true, "[S]\n;=abcd\nesc=a\\x0ab\nm=1\nk=abcde\n"},
      {"shorter value, exact", writeExact("m", ""), true, "[S]\nk=abcd\nesc=a\\x0ab\n;=1\nm=\n"},
      // A new key of the last section is appended, however it is matched.
      {"new key", write("n", "1"), true, "[S]\nk=abcd\nesc=a\\x0ab\nm=1\nn=1\n"},
      {"deleted and added again",
       [](const std::string& f) {
         platform::DeleteProfileKey("S", "k", f);
         platform::WritePrivateProfileString("S", "k", "abcd", f);
       },
       true, "[S]\n;=abcd\nesc=a\\x0ab\nm=1\nk=abcd\n"},
      {"new section", [](const std::string& f) { platform::WritePrivateProfileString("T", "k", "1", f); }, false,
       "[S]\nk=abcd\nesc=a\\x0ab\nm=1\n\n[T]\nk=1\n"},
      // Same length, but the new value must be escaped (a trailing blank).
      {"value needing an escape", write("k", "abc "), false, "[S]\nk=abc\\x20\nesc=a\\x0ab\nm=1\n"},
      {"value needing an escape, exact", writeExact("k", "abc "), true,
       "[S]\n;=abcd\nesc=a\\x0ab\nm=1\nk=abc\\x20\n"},
      // The value on disk is escaped: its bytes are not the value.
      {"escaped value on disk", write("esc", "xyz"), false, "[S]\nk=abcd\nesc=xyz\nm=1\n"},
      {"escaped value on disk, exact", writeExact("esc", "xyz"), true, "[S]\nk=abcd\n;sc=a\\x0ab\nm=1\nesc=xyz\n"},
      // Too many dead lines: the whole file, without them.
      {"most lines dead",
       [](const std::string& f) {
         platform::DeleteProfileKey("S", "k", f);
         platform::DeleteProfileKey("S", "esc", f);
       },
       false, "[S]\nm=1\n"},
      {"same length, then a new key",
       [](const std::string& f) {
         platform::WritePrivateProfileString("S", "k", "wxyz", f);
         platform::WritePrivateProfileString("S", "n", "1", f);
       },
       true, "[S]\nk=wxyz\nesc=a\\x0ab\nm=1\nn=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ResetProfileCache();
    WriteDisk(file_, base);
    const ino_t before = Inode(file_);
    c.change(file_);
    ASSERT_TRUE(platform::FlushProfile(file_));
    EXPECT_EQ(Inode(file_) == before, c.inPlace);
    EXPECT_EQ(ReadDisk(file_), c.expected);
    // A fresh read agrees with the copy that was written (a moved line
    // changes only the order).
    auto entries = [this]() {
      std::vector<std::string> all;
      platform::ForEachProfileEntry("S", file_, [&all](const std::string& k, const std::string& v) {
        all.push_back(k + "=" + v);
      });
      std::sort(all.begin(), all.end());
      return all;
    };
    const std::vector<std::string> inMemory = entries();
    platform::ResetProfileCache();
    EXPECT_EQ(entries(), inMemory);
  }
}

TEST_F(ProfilePatch, AFileThatRepeatsAKeyIsRewrittenNotPatched) {
  // The first line of a key wins; commenting it out would bring the second
  // one to light, so the deletion rewrites the file without either.
  WriteDisk(file_, "[S]\nk=1\nk=2\nm=3\n");
  platform::DeleteProfileKey("S", "k", file_);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nm=3\n");
  platform::ResetProfileCache();
  EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "none", 40, file_), "none");
}

TEST_F(ProfilePatch, AValueAcrossADiskSectorIsNotPatched) {
  // The value's bytes 508..515 straddle the sector boundary at 512: a torn
  // write there could leave half of each, so the whole file is rewritten.
  const std::string filler(508 - std::string("[S]\nf=\nk=").size(), 'x');
  const std::string text = "[S]\nf=" + filler + "\nk=aaaaaaaa\n";
  ASSERT_EQ(text.find("aaaaaaaa"), 508u);
  WriteDisk(file_, text);
  const ino_t before = Inode(file_);
  platform::WritePrivateProfileString("S", "k", "bbbbbbbb", file_);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_NE(Inode(file_), before);
  EXPECT_EQ(ReadDisk(file_), "[S]\nf=" + filler + "\nk=bbbbbbbb\n");

  // Within one sector the same change is patched.
  platform::ResetProfileCache();
  const std::string inside = "[S]\nf=" + std::string(100, 'x') + "\nk=aaaaaaaa\n";
  WriteDisk(file_, inside);
  const ino_t again = Inode(file_);
  platform::WritePrivateProfileString("S", "k", "bbbbbbbb", file_);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(Inode(file_), again);
  EXPECT_EQ(ReadDisk(file_), "[S]\nf=" + std::string(100, 'x') + "\nk=bbbbbbbb\n");
}

TEST_F(ProfilePatch, AFileChangedOnDiskSinceItWasReadIsRewrittenNotPatched) {
  // Another program rewrote the file after it was read (same size, other
  // bytes): patching the old offsets would mix the two. The whole copy in
  // memory is written instead, as before patching existed.
  WriteDisk(file_, "[S]\nk=aaaa\nm=1\n");
  EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "", 40, file_), "aaaa");
  WriteDisk(file_ + ".new", "[S]\nm=1\nk=cccc\n");
  ASSERT_EQ(rename((file_ + ".new").c_str(), file_.c_str()), 0);
  platform::WritePrivateProfileString("S", "k", "bbbb", file_);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nk=bbbb\nm=1\n");

  // The same file, its bytes changed in place with the time set back.
  platform::ResetProfileCache();
  WriteDisk(file_, "[S]\nk=aaaa\nm=1\n");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(platform::GetPrivateProfileString("S", "k", "", 40, file_), "aaaa");
  // The change time moves with any write, whatever the write time is set
  // to; file-system clocks tick in milliseconds.
  usleep(20000);
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(13);
    f << "2";
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  platform::WritePrivateProfileString("S", "k", "bbbb", file_);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nk=bbbb\nm=1\n");
}

TEST_F(ProfilePatch, AFileWithASecondNameIsRewrittenNotPatched) {
  // A patch would change the file under its other name too.
  WriteDisk(file_, "[S]\nk=aaaa\n");
  ASSERT_EQ(link(file_.c_str(), (dir_ + "/other-name").c_str()), 0);
  platform::WritePrivateProfileString("S", "k", "bbbb", file_);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nk=bbbb\n");
  EXPECT_EQ(ReadDisk(dir_ + "/other-name"), "[S]\nk=aaaa\n");
}

TEST_F(ProfilePatch, AFailedPatchLeavesTheFileAndTheCopyDirty) {
  WriteDisk(file_, "[S]\nk=aaaa\n");
  platform::WritePrivateProfileString("S", "k", "bbbb", file_);
  ASSERT_TRUE(testing_fs::faults::Configure("statewrite:1:1"));
  const bool flushed = platform::FlushProfile(file_);
  EXPECT_EQ(testing_fs::faults::Calls(testing_fs::faults::Op::StateWrite), 1u);
  testing_fs::faults::Reset();
  EXPECT_FALSE(flushed);
  EXPECT_TRUE(platform::ProfileDirty(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nk=aaaa\n");
  EXPECT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nk=bbbb\n");
}

TEST_F(ProfilePatch, AppendedLinesStayWithinASectorAndEndTheLastSection) {
  struct Case {
    const char* what;
    std::string before;
    const char* section;
    bool inPlace;
    std::string after;
  };
  // The file ends 12 bytes short of a sector: the new line would cross it,
  // so blank lines fill the sector and the line begins the next one.
  const std::string head = "[General]\nID=1\n\n[P]\n";
  const std::string filler = "f=" + std::string(500 - head.size() - 3, 'x') + "\n";
  ASSERT_EQ((head + filler).size(), 500u);
  const std::string line = "new=0 123,01-01-2026,10:00:00,-----\n";
  const std::vector<Case> cases = {
      {"padded to the sector", head + filler, "P", true, head + filler + std::string(12, '\n') + line},
      {"fits before the sector ends", head, "P", true, head + line},
      {"file without a last line end", "[P]\nf=1", "P", true, "[P]\nf=1\n" + line},
      // A new key of an earlier section must stay in it: the whole file.
      {"not the last section", "[P]\nf=1\n[Q]\nq=1\n", "P", false, "[P]\nf=1\n" + line + "\n[Q]\nq=1\n"},
      // Appended lines go to whatever section the last header opened.
      {"last header reopens the section", "[P]\nf=1\n[Q]\nq=1\n[p]\ng=1\n", "P", true,
       "[P]\nf=1\n[Q]\nq=1\n[p]\ng=1\n" + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ResetProfileCache();
    WriteDisk(file_, c.before);
    const ino_t before = Inode(file_);
    platform::WritePrivateProfileString(c.section, "new", "0 123,01-01-2026,10:00:00,-----", file_, KeyMatch::Exact);
    ASSERT_TRUE(platform::FlushProfile(file_));
    EXPECT_EQ(Inode(file_) == before, c.inPlace);
    EXPECT_EQ(ReadDisk(file_), c.after);
    platform::ResetProfileCache();
    EXPECT_EQ(Get(c.section, "new", KeyMatch::Exact), "0 123,01-01-2026,10:00:00,-----");
  }
  // A line longer than a sector is never appended.
  platform::ResetProfileCache();
  WriteDisk(file_, head);
  const ino_t before = Inode(file_);
  platform::WritePrivateProfileString("P", "long", std::string(600, 'v'), file_, KeyMatch::Exact);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_NE(Inode(file_), before);
  EXPECT_EQ(ReadDisk(file_), head + "long=" + std::string(600, 'v') + "\n");
}

TEST_F(ProfilePatch, LinesMovedRunAfterRunLeaveABoundedFileThatReadsBackRight) {
  // A state file whose lines change length in every run: each run patches
  // the file (the offsets of the lines appended by the last one are known),
  // until the dead lines would outweigh the live ones and a whole rewrite
  // drops them.
  std::string text = "[General]\nID=1\n\n[P]\nLast Replication=22-Dec-26; 10:00:00\n";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    text.append("f").append(n).append("=0 ").append(n).append(",01-01-2026,10:00:00,-----\n");
  }
  WriteDisk(file_, text);
  const size_t live = text.size();
  int inPlace = 0, rewritten = 0;
  std::map<std::string, std::string> expected;
  for (int run = 0; run < 30; ++run) {
    platform::ResetProfileCache();
    ino_t before = Inode(file_);
    // Two flushes per run, as a walk that comes back to a directory makes.
    for (int flush = 0; flush < 2; ++flush) {
      for (int k = 0; k < 3; ++k) {
        const std::string key = std::string("f").append(std::to_string((run * 7 + flush * 3 + k) % 40));
        const std::string value = "0 " + std::string(1 + (run + k) % 5, '9') + ",01-01-2026,10:00:00,-----" +
                                  ((run + flush) % 2 ? ",D1797964731" : "");
        platform::WritePrivateProfileString("P", key, value, file_, KeyMatch::Exact);
        expected[key] = value;
      }
      ASSERT_TRUE(platform::FlushProfile(file_));
      (Inode(file_) == before ? inPlace : rewritten)++;
      before = Inode(file_);
    }
    platform::ResetProfileCache();
    for (const auto& [key, value] : expected) ASSERT_EQ(Get("P", key, KeyMatch::Exact), value) << key << " in run " << run;
    EXPECT_EQ(platform::GetPrivateProfileKeys("P", file_).size(), 41u);
    EXPECT_LE(ReadDisk(file_).size(), 3 * live) << "run " << run;
  }
  EXPECT_GT(inPlace, 30);
  EXPECT_GT(rewritten, 0);
}

TEST_F(ProfilePatch, AnAppendThatFailsHalfwayIsCutOffAgain) {
  // The file-size limit lets the append write some bytes, then fails it:
  // no part of a line may stay behind to be read as a record.
  const std::string text = "[P]\nf=1\n";
  WriteDisk(file_, text);
  const int code = ExitCodeInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    platform::WritePrivateProfileString("P", "new", "0 123,01-01-2026,10:00:00,-----", file_, KeyMatch::Exact);
    const struct rlimit limit = {text.size() + 5, text.size() + 5};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    int found = 0;
    if (platform::FlushProfile(file_)) found |= 1;
    if (!platform::ProfileDirty(file_)) found |= 2;
    return found;
  });
  ASSERT_GE(code, 0) << "the child did not exit";
  ASSERT_NE(code, 100) << "setrlimit";
  EXPECT_EQ(code & 1, 0) << "the flush claimed success";
  EXPECT_EQ(code & 2, 0) << "the unwritten copy was marked clean";
  EXPECT_EQ(ReadDisk(file_), text);
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"!MIRROVE.INI"}));
}

// --- size

// --- sealing: a dirty file the walk is done with waits as its write

class ProfileSeal : public ProfilePatch {};

TEST_F(ProfileSeal, SealedFilesWriteTheSameBytesAsParsedOnes) {
  // Each change is flushed once straight from the parsed copy and once
  // after sealing: the disk must end the same, patched or replaced alike,
  // and nothing may reach it at the seal itself.
  const std::string base = "; note\n[General]\nID=1\n\n[S]\nLast Replication=01-Jan-26; 10:00:00\nk=abcd\nm=1\n";
  struct Case {
    const char* what;
    bool fileExists;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"same-length stamp", true,
       [](const std::string& f) {
         platform::WritePrivateProfileString("S", "Last Replication", "22-Dec-26; 14:37:01", f, KeyMatch::Exact);
       }},
      {"new and longer lines, a deletion", true,
       [](const std::string& f) {
         platform::WritePrivateProfileString("S", "n", "1 2,01-01-2026,10:00:02,-----", f, KeyMatch::Exact);
         platform::WritePrivateProfileString("S", "k", "abcdef", f, KeyMatch::Exact);
         platform::DeleteProfileKey("S", "m", f, KeyMatch::Exact);
       }},
      {"a new section", true, [](const std::string& f) { platform::WritePrivateProfileString("T", "x", "y", f); }},
      {"a longer value that keeps its place", true,
       [](const std::string& f) { platform::WritePrivateProfileString("General", "ID", "12345", f); }},
      {"a new file with escaped names", false,
       [](const std::string& f) {
         platform::WritePrivateProfileString("General", "ID", "7", f);
         platform::WritePrivateProfileString("P", " a=b ", "v\n", f, KeyMatch::Exact);
         platform::WritePrivateProfileString("P", "c", "d", f, KeyMatch::Exact);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes[2];
    bool inPlace[2] = {false, false};
    for (int sealed = 0; sealed < 2; ++sealed) {
      platform::ResetProfileCache();
      fs::remove(file_);
      if (c.fileExists) WriteDisk(file_, base);
      const ino_t before = Inode(file_);
      c.change(file_);
      if (sealed == 1) {
        platform::SealDirtyProfiles({});
        EXPECT_TRUE(platform::ProfileDirty(file_));
        EXPECT_EQ(fs::exists(file_) ? ReadDisk(file_) : "<missing>", c.fileExists ? base : "<missing>");
      }
      ASSERT_TRUE(platform::FlushProfile(file_));
      EXPECT_FALSE(platform::ProfileDirty(file_));
      EXPECT_EQ(platform::DirtyProfileBytes(), 0u);
      bytes[sealed] = ReadDisk(file_);
      inPlace[sealed] = c.fileExists && Inode(file_) == before;
    }
    EXPECT_EQ(bytes[1], bytes[0]);
    EXPECT_EQ(inPlace[1], inPlace[0]);
  }
}

TEST_F(ProfileSeal, ASealedFileChangedOnDiskMeanwhileIsWrittenWholeFromItsText) {
  // Another program replaced the file between the seal and the write: the
  // patches no longer fit it, and the copy the run made is written whole,
  // as an unsealed one would be.
  WriteDisk(file_, "[S]\nk=aaaa\nm=1\n");
  platform::WritePrivateProfileString("S", "k", "bbbb", file_);
  platform::SealDirtyProfiles({});
  WriteDisk(file_ + ".new", "[S]\nm=1\nk=cccc\n");
  ASSERT_EQ(rename((file_ + ".new").c_str(), file_.c_str()), 0);
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nk=bbbb\nm=1\n");
}

TEST_F(ProfileSeal, ASealedFileReadOrChangedAgainKeepsEveryValue) {
  WriteDisk(file_, "[S]\nk=aaaa\nm=1\nz=9\n");
  platform::WritePrivateProfileString("S", "k", "bbbb", file_, KeyMatch::Exact);
  platform::DeleteProfileKey("S", "z", file_, KeyMatch::Exact);
  platform::SealDirtyProfiles({});
  EXPECT_EQ(Get("S", "k", KeyMatch::Exact), "bbbb");
  EXPECT_EQ(Get("S", "z", KeyMatch::Exact), "<absent>");
  EXPECT_EQ(platform::GetPrivateProfileKeys("S", file_), (std::vector<std::string>{"k", "m"}));
  platform::WritePrivateProfileString("S", "m", "2", file_, KeyMatch::Exact);
  // Sealed a second time, with the change made in between.
  platform::SealDirtyProfiles({});
  ASSERT_TRUE(platform::FlushProfile(file_));
  EXPECT_EQ(ReadDisk(file_), "[S]\nk=bbbb\nm=2\n");
  EXPECT_EQ(platform::DirtyProfileBytes(), 0u);
}

TEST_F(ProfileSeal, KeptFilesStayParsedAndOnlyChangedFilesAreSealed) {
  // The file kept (a directory the walk is still in) keeps patching after
  // later changes; the sealed one, changed again, is written whole. A file
  // changed only after the seal is not sealed by it.
  const std::string kept = dir_ + "/kept.ini", other = dir_ + "/other.ini", later = dir_ + "/later.ini";
  for (const std::string& f : {kept, other, later}) WriteDisk(f, "[S]\nk=aaaa\n");
  const ino_t keptInode = Inode(kept), otherInode = Inode(other), laterInode = Inode(later);
  platform::WritePrivateProfileString("S", "k", "bbbb", kept);
  platform::WritePrivateProfileString("S", "k", "bbbb", other);
  platform::SealDirtyProfiles({kept});
  platform::WritePrivateProfileString("S", "k", "cccc", kept);
  platform::WritePrivateProfileString("S", "k", "cccc", other);
  platform::WritePrivateProfileString("S", "k", "cccc", later);
  ASSERT_TRUE(platform::FlushAllProfiles());
  EXPECT_EQ(Inode(kept), keptInode);
  EXPECT_NE(Inode(other), otherInode);
  EXPECT_EQ(Inode(later), laterInode);
  for (const std::string& f : {kept, other, later}) EXPECT_EQ(ReadDisk(f), "[S]\nk=cccc\n") << f;
}

TEST_F(ProfileSeal, DirtyBytesCountWhatSealedFilesHold) {
  // The commit budget must see the sealed files: each counts at least its
  // text and not much more; once written they count nothing and a later
  // read goes to the disk.
  std::vector<std::string> files;
  size_t text = 0;
  for (int i = 0; i < 5; ++i) {
    files.push_back(dir_ + "/s" + std::to_string(i) + ".ini");
    for (int k = 0; k < 2000; ++k)
      platform::WritePrivateProfileString("P", "file" + std::to_string(k), "0 4096,24-12-2026,13:16:15,-----",
                                          files.back(), KeyMatch::Exact);
    text += platform::SerializeProfileForTest(files.back()).size();
  }
  platform::SealDirtyProfiles({});
  EXPECT_GE(platform::DirtyProfileBytes(), text);
  EXPECT_LE(platform::DirtyProfileBytes(), text + files.size() * 2048);
  EXPECT_EQ(platform::ProfileDirtyBytes(files[0]), platform::DirtyProfileBytes() / files.size());
  ASSERT_TRUE(platform::FlushAllProfiles());
  EXPECT_EQ(platform::DirtyProfileBytes(), 0u);
  platform::ReleaseCleanProfiles();
  WriteDisk(files[0], "[P]\nfile0=changed\n");
  EXPECT_EQ(platform::GetPrivateProfileString("P", "file0", "", 80, files[0], KeyMatch::Exact), "changed");
}

TEST_F(ProfileSeal, AFailedSealedWriteStaysDirtyAndIsRetried) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "patched" : "new file");
    platform::ResetProfileCache();
    fs::remove(file_);
    if (exists) WriteDisk(file_, "[S]\nk=aaaa\n");
    platform::WritePrivateProfileString("S", "k", "bbbb", file_);
    platform::SealDirtyProfiles({});
    ASSERT_TRUE(testing_fs::faults::Configure("statewrite:1:1"));
    const bool flushed = platform::FlushProfile(file_);
    testing_fs::faults::Reset();
    EXPECT_FALSE(flushed);
    EXPECT_TRUE(platform::ProfileDirty(file_));
    EXPECT_EQ(fs::exists(file_) ? ReadDisk(file_) : "<missing>", exists ? "[S]\nk=aaaa\n" : "<missing>");
    EXPECT_TRUE(platform::FlushProfile(file_));
    EXPECT_EQ(ReadDisk(file_), "[S]\nk=bbbb\n");
  }
}

TEST_F(ProfileSeal, AnUnreadableFileIsNotSealedAndNeverOverwritten) {
  const std::string path = dir_ + "/blocked.ini";
  fs::create_directory(path);
  WriteDisk(path + "/inside", "keep me");
  platform::WritePrivateProfileString("General", "ID", "x", path);
  platform::SealDirtyProfiles({});
  EXPECT_FALSE(platform::FlushProfile(path));
  EXPECT_TRUE(platform::ProfileDirty(path));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(ReadDisk(path + "/inside"), "keep me");
}

class ProfileLarge : public ProfileTestBase {};

TEST_F(ProfileLarge, TwoHundredThousandKeysLoadWriteAndReread) {
  const int n = 200000;
  std::string text = "[General]\nID=000007447490004977312300001234567\n[Partner]\n";
  for (int i = 0; i < n; ++i)
    text += "file" + std::to_string(i) + ".txt=0 " + std::to_string(i) + ",05-03-1996,13:49:33,----A\n";
  WriteDisk(file_, text);

  EXPECT_EQ(platform::GetPrivateProfileKeys("Partner", file_).size(), static_cast<size_t>(n));
  EXPECT_EQ(Get("Partner", "file123456.txt", KeyMatch::Exact), "0 123456,05-03-1996,13:49:33,----A");
  // Rewrite every other line, delete every tenth, add new ones.
  for (int i = 0; i < n; i += 2)
    platform::WritePrivateProfileString("Partner", "file" + std::to_string(i) + ".txt", "changed", file_,
                                        KeyMatch::Exact);
  for (int i = 0; i < n; i += 10)
    platform::DeleteProfileKey("Partner", "file" + std::to_string(i) + ".txt", file_, KeyMatch::Exact);
  for (int i = 0; i < 1000; ++i)
    platform::WritePrivateProfileString("Partner", "new" + std::to_string(i), "n", file_, KeyMatch::Exact);
  ASSERT_TRUE(platform::FlushProfile(file_));
  platform::ResetProfileCache();

  std::vector<std::string> keys = platform::GetPrivateProfileKeys("Partner", file_);
  ASSERT_EQ(keys.size(), static_cast<size_t>(n - n / 10 + 1000));
  EXPECT_EQ(keys.front(), "file1.txt");
  EXPECT_EQ(keys[n - n / 10 - 1], "file199999.txt");
  EXPECT_EQ(keys.back(), "new999");
  EXPECT_EQ(Get("Partner", "file2.txt", KeyMatch::Exact), "changed");
  EXPECT_EQ(Get("Partner", "file3.txt", KeyMatch::Exact), "0 3,05-03-1996,13:49:33,----A");
  EXPECT_EQ(Get("Partner", "file10.txt", KeyMatch::Exact), "<absent>");
  EXPECT_EQ(Get("general", "id"), "000007447490004977312300001234567");
}

}  // namespace
