// Fault injection: the rule language, when rules fire, and that every hooked
// file-system operation fails the way the real call would, leaving the disk
// as it was.

#include "testing/faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/fixture.h"
#include "support/system_error.h"

namespace {

using namespace platform;
namespace faults = testing_fs::faults;
using faults::Op;

// Rules and call counts belong to the process, not to a test, so they are reset even after a
// failed assertion; a rule left behind would make calls fail in the tests that follow.
class FaultsTest : public testing::Test {
 protected:
  void TearDown() override { faults::Reset(); }
};

TEST_F(FaultsTest, OffUntilConfigured) {
  faults::Reset();
  EXPECT_FALSE(faults::active);
  int error = 0;
  EXPECT_FALSE(faults::ShouldFail(Op::Write, "x", error));
  EXPECT_EQ(faults::Calls(Op::Write), 0u);  // not even counted while off
  ASSERT_TRUE(faults::Configure(""));
  EXPECT_FALSE(faults::active);
  // Blank rules between commas are skipped, so this text is valid but contains no rule, and
  // injection stays off.
  ASSERT_TRUE(faults::Configure(" , "));
  EXPECT_FALSE(faults::active);
  ASSERT_TRUE(faults::Configure("write:1"));
  EXPECT_TRUE(faults::active);
  faults::Reset();
  EXPECT_FALSE(faults::active);
  EXPECT_FALSE(faults::ShouldFail(Op::Write, "x", error));
}

// A rule reads op:nth, then optionally a count, an error name and @substring, in that order;
// commas separate rules. Blanks around a rule and a trailing comma are accepted, but one bad rule
// makes the whole text fail, as "write:1,bogus:2" shows.
TEST_F(FaultsTest, RuleTextIsParsedStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"write:1", true},
      {"rename:2:3", true},
      {"delete:1:0", true},
      {"open:1:ENOSPC", true},
      {"mkdir:2:1:EACCES", true},
      {"list:1@foo", true},
      {"statewrite:1:2:EPERM@a:b,c", false},  // a comma always ends a rule: "c" is no rule
      {"statewrite:1:2:EPERM@a:b", true},     // the substring may hold a colon
      {" write:1 , rename:1:EIO ", true},
      {"write:1,", true},
      {"rmdir:1,create:1,setattr:3:0:ENOENT", true},
      {"bogus:1", false},
      {"Write:1", false},
      {"write", false},
      {"write:", false},
      {"write:0", false},
      {"write:x", false},
      {"write:-1", false},
      {"write:1:ENOTANERRNO", false},
      {"write:1:2:3", false},
      {"write:1:EIO:2", false},  // count comes before the error name
      {"write:1:2:EIO:x", false},
      {"write:1@", false},
      {"write:1,bogus:2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(faults::Configure(c.text), c.ok) << c.text;
    if (!c.ok) {
      // The cases run one after another without a reset, so a bad text must also switch off the
      // rules that a good one before it had set.
      EXPECT_FALSE(faults::active) << "a bad rule leaves injection off: " << c.text;
    }
  }
}

TEST_F(FaultsTest, OpNamesRoundTrip) {
  for (int i = 0; i < static_cast<int>(Op::Count); ++i) {
    Op op = static_cast<Op>(i);
    // Starts as Op::Count, the end marker and no real operation, so a parse that reported success
    // without setting its result would be caught below.
    Op back = Op::Count;
    ASSERT_TRUE(faults::ParseOpName(faults::OpName(op), back)) << i;
    EXPECT_EQ(back, op);
  }
  Op op;
  EXPECT_FALSE(faults::ParseOpName("nothing", op));
}

