// The file-system layer against a real directory tree: listing, the DOS
// attribute mapping, names, the copy primitives, durability bookkeeping and
// the time conversions.

#include "platform/fs.h"
#include "platform/release.h"
#include "support/fixture.h"
#include "support/system_error.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace platform;

// A fresh directory for one test, removed with everything in it. It is
// placed where user extended attributes work when such a place exists: the
// system temp directory first, else the current (build) directory.
class TempTree {
 public:
  const std::string& root() const { return root_; }
  bool xattrs() const { return xattrs_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string MakeFile(const std::string& rel, const std::string& content = "x", mode_t mode = 0644) const {
    std::string p = Path(rel);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_GE(fd, 0) << p << ": " << std::strerror(errno);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      fchmod(fd, mode);
      close(fd);
    }
    return p;
  }
  std::string MakeDir(const std::string& rel, mode_t mode = 0755) const {
    std::string p = Path(rel);
    EXPECT_EQ(mkdir(p.c_str(), mode), 0) << p << ": " << std::strerror(errno);
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  testsupport::TempDir dir_{testsupport::TempPlace::kXattrs};
  std::string root_ = dir_.path();
  bool xattrs_ = testsupport::UserXattrsWork(root_);
};

std::string Slurp(const std::string& path) {
  std::string data;
  EXPECT_TRUE(ReadWholeFile(path, data)) << path;
  return data;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::optional<std::string> RawDosAttrib(const std::string& path) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::map<std::string, FindData> ByName(const Listing& listing) {
  std::map<std::string, FindData> out;
  for (const FindData& e : listing.entries) out[e.cFileName] = e;
  return out;
}

std::vector<std::string> Names(const Listing& listing) {
  std::vector<std::string> names;
  for (const FindData& e : listing.entries) names.push_back(e.cFileName);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a child process as the unprivileged user 65534 (root
// ignores permissions, so only such a user shows them) and returns its exit
// code; nullopt when the switch is impossible. Without root the test already
// is unprivileged, and the child simply keeps its user.
std::optional<int> RunUnprivileged(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
        _exit(125);
      }
    }
    std::fflush(stderr);
    int rc = body();
    std::fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == 125) return std::nullopt;
  return WEXITSTATUS(status);
}

struct ScopedCwd {
  explicit ScopedCwd(const std::string& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old); }
  std::filesystem::path old;
};

// ============================================================== listing

