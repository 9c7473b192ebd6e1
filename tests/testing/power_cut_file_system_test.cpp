// The power-cut wrapper's step count: each mutating operation is one step
// whichever way the wrappers are stacked, a call failed by a fault rule
// included, and a file system found to have no files without a name counts
// the try apart from the temporary file made after it.

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "support/fixture.h"
#include "testing/faults.h"
#include "testing/forwarding_file_system.h"
#include "testing/powercut.h"

namespace {

using testsupport::TempDir;

class PowerCutSteps : public ::testing::Test {
 protected:
  void TearDown() override {
    testing_fs::faults::Reset();
    testing_fs::powercut::Reset();
  }
};

// A failed mkdir and a made one are one step each, with the fault wrapper
// put on before the simulation or after it.
TEST_F(PowerCutSteps, FailedAndDoneCallsCountOnceInEitherOrder) {
  for (const bool faultsFirst : {true, false}) {
    SCOPED_TRACE(faultsFirst ? "faults configured first" : "simulation configured first");
    TempDir dir;
    if (faultsFirst) {
      ASSERT_TRUE(testing_fs::faults::Configure("mkdir:1"));
    }
    testing_fs::powercut::ConfigureKill(0);
    if (!faultsFirst) {
      ASSERT_TRUE(testing_fs::faults::Configure("mkdir:1"));
    }
    EXPECT_FALSE(platform::CreateDirectory(dir / "a"));
    EXPECT_EQ(testing_fs::powercut::Operations(), 1u);
    EXPECT_TRUE(platform::CreateDirectory(dir / "b"));
    EXPECT_EQ(testing_fs::powercut::Operations(), 2u);
    EXPECT_TRUE(platform::DirectoryExists(dir / "b"));
    EXPECT_FALSE(platform::PathExists(dir / "a"));
    testing_fs::faults::Reset();
    testing_fs::powercut::Reset();
  }
}

// A door whose file system refuses files without a name, as some do: the
// first try finds it out (and fails), later copies go straight to a
// temporary file.
class NoUnnamedFiles final : public testing_fs::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  bool UnnamedFilesTried() override { return tried_; }
  File CreateUnnamedOrStagedFile(const std::string&, std::string& tempPath, uint32_t) override {
    tempPath.clear();
    tried_ = false;
    platform::SetLastError(platform::ErrorFor(platform::ErrorCode::Unsupported));
    return File();
  }

 private:
  bool tried_ = true;
};

TEST_F(PowerCutSteps, TryOfAFileWithoutANameIsAStepOfItsOwn) {
  TempDir dir;
  NoUnnamedFiles door(platform::CurrentFileSystem());
  platform::ScopedFileSystem installed(door);
  testing_fs::powercut::ConfigureKill(0);
  const struct Case {
    const char* name;
    uint64_t steps;  // the count after this copy's file is made
  } cases[] = {{"first copy: the try, then the temporary file", 2}, {"second copy: the temporary file", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string temp;
    platform::File file = platform::CreateNewFileFor(dir / "target", temp, 0644);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_FALSE(file.unnamed());
    EXPECT_TRUE(platform::IsTempName(temp)) << temp;
    EXPECT_EQ(testing_fs::powercut::Operations(), c.steps);
    file.Close();
    EXPECT_TRUE(platform::DeleteFile(temp));
    EXPECT_EQ(testing_fs::powercut::Operations(), c.steps + 1);
  }
  testing_fs::powercut::Reset();
}

}  // namespace