// Shows what the numbers mean. "write:3" fails only the third write, with EIO as the default
// error; "write:2:2:ENOSPC" fails the second and third; a count of 0, as in "delete:2:0:EACCES",
// fails the second and all that follow.
TEST_F(FaultsTest, RulesFireOnTheRightCalls) {
  struct Call {
    Op op;
    std::string path;
    int expect;  // 0: succeeds; else the injected errno
  };
  struct Case {
    const char* rules;
    std::vector<Call> calls;
  } cases[] = {
      {"write:3",
       {{Op::Write, "a", 0}, {Op::Write, "a", 0}, {Op::Write, "a", EIO}, {Op::Write, "a", 0}}},
      {"write:2:2:ENOSPC",
       {{Op::Write, "a", 0}, {Op::Write, "a", ENOSPC}, {Op::Write, "a", ENOSPC}, {Op::Write, "a", 0}}},
      {"delete:2:0:EACCES",
       {{Op::Delete, "a", 0}, {Op::Delete, "a", EACCES}, {Op::Delete, "a", EACCES}, {Op::Delete, "a", EACCES}}},
      // Only matching paths count and fail.
      {"delete:2@keep",
       {{Op::Delete, "keep1", 0}, {Op::Delete, "other", 0}, {Op::Delete, "/x/keep2", EIO},
        {Op::Delete, "other", 0}, {Op::Delete, "keep3", 0}}},
      // Ops count apart.
      {"write:1,rename:2:1:EXDEV",
       {{Op::Rename, "a", 0}, {Op::Write, "a", EIO}, {Op::Rename, "a", EXDEV}, {Op::Write, "a", 0},
        {Op::Mkdir, "a", 0}}},
      // Each rule counts on its own; the first that fires gives the error.
      {"write:2:1:ENOSPC,write:1:2:EACCES",
       {{Op::Write, "a", EACCES}, {Op::Write, "a", ENOSPC}, {Op::Write, "a", 0}}},
      {"open:1:EPERM@log,open:2:1:ENOENT",
       {{Op::Open, "a.log", EPERM}, {Op::Open, "b", ENOENT}, {Op::Open, "c.log", 0}}},
  };
  // A rule keeps counting even when another one fires. With "open:1:EPERM@log,open:2:1:ENOENT",
  // opening a.log fires the first rule but is also call 1 for the second, so opening b is its call
  // 2 and gives ENOENT. Where two rules fire on one call, the one written first decides the error.
  for (const Case& c : cases) {
    ASSERT_TRUE(faults::Configure(c.rules)) << c.rules;
    int n = 0;
    for (const Call& call : c.calls) {
      ++n;
      int error = 0;
      bool fails = faults::ShouldFail(call.op, call.path, error);
      EXPECT_EQ(fails, call.expect != 0) << c.rules << ", call " << n;
      if (call.expect != 0) {
        EXPECT_EQ(error, call.expect) << c.rules << ", call " << n;
      }
    }
  }
}

TEST_F(FaultsTest, RenameSubstringMatchesEitherPath) {
  ASSERT_TRUE(faults::Configure("rename:1:0@report"));
  int error = 0;
  EXPECT_TRUE(faults::ShouldFail(Op::Rename, "/d/report.txt", "/d/x", error));
  EXPECT_TRUE(faults::ShouldFail(Op::Rename, "/d/x", "/d/report~1.txt", error));
  EXPECT_FALSE(faults::ShouldFail(Op::Rename, "/d/x", "/d/y", error));
  // All three renames are counted, the one that matched no rule included.
  EXPECT_EQ(faults::Calls(Op::Rename), 3u);
}

TEST_F(FaultsTest, CallsAreCountedPerOpAndZeroedByConfigure) {
  // The hundredth mkdir is never reached. The rule is there only to switch injection on, because
  // calls are not counted while it is off.
  ASSERT_TRUE(faults::Configure("mkdir:100"));
  int error = 0;
  for (int i = 0; i < 4; ++i) faults::ShouldFail(Op::Write, "p", error);
  faults::ShouldFail(Op::List, "p", error);
  EXPECT_EQ(faults::Calls(Op::Write), 4u);
  EXPECT_EQ(faults::Calls(Op::List), 1u);
  EXPECT_EQ(faults::Calls(Op::Mkdir), 0u);
  ASSERT_TRUE(faults::Configure("mkdir:100"));
  EXPECT_EQ(faults::Calls(Op::Write), 0u);
}

TEST_F(FaultsTest, LoadsRulesFromTheEnvironment) {
  const char* old = std::getenv("MIRROVEL_FAULTS");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned. After
  // this `old` only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("MIRROVEL_FAULTS", "open:1:EACCES", 1);
  faults::LoadFromEnvironment();
  EXPECT_TRUE(faults::active);
  int error = 0;
  EXPECT_TRUE(faults::ShouldFail(Op::Open, "x", error));
  EXPECT_EQ(error, EACCES);

  setenv("MIRROVEL_FAULTS", "open:nope", 1);
  // A bad rule from the environment also ends the injection that the good one before it had
  // started.
  faults::LoadFromEnvironment();
  EXPECT_FALSE(faults::active);

  faults::Reset();
  unsetenv("MIRROVEL_FAULTS");
  faults::LoadFromEnvironment();
  EXPECT_FALSE(faults::active);
  if (old) setenv("MIRROVEL_FAULTS", saved.c_str(), 1);
}

// ------------------------------------------------------------- the hooks