TEST(FsListing, RecordCarriesSizeTimesModeAndType) {
  TempTree t;
  std::string big = t.MakeFile("big.bin", "", 0640);
  // 2^32 + 5 bytes, sparse: the size must split into its two halves.
  ASSERT_EQ(truncate(big.c_str(), (off_t(1) << 32) + 5), 0);
  struct timespec times[2] = {{1000000000, 500}, {826033773, 123456700}};
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  std::string dir = t.MakeDir("sub", 01750);
  t.MakeFile(".hidden-name", "abc", 04750);
  const int64_t before = time(nullptr);

  Listing listing = ListDirectory(t.root());
  ASSERT_TRUE(listing.ok) << listing.error.message;
  EXPECT_EQ(Names(listing), (std::vector<std::string>{".hidden-name", "big.bin", "sub"}));
  auto entries = ByName(listing);

  const FindData& f = entries["big.bin"];
  EXPECT_EQ(f.nFileSizeHigh, 1u);
  EXPECT_EQ(f.nFileSizeLow, 5u);
  EXPECT_EQ(f.Size(), (uint64_t(1) << 32) + 5);
  EXPECT_EQ(f.ftLastWriteTime, 124705073731234567ULL);  // 1996-03-05 13:49:33.1234567 UTC
  EXPECT_EQ(f.ftLastAccessTime, UnixToFileTime(1000000000, 500));
  EXPECT_EQ(f.mode, 0640u);
  EXPECT_EQ(f.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(f.IsDirectory());
  // Creation is the birth time where the file system keeps one (it was
  // born now, not in 1996), else the last-write time.
  EXPECT_TRUE(f.ftCreationTime == f.ftLastWriteTime ||
              FileTimeToUnixSeconds(f.ftCreationTime) >= before - 5)
      << f.ftCreationTime;

  const FindData& d = entries["sub"];
  EXPECT_TRUE(d.IsDirectory());
  EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(d.mode, 01750u);

  EXPECT_EQ(entries[".hidden-name"].mode, 04750u);
  EXPECT_EQ(entries[".hidden-name"].Size(), 3u);
}

TEST(FsListing, LeavesOutLinksFifosSocketsAndDevices) {
  TempTree t;
  t.MakeFile("file");
  t.MakeDir("dir");
  ASSERT_EQ(symlink("file", t.Path("link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("dir", t.Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", t.Path("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mknod(t.Path("socket").c_str(), S_IFSOCK | 0644, 0), 0);
  // A character device needs the privilege to make one; without it that
  // kind is simply not part of the fixture.
  bool haveDevice = mknod(t.Path("device").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  if (!haveDevice) std::fprintf(stderr, "note: cannot make a device node here; not listed in fixture\n");

  Listing listing = ListDirectory(t.root());
  ASSERT_TRUE(listing.ok) << listing.error.message;
  EXPECT_EQ(Names(listing), (std::vector<std::string>{"dir", "file"}));

  // The FIFO is neither opened by the listing nor by a read attempt: both
  // return at once instead of waiting for a writer.
  File fifo = OpenForRead(t.Path("fifo"));
  EXPECT_FALSE(fifo.IsOpen());
  File fifoAppend = OpenForAppend(t.Path("fifo"));
  EXPECT_FALSE(fifoAppend.IsOpen());
  EXPECT_FALSE(OpenForRead(t.Path("link-to-file")).IsOpen());
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ELOOP));
}

TEST(FsListing, EmptyDirectoryIsOkAndEmpty) {
  TempTree t;
  std::string empty = t.MakeDir("empty");
  Listing listing = ListDirectory(empty);
  EXPECT_TRUE(listing.ok);
  EXPECT_EQ(listing.error, platform::Error());
  EXPECT_TRUE(listing.entries.empty());
  // The same through a trailing slash.
  EXPECT_TRUE(ListDirectory(empty + "/").ok);
}

TEST(FsListing, FailuresAreToldApartFromEmpty) {
  TempTree t;
  t.MakeFile("plain");
  std::string real = t.MakeDir("real");
  t.MakeFile("real/inside");
  ASSERT_EQ(symlink("real", t.Path("alias").c_str()), 0);
  std::string gone = t.MakeDir("gone");
  ASSERT_EQ(rmdir(gone.c_str()), 0);

  struct Case {
    std::string path;
    std::vector<int> errors;  // any of these
  } cases[] = {
      {gone, {ENOENT}},
      {t.Path("never/was"), {ENOENT}},
      {t.Path("plain"), {ENOTDIR}},
      {t.Path("plain/"), {ENOTDIR}},
      {"", {ENOENT}},
      // A link in place of the directory is refused, also written with a
      // trailing slash (which would otherwise resolve it).
      {t.Path("alias"), {ELOOP, ENOTDIR}},
      {t.Path("alias/"), {ELOOP, ENOTDIR}},
      {t.Path("alias//"), {ELOOP, ENOTDIR}},
  };
  for (const Case& c : cases) {
    Listing listing = ListDirectory(c.path);
    EXPECT_FALSE(listing.ok) << c.path;
    EXPECT_TRUE(listing.entries.empty()) << c.path;
    EXPECT_NE(std::find_if(c.errors.begin(), c.errors.end(),
                           [&](int e) { return testsupport::SystemError(e) == listing.error; }),
              c.errors.end())
        << c.path << ": " << listing.error.message;
  }
  EXPECT_FALSE(DirectoryExists(t.Path("alias")));
  EXPECT_FALSE(DirectoryExists(t.Path("alias/")));
  EXPECT_TRUE(DirectoryExists(real));
  EXPECT_TRUE(DirectoryExists(real + "/"));
  EXPECT_FALSE(DirectoryExists(t.Path("plain")));
  EXPECT_FALSE(DirectoryExists(gone));
  EXPECT_FALSE(DirectoryExists(""));
}

TEST(FsListing, UnreadableDirectoriesFailForAnUnprivilegedUser) {
  TempTree t;
  ASSERT_EQ(chmod(t.root().c_str(), 0755), 0);
  std::string open = t.MakeDir("open");
  t.MakeFile("open/a");
  std::string locked = t.MakeDir("locked");
  t.MakeFile("locked/a");
  // Readable but not searchable: the names can be read, the entries cannot
  // be examined. Handing back the names without their data would be a
  // partial listing, so the listing fails.
  std::string noSearch = t.MakeDir("nosearch");
  t.MakeFile("nosearch/a");
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
  ASSERT_EQ(chmod(noSearch.c_str(), 0744), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(locked.c_str(), 0000), 0);
    ASSERT_EQ(chmod(noSearch.c_str(), 0444), 0);
  }

  std::optional<int> rc = RunUnprivileged([&]() -> int {
    Listing ok = ListDirectory(open);
    if (!ok.ok || ok.entries.size() != 1) {
      std::fprintf(stderr, "readable directory did not list: %s\n", ok.error.message.c_str());
      return 1;
    }
    Listing l1 = ListDirectory(locked);
    if (l1.ok || l1.error != testsupport::SystemError(EACCES) || !l1.entries.empty()) {
      std::fprintf(stderr, "locked: ok=%d error=%s\n", l1.ok, l1.error.message.c_str());
      return 2;
    }
    Listing l2 = ListDirectory(noSearch);
    if (l2.ok || l2.error != testsupport::SystemError(EACCES) || !l2.entries.empty()) {
      std::fprintf(stderr, "nosearch: ok=%d error=%s entries=%zu\n", l2.ok, l2.error.message.c_str(),
                   l2.entries.size());
      return 3;
    }
    return 0;
  });
  if (!rc) GTEST_SKIP() << "cannot run a child as user 65534 here";
  EXPECT_EQ(*rc, 0) << "1: readable dir failed, 2: locked dir listed, 3: unsearchable dir listed";
}

// =========================================================== attributes

TEST(FsAttributes, ReadOnlyIsTheWritePermission) {
  TempTree t;
  std::string f = t.MakeFile("f", "x", 0664);
  struct Case {
    mode_t before;
    uint32_t set;
    uint32_t expectAttrs;
    mode_t expectMode;
  } cases[] = {
      {0664, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, 0444},     // every write bit goes
      {0666, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, 0444},
      {0444, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, 0644},         // only the owner's comes back
      {0400, 0, FILE_ATTRIBUTE_NORMAL, 0600},
      {0664, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, 0664},         // group's stays
      {04755, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, 04555},   // other bits untouched
      {0464, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, 0664},
      {0044, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY, 0044},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(f.c_str(), c.before), 0);
    EXPECT_EQ(GetFileAttributes(f), (c.before & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(SetFileAttributes(f, c.set)) << std::oct << c.before;
    EXPECT_EQ(ModeOf(f), c.expectMode) << std::oct << c.before << " set " << c.set;
    EXPECT_EQ(GetFileAttributes(f), c.expectAttrs) << std::oct << c.before;
  }
  std::string d = t.MakeDir("d", 0775);
  EXPECT_TRUE(SetFileAttributes(d, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(ModeOf(d), 0555u);
  EXPECT_EQ(GetFileAttributes(d), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(SetFileAttributes(d, FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(ModeOf(d), 0755u);
  EXPECT_EQ(GetFileAttributes(d), FILE_ATTRIBUTE_DIRECTORY);
}

TEST(FsAttributes, HiddenSystemArchiveRoundTripThroughTheXattr) {
  TempTree t;
  if (!t.xattrs()) GTEST_SKIP() << "no user extended attributes in any temp location; H/S/A not testable";
  const uint32_t R = FILE_ATTRIBUTE_READONLY, H = FILE_ATTRIBUTE_HIDDEN, S = FILE_ATTRIBUTE_SYSTEM,
                 A = FILE_ATTRIBUTE_ARCHIVE, D = FILE_ATTRIBUTE_DIRECTORY, N = FILE_ATTRIBUTE_NORMAL;
  std::string f = t.MakeFile("f", "x", 0644);
  struct Case {
    uint32_t set;
    uint32_t expect;
    const char* raw;  // the xattr's text, nullptr when it must be absent
  } cases[] = {
      {H, H, "0x2"},
      {S, S, "0x4"},
      {A, A, "0x20"},
      {H | A, H | A, "0x22"},
      {H | S | A, H | S | A, "0x26"},
      {R | H, R | H, "0x2"},       // ReadOnly lives in the mode, not the xattr
      {R | S | A, R | S | A, "0x24"},
      {N | H, H, "0x2"},           // NORMAL beside other bits means nothing
      {D | A, A, "0x20"},          // a file cannot be made a directory
      {N, N, nullptr},
      {A, A, "0x20"},
      {0, N, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetFileAttributes(f, c.set)) << c.set << ": " << std::strerror(errno);
    EXPECT_EQ(GetFileAttributes(f), c.expect) << "set " << c.set;
    FindData entry;
    ASSERT_TRUE(GetEntry(f, entry));
    EXPECT_EQ(entry.dwFileAttributes, c.expect);
    EXPECT_EQ(entry.cFileName, "f");
    std::optional<std::string> raw = RawDosAttrib(f);
    if (c.raw == nullptr) {
      EXPECT_FALSE(raw.has_value()) << "set " << c.set;
    } else {
      ASSERT_TRUE(raw.has_value()) << "set " << c.set;
      EXPECT_STREQ(raw->c_str(), c.raw);
    }
  }
  std::string d = t.MakeDir("d");
  ASSERT_TRUE(SetFileAttributes(d, H | S));
  EXPECT_EQ(GetFileAttributes(d), D | H | S);
  ASSERT_TRUE(SetFileAttributes(f, A));
  auto listed = ByName(ListDirectory(t.root()));
  EXPECT_EQ(listed["d"].dwFileAttributes, D | H | S);
  EXPECT_EQ(listed["f"].dwFileAttributes, A);
}

TEST(FsAttributes, ForeignAttributeValuesReadSafely) {
  TempTree t;
  if (!t.xattrs()) GTEST_SKIP() << "no user extended attributes in any temp location; H/S/A not testable";
  const uint32_t H = FILE_ATTRIBUTE_HIDDEN, S = FILE_ATTRIBUTE_SYSTEM, A = FILE_ATTRIBUTE_ARCHIVE,
                 N = FILE_ATTRIBUTE_NORMAL;
  std::string f = t.MakeFile("f", "x", 0644);
  struct Case {
    std::string raw;
    uint32_t expect;
  } cases[] = {
      {std::string("0x22\0", 5), H | A},               // Samba's text form, with its NUL
      {"0x22", H | A},
      {"0X4", S},
      {"0x21", A},                                     // ReadOnly comes from the mode only
      {"0x10", N},                                     // so does Directory
      {std::string("0x26\0\x03\x00\x11\x00\x00\x00", 11), H | S | A},  // text then binary
      {std::string("\x03\x00\x00\x00\x22\x00", 6), N},  // binary only: unreadable, clear
      {"", N},
      {"0x", N},
      {"22", N},
      {"0xZZ", N},
      {"0x22 junk", N},
      {"0x1ffffffff", N},
  };
  // The same bits whether read by path or through an open handle.
  auto throughHandle = [&f]() {
    FindData e;
    File in = OpenForRead(f, &e);
    EXPECT_TRUE(in.IsOpen());
    LoadDosAttributes(in, e);
    return e.dwFileAttributes;
  };
  for (const Case& c : cases) {
    ASSERT_EQ(lsetxattr(f.c_str(), "user.DOSATTRIB", c.raw.data(), c.raw.size(), 0), 0);
    EXPECT_EQ(GetFileAttributes(f), c.expect) << "raw \"" << c.raw << "\"";
    EXPECT_EQ(throughHandle(), c.expect) << "raw \"" << c.raw << "\" through a handle";
  }
  // A long value (larger than a first read buffer) still yields its text.
  std::string longValue = std::string("0x2\0", 4) + std::string(4000, 'z');
  ASSERT_EQ(lsetxattr(f.c_str(), "user.DOSATTRIB", longValue.data(), longValue.size(), 0), 0);
  EXPECT_EQ(GetFileAttributes(f), H);
  EXPECT_EQ(throughHandle(), H);
  EXPECT_EQ(ByName(ListDirectory(t.root()))["f"].dwFileAttributes, H);
}

TEST(FsAttributes, LinksAndOddEntriesAreRefused) {
  TempTree t;
  std::string f = t.MakeFile("f", "x", 0644);
  std::string link = t.Path("link");
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(GetFileAttributes(link), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributes(t.Path("fifo")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributes(t.Path("missing")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributes(""), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(SetFileAttributes(link, FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(SetFileAttributes(t.Path("fifo"), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(SetFileAttributes(t.Path("missing"), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(ModeOf(f), 0644u);  // the link's target was left alone
  EXPECT_FALSE(RawDosAttrib(f).has_value());
  FindData entry;
  EXPECT_FALSE(GetEntry(link, entry));
  EXPECT_FALSE(GetEntry(t.Path("fifo"), entry));
  EXPECT_FALSE(GetEntry(t.Path("missing"), entry));
  ASSERT_TRUE(GetEntry(t.root() + "/", entry));
  EXPECT_TRUE(entry.IsDirectory());
}

TEST(FsAttributes, OwnerCanChangeEveryBitUnprivileged) {
  // Writing a user attribute needs write permission even for the file's
  // owner, so a read-only file must still take new H/S/A bits, and a file
  // without any permission must still become read-only. Root would pass
  // all of this without the care, so it runs as user 65534.
  TempTree t;
  ASSERT_EQ(chmod(t.root().c_str(), 0755), 0);
  std::string shared = t.MakeDir("shared", 0777);
  std::string f = shared + "/mine";
  const bool x = t.xattrs();
  const uint32_t R = FILE_ATTRIBUTE_READONLY, H = x ? FILE_ATTRIBUTE_HIDDEN : 0,
                 S = x ? FILE_ATTRIBUTE_SYSTEM : 0, A = x ? FILE_ATTRIBUTE_ARCHIVE : 0;
  auto expected = [](uint32_t bits) { return bits == 0 ? FILE_ATTRIBUTE_NORMAL : bits; };
  struct Step {
    int chmodFirst;  // -1: leave the mode
    uint32_t set;
    uint32_t expect;  // before NORMAL is filled in
    mode_t mode;
  } steps[] = {
      {-1, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, R | H, 0444},
      {-1, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, R | S | A, 0444},
      {-1, FILE_ATTRIBUTE_READONLY, R, 0444},
      {-1, FILE_ATTRIBUTE_ARCHIVE, A, 0644},
      {-1, FILE_ATTRIBUTE_NORMAL, 0, 0644},
      {0044, FILE_ATTRIBUTE_READONLY, R, 0044},
      {0044, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, R | H, 0044},
      {0000, FILE_ATTRIBUTE_NORMAL, 0, 0200},
  };
  std::optional<int> rc = RunUnprivileged([&]() -> int {
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return 100;
    close(fd);
    int n = 0;
    for (const Step& s : steps) {
      ++n;
      if (s.chmodFirst >= 0 && chmod(f.c_str(), static_cast<mode_t>(s.chmodFirst)) != 0) return 100;
      if (!SetFileAttributes(f, s.set)) {
        std::fprintf(stderr, "step %d: set 0x%x: %s\n", n, s.set, std::strerror(errno));
        return n;
      }
      struct stat st {};
      lstat(f.c_str(), &st);
      uint32_t got = GetFileAttributes(f);
      // Without read permission the attribute cannot be read back; the
      // mode still can.
      bool readable = (st.st_mode & S_IRUSR) != 0;
      if ((st.st_mode & 07777) != s.mode || (readable && got != expected(s.expect)) ||
          (!readable && (got & FILE_ATTRIBUTE_READONLY) != (s.expect & FILE_ATTRIBUTE_READONLY))) {
        std::fprintf(stderr, "step %d: attributes 0x%x mode %o\n", n, got, st.st_mode & 07777);
        return n;
      }
    }
    return 0;
  });
  if (!rc) GTEST_SKIP() << "cannot run a child as user 65534 here";
  EXPECT_EQ(*rc, 0) << "the step that failed (counting from 1)";
}

// ================================================ names and directories

TEST(FsPaths, FullPathNameIsLexical) {
  TempTree t;
  t.MakeDir("deep");
  t.MakeDir("deep/er");
  ASSERT_EQ(symlink("deep/er", t.Path("jump").c_str()), 0);
  ScopedCwd cwd(t.root());
  const std::string here = std::filesystem::current_path().string();
  const std::string up = here.substr(0, here.rfind('/')).empty() ? "/" : here.substr(0, here.rfind('/'));
  struct Case {
    std::string name;
    std::string expect;
  } cases[] = {
      {"a", here + "/a"},
      {"a/b", here + "/a/b"},
      {"a/b/", here + "/a/b/"},
      {".", here},
      {"./", here + "/"},
      {"./a/./b/.", here + "/a/b"},
      {"a/../b", here + "/b"},
      {"a//b///c", here + "/a/b/c"},
      {"..", up},
      {"../", up == "/" ? "/" : up + "/"},
      {"jump/..", here},  // lexical: the link is not resolved
      {"/", "/"},
      {"//", "/"},
      {"///x//y/", "/x/y/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../..", "/"},
      {"/a/./b/.", "/a/b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFullPathName(c.name), c.expect) << "\"" << c.name << "\"";

  // No length limit.
  std::string longName;
  for (int i = 0; i < 1500; ++i) longName += "/abc";
  EXPECT_EQ(GetFullPathName(longName + "/./x/.."), longName);
}

TEST(FsPaths, SetCurrentDirectoryNeedsADirectory) {
  TempTree t;
  std::string d = t.MakeDir("d");
  t.MakeFile("f");
  ASSERT_EQ(symlink("d", t.Path("via-link").c_str()), 0);
  ScopedCwd restore(t.root());
  EXPECT_FALSE(SetCurrentDirectory(t.Path("f")));
  EXPECT_FALSE(SetCurrentDirectory(t.Path("missing")));
  EXPECT_FALSE(SetCurrentDirectory(""));
  ASSERT_TRUE(SetCurrentDirectory(d));
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(d));
  // A configured directory may be given through a link.
  ASSERT_TRUE(SetCurrentDirectory(t.Path("via-link")));
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(d));
}

TEST(FsOps, DeleteFileTakesOnlyRegularFiles) {
  TempTree t;
  std::string f = t.MakeFile("f", "x", 0444);  // the file's own ReadOnly bit does not stop it
  std::string d = t.MakeDir("d");
  std::string target = t.MakeFile("target");
  std::string link = t.Path("link");
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  EXPECT_TRUE(DeleteFile(f));
  EXPECT_FALSE(Exists(f));
  EXPECT_FALSE(DeleteFile(f));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOENT));
  EXPECT_FALSE(DeleteFile(d));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(EISDIR));
  EXPECT_TRUE(Exists(d));
  EXPECT_FALSE(DeleteFile(link));
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(Exists(target));
}

// Open handles of this process on files (not directories) below `dir`,
// removed ones included.
size_t HandlesOnFilesBelow(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir + "/", 0) == 0 && !std::filesystem::is_directory(e.path(), ec)) ++n;
  }
  return n;
}

// Removing and replacing files frees the old ones off the calling thread;
// what callers see is the same either way: the name is gone or replaced at
// once, a failure is told as before, and no handle is left open once the
// releases are finished, also with more of them at once than the ring holds.
TEST(FsOps, RemovedAndReplacedFilesAreReleased) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "in the background" : "at once");
    AllowBackgroundReleases(background);
    if (background && !ReleasesInBackground()) {
      std::fprintf(stderr, "io_uring unavailable here: only the direct release is checked\n");
      continue;
    }
    TempTree t;
    constexpr int kFiles = 150;
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(i);
      std::string a = t.MakeFile("del" + n, "doomed " + n);
      std::string b = t.MakeFile("rep" + n, "old " + n);
      std::string c = t.MakeFile("state" + n, "[General]\nold=" + n + "\n");
      std::string temp;
      File f = CreateTempBeside(b, temp);
      ASSERT_TRUE(f.IsOpen());
      ASSERT_EQ(f.Write("new", 3), 3);
      ASSERT_TRUE(f.Close());
      ASSERT_TRUE(DeleteFile(a));
      EXPECT_FALSE(Exists(a));
      ASSERT_TRUE(ReplaceFile(temp, b));
      EXPECT_FALSE(Exists(temp));
      ASSERT_TRUE(WriteFileAtomically(c, "[General]\nnew=" + n + "\n", false));
      std::string data;
      ASSERT_TRUE(ReadWholeFile(b, data));
      EXPECT_EQ(data, "new");
      ASSERT_TRUE(ReadWholeFile(c, data));
      EXPECT_EQ(data, "[General]\nnew=" + n + "\n");
    }
    // Failures keep their errno and leave nothing held.
    EXPECT_FALSE(DeleteFile(t.Path("del0")));
    EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOENT));
    EXPECT_FALSE(DeleteFile(t.MakeDir("dir")));
    EXPECT_EQ(platform::LastError(), testsupport::SystemError(EISDIR));
    EXPECT_FALSE(ReplaceFile(t.Path("missing"), t.Path("rep0")));
    EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOENT));
    FinishReleases();
    EXPECT_EQ(HandlesOnFilesBelow(std::filesystem::canonical(t.Path("")).string()), 0u);

    // A forked child with releases of its parent still queued leaves the
    // parent's ring alone and frees its own files; the parent's queued
    // handles are let go as before.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(DeleteFile(t.MakeFile("parent" + std::to_string(i))));
    const pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
      bool ok = true;
      for (int i = 0; i < 40; ++i) ok = ok && DeleteFile(t.MakeFile("child" + std::to_string(i)));
      FinishReleases();
      _exit(ok && HandlesOnFilesBelow(std::filesystem::canonical(t.Path("")).string()) == 0 ? 0 : 1);
    }
    int forkedStatus = 0;
    ASSERT_EQ(waitpid(forked, &forkedStatus, 0), forked);
    EXPECT_TRUE(WIFEXITED(forkedStatus) && WEXITSTATUS(forkedStatus) == 0) << forkedStatus;
    FinishReleases();
    EXPECT_EQ(HandlesOnFilesBelow(std::filesystem::canonical(t.Path("")).string()), 0u);
    EXPECT_EQ(ReleasesInBackground(), background) << "the child took the parent's ring";

    // With no descriptor to spare the file still goes, freed by the unlink.
    const std::string last = t.MakeFile("last", "x");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit few{64, 64};
      if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
      while (dup(0) >= 0) {
      }
      if (errno != EMFILE) _exit(3);
      _exit(DeleteFile(last) && !Exists(last) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(Exists(last));
  }
  AllowBackgroundReleases(true);
}

TEST(FsOps, MoveFileNeverReplaces) {
  TempTree t;
  std::string a = t.MakeFile("a", "A");
  std::string b = t.MakeFile("b", "B");
  EXPECT_FALSE(MoveFile(a, b));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(EEXIST));
  EXPECT_EQ(Slurp(a), "A");
  EXPECT_EQ(Slurp(b), "B");
  std::string d = t.MakeDir("d");
  EXPECT_FALSE(MoveFile(a, d));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(EEXIST));
  EXPECT_TRUE(MoveFile(a, t.Path("c")));
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(Slurp(t.Path("c")), "A");
  // Directories move too, with their content.
  t.MakeFile("d/inner", "I");
  EXPECT_TRUE(MoveFile(d, t.Path("e")));
  EXPECT_EQ(Slurp(t.Path("e/inner")), "I");
  EXPECT_FALSE(MoveFile(t.Path("missing"), t.Path("x")));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOENT));
}

