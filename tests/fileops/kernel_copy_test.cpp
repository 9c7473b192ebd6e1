// Copies whose bytes the kernel moves (copy_file_range), chunk by chunk, on
// real files through the Linux door, with a small chunk so that a few
// hundred KiB span several: every size comes out byte for byte, a refused
// or short call anywhere leaves the rest to the reads and writes, the
// counters advance per chunk, and an abort between chunks abandons the copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/sync_pair.h"
#include "fileops/fileops.h"
#include "platform/fs.h"
#include "platform/linux/linux_fs.h"
#include "support/fixture.h"
#include "support/sync_context.h"
#include "testing/faults.h"
#include "testing/forwarding_file_system.h"

using namespace synctest;
using namespace testsupport;

namespace {

constexpr size_t kChunk = 64 << 10;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

// What the kernel copies did, and what the test makes the Nth call do.
class KernelCopies : public testing_fs::ForwardingFileSystem {
 public:
  KernelCopies() : ForwardingFileSystem(platform::CurrentFileSystem()) {}
  long CopyFileRange(File& from, File& to, size_t size) override {
    ++calls;
    asked.push_back(size);
    if (onCall) {
      long result = 0;
      if (onCall(calls, from, to, size, result)) return result;
    }
    const long n = inner().CopyFileRange(from, to, size);
    if (n > 0) copied += static_cast<uint64_t>(n);
    return n;
  }
  // Returns true to answer the call with `result` instead of the kernel.
  std::function<bool(int call, File& from, File& to, size_t size, long& result)> onCall;
  int calls = 0;
  uint64_t copied = 0;
  std::vector<size_t> asked;
};

// The byte counts the progress was told, in order.
class CountingProgress : public mirrovel::NullProgress {
 public:
  void BytesCopied(uint32_t bytes) override { counts.push_back(bytes); }
  std::vector<uint32_t> counts;
};

class KernelCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_fs::faults::Reset();
    report.report = 1;  // keep the lines
    left = dir / "left";
    right = dir / "right";
    MakeDirs(left);
    MakeDirs(right);
  }
  void TearDown() override { testing_fs::faults::Reset(); }

  // Copies left/name to right/name as the walk does (over the file there,
  // when there is one), with the kernel's chunk `chunk`.
  bool Copy(const std::string& name, mirrovel::Progress& progress, size_t chunk = kChunk) {
    mirrovel::PairOptions options;
    options.kernelCopyChunk = static_cast<uint32_t>(chunk);
    mirrovel::SyncContext ctx{options, level, progress, report};
    platform::FindData source, target;
    EXPECT_TRUE(platform::GetEntry(left + "/" + name, source));
    const bool present = platform::GetEntry(right + "/" + name, target);
    return mirrovel::CopyListedFile(ctx, left + "/" + name, right + "/" + name, source,
                                    present ? mirrovel::TargetExpect::Listed : mirrovel::TargetExpect::Absent,
                                    present ? &target : nullptr);
  }
  bool Copy(const std::string& name, size_t chunk = kChunk) { return Copy(name, progress, chunk); }
  bool Reported(const std::string& text) const {
    for (const std::string& line : report.lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TempDir dir;
  std::string left, right;
  mirrovel::Level level;
  mirrovel::NullProgress progress;
  mirrovel::RunReport report;
};

TEST_F(KernelCopy, EverySizeComesOutByteForByteInChunks) {
  const struct {
    const char* name;
    size_t size;
    bool overExisting;
  } cases[] = {
      {"empty", 0, false},
      {"one byte", 1, false},
      {"one chunk exactly", kChunk, false},
      {"a chunk and one byte", kChunk + 1, true},
      {"several chunks", 4 * kChunk + 4093, false},
      {"several chunks over a file", 3 * kChunk, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    report = mirrovel::RunReport{};
    report.report = 1;
    const std::string bytes = Pattern(c.size, 'a');
    Put(left, "f.bin", bytes, kT0 + 60);
    chmod((left + "/f.bin").c_str(), 0640);
    if (c.overExisting) Put(right, "f.bin", "the old target");
    KernelCopies door;
    platform::ScopedFileSystem installed(door);
    CountingProgress counting;
    ASSERT_TRUE(Copy("f.bin", counting)) << (report.lines.empty() ? "" : report.lines.back());
    EXPECT_EQ(ReadFile(right + "/f.bin"), bytes);
    EXPECT_EQ(GetMtime(right + "/f.bin"), kT0 + 60);
    struct stat st {};
    ASSERT_EQ(stat((right + "/f.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(TempFilesUnder(right).empty());
    // One call per chunk, none for an empty file, none beyond the size.
    const size_t chunks = (c.size + kChunk - 1) / kChunk;
    EXPECT_EQ(door.calls, static_cast<int>(chunks));
    EXPECT_EQ(door.copied, c.size) << "the kernel did not copy it all";
    for (size_t asked : door.asked) EXPECT_LE(asked, kChunk);
    // The counters advance per chunk.
    std::vector<uint32_t> expected;
    for (size_t done = 0; done < c.size;) {
      done += std::min(kChunk, c.size - done);
      expected.push_back(static_cast<uint32_t>(done));
    }
    if (c.size == 0) expected.push_back(0);  // the one read that finds the end
    EXPECT_EQ(counting.counts, expected);
    Remove(left, "f.bin");
    Remove(right, "f.bin");
  }
}

TEST_F(KernelCopy, ARefusedOrShortCallLeavesTheRestToReadsAndWrites) {
  const std::string bytes = Pattern(5 * kChunk + 333, 'k');
  using platform::ErrorCode;
  const struct {
    const char* name;
    int atCall;
    ErrorCode error;  // None: the call claims the end of the file
  } cases[] = {
      {"refused at once (another file system)", 1, ErrorCode::CrossDevice},
      {"refused at once (not supported)", 1, ErrorCode::Unsupported},
      {"failing after two chunks", 3, ErrorCode::Io},
      {"finding the end early", 2, ErrorCode::None},
      {"refused at the last chunk", 6, ErrorCode::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(left, "f.bin", bytes, kT0 + 60);
    KernelCopies door;
    door.onCall = [&](int call, platform::File&, platform::File&, size_t, long& result) {
      if (call != c.atCall) return false;
      result = c.error == ErrorCode::None ? 0 : -1;
      if (c.error != ErrorCode::None) platform::SetLastError(platform::ErrorFor(c.error));
      return true;
    };
    platform::ScopedFileSystem installed(door);
    ASSERT_TRUE(Copy("f.bin"));
    EXPECT_EQ(door.calls, c.atCall) << "the kernel was asked again after it stopped";
    EXPECT_EQ(ReadFile(right + "/f.bin"), bytes);
    EXPECT_EQ(report.counts.failures, 0u);
    EXPECT_TRUE(TempFilesUnder(right).empty());
    Remove(right, "f.bin");
  }
}

// A failed call that left bytes beyond what it reported (which the reads
// and writes after it would not overwrite) fails the copy, not a torn file.
TEST_F(KernelCopy, AFailedCallThatLeftBytesBeyondFailsTheCopy) {
  const std::string bytes = Pattern(3 * kChunk, 'q');
  Put(left, "f.bin", bytes, kT0 + 60);
  Put(right, "f.bin", "the old target");
  KernelCopies door;
  door.onCall = [&](int call, platform::File&, platform::File& to, size_t, long& result) {
    if (call != 2) return false;
    const int fd = platform::linuxfs::FdOf(to);
    EXPECT_EQ(pwrite(fd, "junk", 4, static_cast<off_t>(8 * kChunk)), 4);
    platform::SetLastError(platform::ErrorFor(platform::ErrorCode::Io));
    result = -1;
    return true;
  };
  platform::ScopedFileSystem installed(door);
  EXPECT_FALSE(Copy("f.bin"));
  EXPECT_EQ(ReadFile(right + "/f.bin"), "the old target");
  EXPECT_TRUE(TempFilesUnder(right).empty());
  EXPECT_TRUE(Reported("Failure on writing to file " + right + "/f.bin."));
  EXPECT_EQ(report.counts.failures, 1u);
}

// A copyrange rule refuses the kernel's calls, whatever its error: the copy
// goes on through reads and writes. A write rule on the copy's file keeps
// the kernel from copying it at all, so that the rule sees every write.
TEST_F(KernelCopy, FaultRulesRefuseTheKernelsCopies) {
  namespace faults = testing_fs::faults;
  const std::string bytes = Pattern(4 * kChunk + 5, 'r');
  const struct {
    const char* rules;
    uint64_t kernelCalls;  // copyrange calls counted
    uint64_t writes;       // write calls counted
  } cases[] = {
      {"copyrange:1:0:EXDEV", 1, 5},   // refused at once: all of it written
      {"copyrange:3:1:ENOSPC", 3, 3},  // two chunks by the kernel, the rest written
      {"copyrange:9", 5, 0},           // never fires: the kernel copies it all
      {"write:99@/.f.bin.mvtmp-", 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    Put(left, "f.bin", bytes, kT0 + 60);
    Put(right, "f.bin", "the old target");
    ASSERT_TRUE(faults::Configure(c.rules));
    EXPECT_TRUE(Copy("f.bin"));
    EXPECT_EQ(faults::Calls(faults::Op::CopyRange), c.kernelCalls);
    EXPECT_EQ(faults::Calls(faults::Op::Write), c.writes);
    faults::Reset();
    EXPECT_EQ(ReadFile(right + "/f.bin"), bytes);
    EXPECT_EQ(report.counts.failures, 0u);
    EXPECT_TRUE(TempFilesUnder(right).empty());
  }
}

TEST_F(KernelCopy, AnAbortBetweenChunksAbandonsTheCopy) {
  const std::string bytes = Pattern(6 * kChunk, 'z');
  for (const bool overExisting : {false, true}) {
    SCOPED_TRACE(overExisting ? "over a file" : "a new file");
    Put(left, "f.bin", bytes, kT0 + 60);
    if (overExisting) Put(right, "f.bin", "the old target");
    mirrovel::NullProgress aborting;
    KernelCopies door;
    // The user aborts while the second chunk is copied.
    door.onCall = [&](int call, platform::File&, platform::File&, size_t, long&) {
      if (call == 2) aborting.Cancel();
      return false;
    };
    platform::ScopedFileSystem installed(door);
    EXPECT_FALSE(Copy("f.bin", aborting));
    EXPECT_EQ(door.calls, 2) << "the copy went on after the abort";
    EXPECT_TRUE(Reported("Did not copy file " + left + "/f.bin (the run was aborted)."));
    EXPECT_EQ(report.counts.failures, 0u);
    EXPECT_TRUE(TempFilesUnder(right).empty());
    if (overExisting) {
      EXPECT_EQ(ReadFile(right + "/f.bin"), "the old target");
    } else {
      EXPECT_FALSE(Exists(right + "/f.bin"));
    }
    Remove(right, "f.bin");
  }
}

// Chunk 0: the kernel is never asked.
TEST_F(KernelCopy, NoChunkMeansReadsAndWritesOnly) {
  const std::string bytes = Pattern(3 * kChunk, 'n');
  Put(left, "f.bin", bytes, kT0 + 60);
  KernelCopies door;
  platform::ScopedFileSystem installed(door);
  ASSERT_TRUE(Copy("f.bin", 0));
  EXPECT_EQ(door.calls, 0);
  EXPECT_EQ(ReadFile(right + "/f.bin"), bytes);
}

}  // namespace

namespace {

// The steps a run counted, from its "mirrovel: N platform operations".
uint64_t StepsOf(const testsupport::RunResult& run) {
  const std::string tail = " platform operations";
  const size_t end = run.stderrText.find(tail);
  if (end == std::string::npos) return 0;
  size_t begin = end;
  while (begin > 0 && isdigit(static_cast<unsigned char>(run.stderrText[begin - 1]))) --begin;
  return std::stoull(run.stderrText.substr(begin, end - begin));
}

// Through the real program: a copyrange rule refuses every call of the
// kernel, and the copy comes out the same through the reads and writes,
// which the step count of the run shows: one refused call and one write
// per 64 KiB block instead of one call for the whole file.
TEST(KernelCopyRun, ARefusingRuleGivesTheSameTreesThroughWrites) {
  const std::string big = Pattern(1 << 20, 'b');  // one chunk; 17 blocks of 65535 bytes
  uint64_t steps[2] = {};
  const char* rules[2] = {"", "copyrange:1:0:EXDEV"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(rules[i]);
    Pair p;
    Put(p.left, "big.bin", big);
    Put(p.left, "small.txt", "s");
    Put(p.right, "empty.txt", "");
    const RunResult run = p.Run({"MIRROVEL_POWERCUT=0", std::string("MIRROVEL_FAULTS=") + rules[i]});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText;
    const Tree expected = {{"big.bin", big}, {"empty.txt", ""}, {"small.txt", "s"}};
    EXPECT_TRUE(p.LeftTree() == expected) << Describe(p.LeftTree());
    EXPECT_TRUE(p.RightTree() == expected) << Describe(p.RightTree());
    EXPECT_EQ(GetMtime(p.R("big.bin")), kT0);
    steps[i] = StepsOf(run);
    ASSERT_GT(steps[i], 0u) << run.stderrText;
    EXPECT_TRUE(p.ExpectQuietRun());
  }
  // big.bin: 1 call, or 1 refused call and 17 writes; small.txt: 1 call, or
  // 1 refused call and 1 write; empty.txt: 1 write either way.
  EXPECT_EQ(steps[1] - steps[0], 17u + 1u) << steps[0] << " / " << steps[1];
}

}  // namespace