class FaultsHooks : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }
  void TearDown() override { faults::Reset(); }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& content) {
    // Uses plain system calls rather than the platform functions, so no rule can get in the way of
    // the seeding. The 0644 is the mode that the setattr case expects to find unchanged.
    int fd = open(P(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  std::string Get(const std::string& rel) {
    std::string data;
    EXPECT_TRUE(ReadWholeFile(P(rel), data)) << rel;
    return data;
  }
  bool Exists(const std::string& rel) {
    struct stat st {};
    // lstat does not follow links, so the question is whether the name itself is there.
    return lstat(P(rel).c_str(), &st) == 0;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the callers compare with a written-out list.
    // Such a comparison also reveals a temp file left behind under a name the test does not know.
    std::sort(names.begin(), names.end());
    return names;
  }
  testsupport::TempDir tmp_;
  std::string root_;
};

// The operation of each case runs twice, first with the fault and then without it, and the disk is
// checked in between. So `call` has to be repeatable, and a failed first try must leave what the
// second one needs.
TEST_F(FaultsHooks, EveryOperationFailsLikeTheRealCall) {
  struct Case {
    const char* rule;
    int error;
    std::function<bool()> call;          // the operation; true when it succeeded
    std::function<bool()> untouched;     // the disk shows no effect
  } cases[] = {
      {"delete:1:ENOSPC", ENOSPC, [&] { return DeleteFile(P("a")); }, [&] { return Exists("a"); }},
      {"rename:1", EIO, [&] { return MoveFile(P("a"), P("b")); },
       [&] { return Exists("a") && !Exists("b"); }},
      {"rename:1:EACCES@moved-to", EACCES, [&] { return MoveFile(P("a"), P("moved-to")); },
       [&] { return Exists("a") && !Exists("moved-to"); }},
      {"rename:1:EXDEV", EXDEV, [&] { return ReplaceFile(P("a"), P("c")); },
       [&] { return Get("a") == "A" && Get("c") == "C"; }},
      {"mkdir:1:EACCES", EACCES, [&] { return CreateDirectory(P("m")); }, [&] { return !Exists("m"); }},
      {"rmdir:1:EBUSY", EBUSY, [&] { return RemoveDirectory(P("d")); }, [&] { return Exists("d"); }},
      {"list:1:EIO", EIO,
       [&] {
         Listing l = ListDirectory(root_);
         // A listing carries its own error. The conditionals make both sides equal when it
         // succeeded, so the same lambda also passes on the second run, where no fault is set.
         EXPECT_EQ(l.ok ? platform::Error() : l.error, l.ok ? platform::Error() : testsupport::SystemError(EIO));
         EXPECT_TRUE(l.ok || l.entries.empty());
         return l.ok;
       },
       [] { return true; }},
      {"open:1:EACCES", EACCES, [&] { return OpenForRead(P("a")).IsOpen(); }, [] { return true; }},
      {"open:1:EROFS", EROFS, [&] { return OpenForAppend(P("new.log")).IsOpen(); },
       [&] { return !Exists("new.log"); }},
      {"create:1:ENOSPC", ENOSPC,
       [&] {
         std::string temp;
         return CreateTempBeside(P("a"), temp).IsOpen();
       },
       [&] { return Names() == std::vector<std::string>{"a", "c", "d"}; }},
      {"setattr:1:EPERM", EPERM, [&] { return SetFileAttributes(P("a"), FILE_ATTRIBUTE_READONLY); },
       [&] { return GetFileAttributes(P("a")) == FILE_ATTRIBUTE_NORMAL; }},
      {"setattr:1:EPERM@/a", EPERM,
       [&] {
         File f = OpenForAppend(P("a"));
         FindData source;
         // One second after the epoch is a time no freshly written file has, so `untouched` can
         // tell from a time above 1 and from mode 0644 rather than 0600 that nothing was applied.
         source.ftLastWriteTime = UnixToFileTime(1, 0);
         source.ftLastAccessTime = UnixToFileTime(1, 0);
         return SetTimesAndMode(f, source, 0600);
       },
       [&] {
         FindData e;
         return GetEntry(P("a"), e) && e.mode == 0644 && FileTimeToUnixSeconds(e.ftLastWriteTime) > 1;
       }},
      {"statewrite:1:ENOSPC", ENOSPC, [&] { return WriteFileAtomically(P("c"), "new", true); },
       [&] { return Get("c") == "C" && Names() == std::vector<std::string>{"a", "c", "d"}; }},
  };
  for (const Case& c : cases) {
    // Rules go off before the tree is emptied and seeded again. Each case thus starts with exactly
    // a, c and d, the names that the create and statewrite cases compare with.
    faults::Reset();
    for (auto& e : std::filesystem::directory_iterator(root_)) testsupport::RemoveTree(e.path().string());
    Put("a", "A");
    Put("c", "C");
    ASSERT_EQ(mkdir(P("d").c_str(), 0755), 0);

    ASSERT_TRUE(faults::Configure(c.rule)) << c.rule;
    // Cleared so that an error left by an earlier call cannot pass for the injected one.
    platform::SetLastError(platform::Error());
    EXPECT_FALSE(c.call()) << c.rule;
    EXPECT_EQ(platform::LastError(), testsupport::SystemError(c.error)) << c.rule;
    // The rule has to go before the disk is inspected, because some of the checks use platform
    // calls of their own.
    faults::Reset();
    EXPECT_TRUE(c.untouched()) << c.rule;
    // With the rule gone the same operation works: the failure was the
    // injected one, not a broken fixture.
    EXPECT_TRUE(c.call()) << c.rule << " without the fault: " << std::strerror(errno);
  }
}

TEST_F(FaultsHooks, CopyBufferFailsAsAMemoryShortage) {
  // Only the second allocation fails; the first and third show that the shortage ends with it. The
  // failed one is counted too, which gives 3 calls in the end.
  ASSERT_TRUE(faults::Configure("buffer:2:1:ENOMEM"));
  EXPECT_NE(AllocateCopyBuffer(4096), nullptr);
  platform::SetLastError(platform::Error());
  EXPECT_EQ(AllocateCopyBuffer(4096), nullptr);
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOMEM));
  std::unique_ptr<char[]> again = AllocateCopyBuffer(4096);
  ASSERT_NE(again, nullptr);
  again[4095] = 'x';  // all of it is there
  EXPECT_EQ(faults::Calls(Op::Buffer), 3u);
}