TEST(FsOps, DirectoriesAreMadeAndRemovedOneLevel) {
  TempTree t;
  std::string d = t.Path("d");
  EXPECT_TRUE(CreateDirectory(d));
  EXPECT_TRUE(DirectoryExists(d));
  EXPECT_FALSE(CreateDirectory(d));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(EEXIST));
  EXPECT_FALSE(CreateDirectory(t.Path("x/y")));  // one level only
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOENT));
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(ModeOf(d), 0777u & ~mask);
  t.MakeFile("d/f");
  EXPECT_FALSE(RemoveDirectory(d));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOTEMPTY));
  ASSERT_EQ(unlink(t.Path("d/f").c_str()), 0);
  EXPECT_TRUE(RemoveDirectory(d));
  EXPECT_FALSE(Exists(d));
}

// ================================================================ files

TEST(FsFiles, ReadAndAppend) {
  TempTree t;
  std::string log = t.Path("log.txt");
  {
    File f = OpenForAppend(log);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Write("one\n", 4), 4);
  }
  {
    File f = OpenForAppend(log);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Write("two\n", 4), 4);
    EXPECT_TRUE(FlushFile(f));
    EXPECT_TRUE(f.Close());
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(FlushFile(f));
    EXPECT_EQ(f.Write("x", 1), -1);
  }
  EXPECT_EQ(Slurp(log), "one\ntwo\n");

  File r = OpenForRead(log);
  ASSERT_TRUE(r.IsOpen());
  char buf[5];
  EXPECT_EQ(r.Read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "one\nt");
  EXPECT_EQ(r.Read(buf, 5), 3);  // short only at the end
  EXPECT_EQ(r.Read(buf, 5), 0);
  File moved = std::move(r);
  EXPECT_FALSE(r.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_EQ(moved.path(), log);

  EXPECT_FALSE(OpenForRead(t.Path("missing")).IsOpen());
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOENT));
  t.MakeDir("dir");
  EXPECT_FALSE(OpenForRead(t.Path("dir")).IsOpen());
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(EISDIR));
  EXPECT_FALSE(OpenForAppend(t.Path("dir")).IsOpen());
}

TEST(FsFiles, TempNamesAreToldFromLookAlikes) {
  const struct {
    const char* name;
    bool temp;
  } cases[] = {
      {".a.mvtmp-0123456789ab", true},
      {"dir/sub/.report.txt.mvtmp-ffffffffffff", true},
      {"/some/dir/.report.txt.mvtmp-ffffffffffff", true},
      {"..mvtmp-000000000000", true},
      {"a.mvtmp-0123456789ab", false},            // no leading dot
      {".a.mvtmp-0123456789aB", false},           // not our hex digits
      {".a.mvtmp-0123456789AB", false},
      {".a.mvtmp-01234567xyzw", false},
      {".a.mvtmp-0123456789a", false},            // one digit short
      {".a.mvtmp-0123456789abc", false},          // one digit long
      {".a.mvtmp0123456789ab", false},
      {".mvtmp-0123456789ab", false},             // no name before the marker
      {"x/.mvtmp-0123456789ab", false},
      {".a.mvtmp-0123456789ab/inside", false},
      {".a.mvtmq-0123456789ab", false},
      {"f002218.bin", false},
      {"report.txt", false},
      {".hidden", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTempName(c.name), c.temp) << c.name;
}

TEST(FsFiles, TempBesideThenReplace) {
  TempTree t;
  std::string target = t.MakeFile("report.txt", "old", 0644);
  std::string temp;
  File f = CreateTempBeside(target, temp);
  ASSERT_TRUE(f.IsOpen()) << std::strerror(errno);
  EXPECT_EQ(temp.substr(0, temp.rfind('/')), t.root());
  std::string tempName = temp.substr(temp.rfind('/') + 1);
  EXPECT_EQ(tempName.rfind(".report.txt.mvtmp-", 0), 0u) << tempName;
  EXPECT_TRUE(IsTempName(tempName));
  EXPECT_TRUE(IsTempName(temp));
  EXPECT_EQ(ModeOf(temp), 0600u);
  EXPECT_EQ(Slurp(target), "old");

  std::string other;
  File second = CreateTempBeside(target, other);
  ASSERT_TRUE(second.IsOpen());
  EXPECT_NE(other, temp);
  second.Close();
  ASSERT_EQ(unlink(other.c_str()), 0);

  EXPECT_EQ(f.Write("new content", 11), 11);
  FindData source;
  source.ftLastAccessTime = UnixToFileTime(1000000000, 0);
  source.ftLastWriteTime = UnixToFileTime(826033773, 123456700);
  ASSERT_TRUE(SetTimesAndMode(f, source, 0640));
  ASSERT_TRUE(f.Close());
  ASSERT_TRUE(ReplaceFile(temp, target));
  EXPECT_FALSE(Exists(temp));
  FindData after;  // before reading the content, which may move the access time
  ASSERT_TRUE(GetEntry(target, after));
  EXPECT_EQ(after.ftLastWriteTime, source.ftLastWriteTime);
  EXPECT_EQ(after.ftLastAccessTime, source.ftLastAccessTime);
  EXPECT_EQ(after.cFileName, "report.txt");
  EXPECT_EQ(after.mode, 0640u);
  EXPECT_EQ(Slurp(target), "new content");

  // A name at the length limit still gets a temporary name that fits.
  std::string longTarget = t.Path(std::string(255, 'n'));
  File longTemp = CreateTempBeside(longTarget, temp);
  ASSERT_TRUE(longTemp.IsOpen()) << std::strerror(errno);
  EXPECT_TRUE(IsTempName(temp));
  EXPECT_LE(temp.size() - temp.rfind('/') - 1, 255u);

  EXPECT_FALSE(CreateTempBeside(t.Path("no/such/dir/x"), temp).IsOpen());
}

// A copy's rename over a target seen when the copy began: any change to the
// target since then, even one that keeps its size and modification time,
// stops it, and the copy stays for the caller to remove. Below a trusted
// root and by plain paths.
TEST(FsFiles, ReplaceIfUnchangedGivesWayToAnyChangeOfTheTarget) {
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> change;  // null: none
    bool replaced;
    const char* after;  // the target's content afterwards, null: gone
  };
  // Keeps the modification time to the nanosecond.
  auto keepingTime = [](const std::string& path, const std::function<void()>& change) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    change();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"unchanged", nullptr, true, "new"},
      {"read only", [](const std::string& p) { (void)Slurp(p); }, true, "new"},
      {"rewritten in place, same size and time",
       [&](const std::string& p) {
         keepingTime(p, [&] {
           const int fd = open(p.c_str(), O_WRONLY);
           ASSERT_EQ(write(fd, "OLD", 3), 3);
           close(fd);
         });
       },
       false, "OLD"},
      {"mode changed", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0444), 0); }, false, "old"},
      {"another file, same size and time",
       [&](const std::string& p) {
         const std::string side = p + ".side";
         const int fd = open(side.c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_EQ(write(fd, "old", 3), 3);
         close(fd);
         struct stat st {};
         ASSERT_EQ(stat(p.c_str(), &st), 0);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, side.c_str(), times, 0), 0);
         ASSERT_EQ(rename(side.c_str(), p.c_str()), 0);
       },
       false, "old"},
      {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, false, nullptr},
  };
  for (const bool trusted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (trusted ? ", below a root" : ", plain paths"));
      TempTree t;
      t.MakeDir("top");
      if (trusted) SetTrustedRoots(t.Path("top"), t.Path("other"));
      const std::string target = t.MakeFile("top/f.txt", "old");
      FindData seen;
      FileIdentity identity;
      ASSERT_TRUE(GetEntry(target, seen, &identity));
      ASSERT_TRUE(identity.known);
      std::string temp;
      File f = CreateTempBeside(target, temp);
      ASSERT_TRUE(f.IsOpen());
      ASSERT_EQ(f.Write("new", 3), 3);
      ASSERT_TRUE(f.Close());
      if (c.change) c.change(target);
      const ReplaceResult result = ReplaceFileIfUnchanged(temp, target, identity);
      if (c.replaced) {
        EXPECT_EQ(result, ReplaceResult::Done);
        EXPECT_FALSE(Exists(temp));
      } else {
        EXPECT_EQ(result, ReplaceResult::Changed);
        EXPECT_TRUE(Exists(temp)) << "the caller removes the copy";
      }
      if (c.after == nullptr) {
        EXPECT_FALSE(Exists(target));
      } else {
        EXPECT_EQ(Slurp(target), c.after);
      }
      ClearTrustedRoots();
    }
  }
  // Without an identity nothing is replaced.
  TempTree t;
  const std::string target = t.MakeFile("g.txt", "old");
  std::string temp;
  File f = CreateTempBeside(target, temp);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(ReplaceFileIfUnchanged(temp, target, FileIdentity{}), ReplaceResult::Failed);
  EXPECT_EQ(Slurp(target), "old");
}