TEST_F(FaultsHooks, WriteFailsOnlyTheChosenCall) {
  // The rule counts only paths containing "copy", so "one" is its first write, "two" its second,
  // which fails, and "three" its third. Calls() counts by operation whatever the path, and with
  // the write to `unrelated` it arrives at 4.
  ASSERT_TRUE(faults::Configure("write:2:1:ENOSPC@copy"));
  File other = OpenForAppend(P("unrelated"));
  File f = OpenForAppend(P("copy.tmp"));
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(other.Write("zz", 2), 2);  // another path: not counted
  EXPECT_EQ(f.Write("one", 3), 3);
  platform::SetLastError(platform::Error());
  EXPECT_EQ(f.Write("two", 3), -1);
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(ENOSPC));
  EXPECT_EQ(f.Write("three", 5), 5);
  f.Close();
  // The failed write must have left no bytes behind, not even some of them.
  EXPECT_EQ(Get("copy.tmp"), "onethree");
  EXPECT_EQ(faults::Calls(Op::Write), 4u);
}

TEST_F(FaultsHooks, StateWritesUseOnlyTheirOwnHook) {
  // A rule meant for the copy's writes, creates or renames must not hit the
  // state file's inner steps, and the state write counts as one call.
  ASSERT_TRUE(faults::Configure("write:1:0,create:1:0,rename:1:0,open:1:0"));
  // With a count of 0 these rules fail from the first matching call on, so a single inner step
  // that went through one of the hooks would make this write fail.
  ASSERT_TRUE(WriteFileAtomically(P("state.ini"), "data", false)) << std::strerror(errno);
  EXPECT_EQ(Get("state.ini"), "data");
  EXPECT_EQ(faults::Calls(Op::Write), 0u);
  EXPECT_EQ(faults::Calls(Op::Create), 0u);
  EXPECT_EQ(faults::Calls(Op::Rename), 0u);
  EXPECT_EQ(faults::Calls(Op::StateWrite), 1u);

  // The write to other.ini does not match and is not counted by the rule, so "third" is the second
  // matching call. It fails with the default EIO, and the file keeps the content of the last write
  // that succeeded.
  ASSERT_TRUE(faults::Configure("statewrite:2@state"));
  EXPECT_TRUE(WriteFileAtomically(P("state.ini"), "second", false));
  EXPECT_TRUE(WriteFileAtomically(P("other.ini"), "x", false));
  EXPECT_FALSE(WriteFileAtomically(P("state.ini"), "third", false));
  EXPECT_EQ(platform::LastError(), testsupport::SystemError(EIO));
  EXPECT_EQ(Get("state.ini"), "second");
}

}  // namespace