// A copy onto a name where nothing stands: the file has no name until it is
// whole, then takes the target's without replacing what may have appeared.
TEST(FsFiles, NewFileIsNamelessUntilPublished) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "below a trusted root" : "plain paths");
    TempTree t;
    if (trusted) SetTrustedRoots(t.root(), "");
    const std::string target = t.Path("fresh.txt");
    std::string temp;
    File f = CreateNewFileFor(target, temp);
    ASSERT_TRUE(f.IsOpen()) << std::strerror(errno);
    EXPECT_TRUE(IsTempName(f.path())) << f.path();
    EXPECT_EQ(f.Write("whole copy", 10), 10);
    // Nothing in the directory yet: a crash now leaves nothing behind.
    EXPECT_NE(f.unnamed(), !temp.empty());
    const auto names = std::distance(std::filesystem::directory_iterator(t.root()), std::filesystem::directory_iterator());
    EXPECT_EQ(names, temp.empty() ? 0 : 1);
    FindData source;
    source.ftLastAccessTime = UnixToFileTime(1000000000, 0);
    source.ftLastWriteTime = UnixToFileTime(826033773, 0);
    ASSERT_TRUE(SetDosAttributesOfNewFile(f, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(SetTimesAndMode(f, source, 0640));
    ASSERT_TRUE(PublishNewFile(f, temp, target)) << std::strerror(errno);
    ASSERT_TRUE(f.Close());
    EXPECT_EQ(Slurp(target), "whole copy");
    FindData after;
    ASSERT_TRUE(GetEntry(target, after));
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_EQ(after.ftLastWriteTime, source.ftLastWriteTime);
    EXPECT_EQ(after.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);

    // Something appeared under the name meanwhile: it stays, the copy fails.
    File g = CreateNewFileFor(target, temp);
    ASSERT_TRUE(g.IsOpen());
    EXPECT_EQ(g.Write("late", 4), 4);
    EXPECT_FALSE(PublishNewFile(g, temp, target));
    EXPECT_EQ(platform::LastError(), testsupport::SystemError(EEXIST));
    g.Close();
    if (!temp.empty()) unlink(temp.c_str());
    EXPECT_EQ(Slurp(target), "whole copy");

    // A file dropped before it is published leaves nothing.
    {
      File h = CreateNewFileFor(t.Path("dropped"), temp);
      ASSERT_TRUE(h.IsOpen());
    }
    EXPECT_FALSE(Exists(t.Path("dropped")));
    ClearTrustedRoots();
  }
}

// A new file made with its final bits still ends with exactly the bits
// asked for, whatever the umask took away, and a read-only one still takes
// its attributes first.
TEST(FsFiles, NewFileEndsWithTheModeAskedForUnderAnyUmask) {
  struct Case {
    mode_t umask;
    uint32_t mode;
  } cases[] = {{022, 0644}, {022, 0640}, {077, 0644}, {027, 0755}, {0, 0666}, {022, 0444}, {022, 0400}, {022, 04755}};
  const mode_t saved = umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << ", mode " << c.mode);
    TempTree t;
    umask(c.umask);
    const std::string target = t.Path("f");
    std::string temp;
    File f = CreateNewFileFor(target, temp, c.mode);
    ASSERT_TRUE(f.IsOpen()) << std::strerror(errno);
    EXPECT_EQ(f.Write("x", 1), 1);
    FindData source;
    source.ftLastWriteTime = UnixToFileTime(826033773, 0);
    source.ftLastAccessTime = source.ftLastWriteTime;
    ASSERT_TRUE(SetDosAttributesOfNewFile(f, FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(SetTimesAndMode(f, source, c.mode));
    ASSERT_TRUE(PublishNewFile(f, temp, target)) << std::strerror(errno);
    ASSERT_TRUE(f.Close());
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    FindData after;
    ASSERT_TRUE(GetEntry(target, after));
    EXPECT_NE(after.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
  }
  umask(saved);
}

namespace {
// The temporary-named entries of a directory.
std::vector<std::string> TempEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (IsTempName(e.path().filename().string())) out.push_back(e.path().string());
  return out;
}
}  // namespace

// What a killed copy left staged for a top is found by the name the staging
// gave it, also where a long name was cut to fit; a neighbour's goes not.
TEST(FsStaging, StaleStagedDirectoriesOfATopGoAndNothingElse) {
  for (const size_t length : {size_t(5), size_t(250)}) {
    SCOPED_TRACE(length);
    TempTree t;
    const std::string top = t.Path(std::string(length, 'n'));
    const std::string neighbour = t.Path(std::string(length - 1, 'n') + "x");
    for (const std::string* dir : {&top, &neighbour}) {
      SetTrustedRoots(t.Path("left"), *dir);
      ASSERT_TRUE(CreateStagedDirectory(*dir)) << std::strerror(errno);
      ASSERT_TRUE(CreateDirectory(*dir + "/sub"));
      ClearTrustedRoots();  // as a kill leaves it: under its hidden name
    }
    const std::vector<std::string> staged = TempEntries(t.root());
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_TRUE(RemoveStaleStagedDirectories(top).empty());
    const std::vector<std::string> remaining = TempEntries(t.root());
    ASSERT_EQ(remaining.size(), length == 5 ? 1u : 0u) << "a cut name is shared by both tops";
    if (length == 5) {
      EXPECT_EQ(remaining[0], t.Path(".nnnnx.mvtmp-") + remaining[0].substr(remaining[0].size() - 12));
    }
  }
}

// A staged directory is reached under its name by every operation, yet
// appears under it only when published, with everything made inside; a
// file made in it has its name at once, and a copy that fails removes it.
// Staging works for a directory below a root and for a root itself.
TEST(FsStaging, ADirectoryAppearsWholeUnderItsNameWhenPublished) {
  const std::string cwd = std::filesystem::current_path().string();
  for (const bool isRoot : {false, true}) {
    SCOPED_TRACE(isRoot ? "the right root itself" : "below a root");
    TempTree t;
    const std::string left = t.Path("left");
    ASSERT_EQ(mkdir(left.c_str(), 0755), 0);
    const std::string right = isRoot ? t.Path("right") : left;
    SetTrustedRoots(left, isRoot ? right : "");
    const std::string dir = isRoot ? right : left + "/fresh";
    const std::string parent = isRoot ? t.root() : left;

    ASSERT_TRUE(CreateStagedDirectory(dir)) << std::strerror(errno);
    EXPECT_TRUE(StagedDirectoryInUse());
    EXPECT_FALSE(CreateStagedDirectory(t.Path("other"))) << "one at a time";
    struct stat st {};
    EXPECT_NE(lstat(dir.c_str(), &st), 0) << "nobody meets it yet";
    ASSERT_EQ(TempEntries(parent).size(), 1u);
    EXPECT_TRUE(DirectoryExists(dir));
    ASSERT_TRUE(CreateDirectory(dir + "/sub"));
    EXPECT_TRUE(PathExists(dir + "/sub"));
    EXPECT_TRUE(SetCurrentDirectory(dir + "/sub"));
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    const std::string target = dir + "/sub/f.txt";
    std::string temp;
    File f = CreateNewFileFor(target, temp, 0640);
    ASSERT_TRUE(f.IsOpen()) << std::strerror(errno);
    EXPECT_TRUE(f.inStagedDirectory());
    EXPECT_TRUE(IsTempName(f.path())) << "fault rules see a copy's temporary name";
    EXPECT_EQ(temp, target);
    EXPECT_EQ(f.Write("whole copy", 10), 10);
    FindData source;
    source.ftLastWriteTime = UnixToFileTime(826033773, 0);
    source.ftLastAccessTime = source.ftLastWriteTime;
    ASSERT_TRUE(SetDosAttributesOfNewFile(f, FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(SetTimesAndMode(f, source, 0640));
    ASSERT_TRUE(PublishNewFile(f, temp, target));
    ASSERT_TRUE(f.Close());
    // A copy that fails is removed by the name CreateNewFileFor gave.
    File dropped = CreateNewFileFor(dir + "/sub/dropped", temp);
    ASSERT_TRUE(dropped.IsOpen());
    dropped.Close();
    EXPECT_TRUE(DeleteFile(temp));
    Listing listing = ListDirectory(dir + "/sub");
    ASSERT_TRUE(listing.ok);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].cFileName, "f.txt");
    ASSERT_TRUE(WriteFileAtomically(dir + "/state.ini", "[General]\n", false));

    std::string hidden;
    ASSERT_TRUE(PublishStagedDirectory(&hidden)) << std::strerror(errno);
    EXPECT_FALSE(StagedDirectoryInUse());
    EXPECT_TRUE(TempEntries(parent).empty());
    EXPECT_EQ(Slurp(target), "whole copy");
    EXPECT_EQ(Slurp(dir + "/state.ini"), "[General]\n");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Handles opened meanwhile still lead to the right places.
    EXPECT_TRUE(ListDirectory(dir + "/sub").ok);
    EXPECT_TRUE(CreateDirectory(dir + "/later"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/later"));
    ClearTrustedRoots();
  }
}

// Publishing never replaces what took the name meanwhile, and never gives
// the name to something put in the hidden directory's place; afterwards
// the name leads to what is really there.
TEST(FsStaging, PublishingGivesWayToWhatTookTheNameOrTheHiddenPlace) {
  enum class Race { NameTaken, HiddenSwappedForALink };
  for (const bool isRoot : {false, true}) {
    for (const Race race : {Race::NameTaken, Race::HiddenSwappedForALink}) {
      SCOPED_TRACE(std::string(isRoot ? "root" : "below a root") +
                   (race == Race::NameTaken ? ", name taken" : ", hidden directory swapped"));
      TempTree t;
      const std::string left = t.Path("left"), outside = t.Path("outside");
      ASSERT_EQ(mkdir(left.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
      const std::string right = isRoot ? t.Path("right") : left;
      SetTrustedRoots(left, isRoot ? right : "");
      const std::string dir = isRoot ? right : left + "/fresh";
      const std::string parent = isRoot ? t.root() : left;
      ASSERT_TRUE(CreateStagedDirectory(dir));
      std::string temp;
      File f = CreateNewFileFor(dir + "/copy.txt", temp);
      ASSERT_TRUE(f.IsOpen());
      ASSERT_TRUE(PublishNewFile(f, temp, dir + "/copy.txt"));
      f.Close();
      const std::vector<std::string> staged = TempEntries(parent);
      ASSERT_EQ(staged.size(), 1u);
      if (race == Race::NameTaken) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::FILE* mine = std::fopen((dir + "/mine.txt").c_str(), "w");
        ASSERT_NE(mine, nullptr);
        std::fputs("the user's", mine);
        std::fclose(mine);
      } else {
        ASSERT_EQ(rename(staged[0].c_str(), (t.Path("parked")).c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), staged[0].c_str()), 0);
      }
      std::string hidden;
      EXPECT_FALSE(PublishStagedDirectory(&hidden));
      EXPECT_EQ(platform::LastError(), testsupport::SystemError(race == Race::NameTaken ? EEXIST : ENOTDIR));
      EXPECT_EQ(hidden, staged[0]);
      EXPECT_FALSE(StagedDirectoryInUse());
      struct stat st {};
      ASSERT_EQ(lstat(hidden.c_str(), &st), 0) << "the hidden entry stays where it was";
      if (race == Race::NameTaken) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        Listing listing = ListDirectory(dir);
        ASSERT_TRUE(listing.ok);
        ASSERT_EQ(listing.entries.size(), 1u);
        EXPECT_EQ(listing.entries[0].cFileName, "mine.txt");
      } else {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(std::filesystem::is_empty(outside));
      }
      ClearTrustedRoots();
    }
  }
}

TEST(FsFiles, WriteFileAtomicallyReplacesWholeOrNothing) {
  TempTree t;
  std::string state = t.Path("state.ini");
  ASSERT_TRUE(WriteFileAtomically(state, "first\n", true));
  EXPECT_EQ(Slurp(state), "first\n");
  ASSERT_EQ(chmod(state.c_str(), 0604), 0);
  ASSERT_TRUE(WriteFileAtomically(state, std::string(200000, 'z'), false));
  EXPECT_EQ(Slurp(state), std::string(200000, 'z'));
  EXPECT_EQ(ModeOf(state), 0604u);  // the old file's bits carry over
  ASSERT_TRUE(WriteFileAtomically(state, "", true));
  EXPECT_EQ(Slurp(state), "");

  // A rename that cannot succeed (a directory holds the name): the temporary
  // file is removed again and the directory untouched.
  std::string dir = t.MakeDir("taken");
  t.MakeFile("taken/inside", "keep");
  EXPECT_FALSE(WriteFileAtomically(dir, "data", true));
  EXPECT_EQ(Slurp(dir + "/inside"), "keep");
  EXPECT_FALSE(WriteFileAtomically(t.Path("missing/state.ini"), "data", true));
  Listing listing = ListDirectory(t.root());
  ASSERT_TRUE(listing.ok);
  for (const FindData& e : listing.entries) EXPECT_FALSE(IsTempName(e.cFileName)) << e.cFileName;
  EXPECT_EQ(Names(listing), (std::vector<std::string>{"state.ini", "taken"}));

  std::string data;
  EXPECT_FALSE(ReadWholeFile(t.Path("missing"), data));
  EXPECT_FALSE(ReadWholeFile(dir, data));
}

// =========================================================== durability

TEST(FsDurability, BarrierFlushesOnlyWhatIsPending) {
  TempTree t;
  DataBarrier();
  EXPECT_FALSE(DataPending());
  EXPECT_EQ(PendingFileSystemCount(), 0u);
  DataBarrier();  // nothing pending: nothing to do, still nothing pending
  EXPECT_FALSE(DataPending());

  // Reading and the program's own state writes are no data change.
  std::string f = t.MakeFile("f");
  EXPECT_TRUE(WriteFileAtomically(t.Path("state"), "s", false));
  std::string data;
  EXPECT_TRUE(ReadWholeFile(f, data));
  ListDirectory(t.root());
  EXPECT_FALSE(DataPending());

  struct Step {
    const char* what;
    std::function<bool()> change;
  } steps[] = {
      {"delete", [&] { return DeleteFile(f); }},
      {"mkdir", [&] { return CreateDirectory(t.Path("d")); }},
      {"move", [&] { return MoveFile(t.Path("d"), t.Path("e")); }},
      {"rmdir", [&] { return RemoveDirectory(t.Path("e")); }},
      {"replace", [&] {
         std::string temp;
         File tf = CreateTempBeside(t.Path("g"), temp);
         return tf.IsOpen() && tf.Close() && ReplaceFile(temp, t.Path("g"));
       }},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(s.change()) << s.what;
    EXPECT_TRUE(DataPending()) << s.what;
    EXPECT_EQ(PendingFileSystemCount(), 1u) << s.what;
    DataBarrier();
    EXPECT_FALSE(DataPending()) << s.what;
  }
  // A failed operation changed nothing.
  EXPECT_FALSE(DeleteFile(t.Path("missing")));
  EXPECT_FALSE(DataPending());

  // Many changes in one file system: one flush.
  for (int i = 0; i < 5; ++i) NoteDataChange(t.Path(std::string("x").append(std::to_string(i))));
  NoteDataChange(t.Path("a/b/gone/deeper"));  // a path whose parents are gone
  EXPECT_EQ(PendingFileSystemCount(), 1u);
  struct stat tmpSt {}, shmSt {};
  if (stat("/dev/shm", &shmSt) == 0 && stat(t.root().c_str(), &tmpSt) == 0 && shmSt.st_dev != tmpSt.st_dev) {
    NoteDataChange("/dev/shm/anything");
    EXPECT_EQ(PendingFileSystemCount(), 2u);
  }
  DataBarrier();
  EXPECT_FALSE(DataPending());
  EXPECT_EQ(PendingFileSystemCount(), 0u);
}

// ================================================================ times

struct ScopedTz {
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved;
};

struct TimeCase {
  FileTime ft;
  SystemTime st;  // year, month, dayOfWeek, day, hour, minute, second, ms
  bool dosValid;
  uint16_t dosDate, dosTime;
};

const TimeCase kTimeCases[] = {
    {0, {1601, 1, 1, 1, 0, 0, 0, 0}, false, 0, 0},
    {kFileTimeUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}, false, 0, 0},
    {119600064000000000ULL - 10000, {1979, 12, 1, 31, 23, 59, 59, 999}, false, 0, 0},
    {119600064000000000ULL, {1980, 1, 2, 1, 0, 0, 0, 0}, true, 0x0021, 0x0000},
    {124705073731230000ULL, {1996, 3, 2, 5, 13, 49, 33, 123}, true, (16 << 9) | (3 << 5) | 5,
     (13 << 11) | (49 << 5) | 16},
    {124965486000000000ULL, {1996, 12, 2, 31, 23, 30, 0, 0}, true, 0x219F, 0xBBC0},
    {125962992000000000ULL, {2000, 2, 2, 29, 12, 0, 0, 0}, true, (20 << 9) | (2 << 5) | 29, 12 << 11},
    {94404960000000000ULL, {1900, 2, 3, 28, 0, 0, 0, 0}, false, 0, 0},
    {94405824000000000ULL, {1900, 3, 4, 1, 0, 0, 0, 0}, false, 0, 0},  // 1900 had no 29 February
    {159992927990000000ULL, {2107, 12, 6, 31, 23, 59, 59, 0}, true, 0xFF9F, 0xBF7D},
    {159992928000000000ULL, {2108, 1, 0, 1, 0, 0, 0, 0}, false, 0, 0},
    {0x7FFF35F4F06C58F0ULL, {30827, 12, 5, 31, 23, 59, 59, 999}, false, 0, 0},
};

void CheckTimeTable(const char* zone) {
  for (const TimeCase& c : kTimeCases) {
    SystemTime st;
    ASSERT_TRUE(FileTimeToSystemTime(c.ft, st)) << zone << " " << c.ft;
    EXPECT_EQ(st.year, c.st.year) << zone << " " << c.ft;
    EXPECT_EQ(st.month, c.st.month) << zone << " " << c.ft;
    EXPECT_EQ(st.day, c.st.day) << zone << " " << c.ft;
    EXPECT_EQ(st.dayOfWeek, c.st.dayOfWeek) << zone << " " << c.ft;
    EXPECT_EQ(st.hour, c.st.hour) << zone << " " << c.ft;
    EXPECT_EQ(st.minute, c.st.minute) << zone << " " << c.ft;
    EXPECT_EQ(st.second, c.st.second) << zone << " " << c.ft;
    EXPECT_EQ(st.milliseconds, c.st.milliseconds) << zone << " " << c.ft;
    FileTime back = 1;
    ASSERT_TRUE(SystemTimeToFileTime(c.st, back)) << zone << " " << c.ft;
    EXPECT_EQ(back, c.ft) << zone;
    uint16_t date = 0xAAAA, time = 0xAAAA;
    EXPECT_EQ(FileTimeToDosDateTime(c.ft, date, time), c.dosValid) << zone << " " << c.ft;
    if (c.dosValid) {
      EXPECT_EQ(date, c.dosDate) << zone << " " << c.ft;
      EXPECT_EQ(time, c.dosTime) << zone << " " << c.ft;
    }
  }
}

TEST(FsTime, CalendarTableInEveryTimeZone) {
  // The conversions are UTC only: a local zone, with or without daylight
  // saving, changes nothing.
  for (const char* zone : {"UTC0", "Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3",
                           "XXX+11"}) {
    ScopedTz tz(zone);
    CheckTimeTable(zone);
  }
}

TEST(FsTime, LeapDaysAndEndsOfRange) {
  FileTime feb28_1900, mar1_1900, feb28_2000, mar1_2000;
  ASSERT_TRUE(SystemTimeToFileTime({1900, 2, 0, 28, 0, 0, 0, 0}, feb28_1900));
  ASSERT_TRUE(SystemTimeToFileTime({1900, 3, 0, 1, 0, 0, 0, 0}, mar1_1900));
  ASSERT_TRUE(SystemTimeToFileTime({2000, 2, 0, 28, 0, 0, 0, 0}, feb28_2000));
  ASSERT_TRUE(SystemTimeToFileTime({2000, 3, 0, 1, 0, 0, 0, 0}, mar1_2000));
  const FileTime day = 864000000000ULL;
  EXPECT_EQ(mar1_1900 - feb28_1900, day);
  EXPECT_EQ(mar1_2000 - feb28_2000, 2 * day);

  SystemTime st;
  EXPECT_FALSE(FileTimeToSystemTime(0x7FFF35F4F06C58F0ULL + 10000, st));  // 30828
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ULL, st));
  EXPECT_FALSE(FileTimeToSystemTime(UINT64_MAX, st));
  uint16_t d, t;
  EXPECT_FALSE(FileTimeToDosDateTime(UINT64_MAX, d, t));

  const SystemTime bad[] = {
      {2000, 0, 0, 1, 0, 0, 0, 0},    {2000, 13, 0, 1, 0, 0, 0, 0},  {2000, 1, 0, 0, 0, 0, 0, 0},
      {2000, 1, 0, 32, 0, 0, 0, 0},   {2000, 4, 0, 31, 0, 0, 0, 0},  {2000, 2, 0, 30, 0, 0, 0, 0},
      {1900, 2, 0, 29, 0, 0, 0, 0},   {2100, 2, 0, 29, 0, 0, 0, 0},  {2023, 2, 0, 29, 0, 0, 0, 0},
      {2000, 1, 0, 1, 24, 0, 0, 0},   {2000, 1, 0, 1, -1, 0, 0, 0},  {2000, 1, 0, 1, 0, 60, 0, 0},
      {2000, 1, 0, 1, 0, 0, 60, 0},   {2000, 1, 0, 1, 0, 0, 0, 1000}, {2000, 1, 0, 1, 0, 0, 0, -1},
      {1600, 12, 0, 31, 23, 59, 59, 999}, {30828, 1, 0, 1, 0, 0, 0, 0},
  };
  for (const SystemTime& s : bad) {
    FileTime ft = 42;
    EXPECT_FALSE(SystemTimeToFileTime(s, ft)) << s.year << "-" << s.month << "-" << s.day << " " << s.hour
                                              << ":" << s.minute << ":" << s.second << "." << s.milliseconds;
  }
  // The day of the week does not take part in the conversion.
  FileTime withDow = 0, withoutDow = 0;
  ASSERT_TRUE(SystemTimeToFileTime({2004, 2, 6, 29, 1, 2, 3, 4}, withDow));
  ASSERT_TRUE(SystemTimeToFileTime({2004, 2, 0, 29, 1, 2, 3, 4}, withoutDow));
  EXPECT_EQ(withDow, withoutDow);
}

TEST(FsTime, AgreesWithTheCLibraryUtcCalendar) {
  // gmtime_r is an independent UTC calendar; sweep four centuries and more
  // in uneven steps so every month, leap rule and weekday is met.
  for (int64_t s = -11644473600LL; s < 253402300800LL; s += 86400LL * 13 + 3607) {
    time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    FileTime ft = UnixToFileTime(s, 0);
    SystemTime st;
    ASSERT_TRUE(FileTimeToSystemTime(ft, st)) << s;
    ASSERT_EQ(st.year, tm.tm_year + 1900) << s;
    ASSERT_EQ(st.month, tm.tm_mon + 1) << s;
    ASSERT_EQ(st.day, tm.tm_mday) << s;
    ASSERT_EQ(st.dayOfWeek, tm.tm_wday) << s;
    ASSERT_EQ(st.hour, tm.tm_hour) << s;
    ASSERT_EQ(st.minute, tm.tm_min) << s;
    ASSERT_EQ(st.second, tm.tm_sec) << s;
    FileTime back = 0;
    ASSERT_TRUE(SystemTimeToFileTime(st, back));
    ASSERT_EQ(back, ft) << s;
    ASSERT_EQ(FileTimeToUnixSeconds(ft), s);
  }
}

TEST(FsTime, UnixSecondsConvertAndClamp) {
  const FileTime E = kFileTimeUnixEpoch;
  struct Case {
    int64_t seconds, nanos;
    FileTime ft;
  } cases[] = {
      {0, 0, E},
      {826033773, 123456789, 124705073731234567ULL},  // below 100 ns is dropped
      {1, 999999999, E + 10000000 + 9999999},
      {0, -100, E - 1},
      {-1, 0, E - 10000000},
      {0, 3000000000LL, E + 30000000},
      {-11644473600LL, 0, 0},
      {-11644473601LL, 0, 0},            // before 1601: clamped
      {INT64_MIN, 0, 0},
      {INT64_MAX, 0, UINT64_MAX},
      {INT64_MAX, INT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(UnixToFileTime(c.seconds, c.nanos), c.ft) << c.seconds << " " << c.nanos;

  struct Back {
    FileTime ft;
    int64_t seconds;
  } backs[] = {
      {E, 0}, {E + 9999999, 0}, {E + 10000000, 1}, {E - 1, -1}, {E - 10000000, -1}, {E - 10000001, -2},
      {0, -11644473600LL}, {UINT64_MAX, static_cast<int64_t>((UINT64_MAX - E) / 10000000)},
  };
  for (const Back& b : backs) EXPECT_EQ(FileTimeToUnixSeconds(b.ft), b.seconds) << b.ft;
}

}  // namespace
