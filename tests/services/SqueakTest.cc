// The framework log: which levels pass the threshold, where the log goes,
// and std::cout diverted into it.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "services/Squeak.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

// Sends the log to a string for one test and restores it afterwards.
class SqueakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _threshold = Squeak::threshold();
    Squeak::setOutput(&_log);
  }
  void TearDown() override {
    Squeak::divertStandardOutput(false);
    Squeak::setOutput(nullptr);
    Squeak::setThreshold(_threshold);
  }
  std::string log() const { return _log.str(); }

 private:
  std::ostringstream _log;
  Squeak::errorLevel _threshold = Squeak::warning;
};

struct LevelCase {
  Squeak::errorLevel threshold;
  Squeak::errorLevel level;
  bool written;
};

TEST_F(SqueakTest, MessagesBelowTheThresholdAreDropped) {
  const LevelCase cases[] = {
      {Squeak::warning, Squeak::debug, false},  {Squeak::warning, Squeak::info, false},
      {Squeak::warning, Squeak::warning, true}, {Squeak::warning, Squeak::fatal, true},
      {Squeak::debug, Squeak::debug, true},     {Squeak::error, Squeak::warning, false},
  };
  for (const LevelCase& c : cases) {
    Squeak::setThreshold(c.threshold);
    const std::string before = log();
    Squeak::mout(c.level) << "message" << std::endl;
    EXPECT_EQ(log() != before, c.written) << "threshold " << c.threshold << ", level " << c.level;
  }
}

TEST_F(SqueakTest, DroppedMessagesDoNotSpoilLaterOnes) {
  Squeak::setThreshold(Squeak::warning);
  Squeak::mout(Squeak::debug) << "hidden" << std::endl;
  Squeak::mout(Squeak::error) << "shown" << std::endl;
  EXPECT_EQ(log(), "shown\n");
}

TEST_F(SqueakTest, DivertedStandardOutputGoesToTheLogAtInfo) {
  Squeak::setThreshold(Squeak::info);
  Squeak::divertStandardOutput(true);
  std::cout << "No recon events found\n" << std::flush;
  Squeak::divertStandardOutput(false);
  EXPECT_EQ(log(), "No recon events found\n");

  Squeak::setThreshold(Squeak::warning);
  Squeak::divertStandardOutput(true);
  std::cout << "below the threshold\n" << std::flush;
  Squeak::divertStandardOutput(false);
  EXPECT_EQ(log(), "No recon events found\n");
}

TEST_F(SqueakTest, FlushOutputTellsWhetherTheOutputHasFailed) {
  Squeak::mout(Squeak::error) << "written" << std::endl;
  EXPECT_TRUE(Squeak::flushOutput());
  Squeak::setOutputFile("/dev/full");
  // More than a file buffer holds: some of it reaches the device.
  Squeak::mout(Squeak::error) << std::string(1 << 16, 'x') << std::endl;
  EXPECT_FALSE(Squeak::flushOutput());
  Squeak::setOutputFile("/dev/null");
  EXPECT_TRUE(Squeak::flushOutput());
}

// std::cerr is tied to std::cout: a write to it flushes std::cout first,
// which, diverted, writes to the log, which is on standard error.
struct DivertedCase {
  const char* name;
  Squeak::errorLevel threshold;
  std::ostream& stream;
  bool shown;
};

class SqueakOnStandardErrorTest : public ::testing::TestWithParam<DivertedCase> {
 protected:
  void TearDown() override {
    Squeak::divertStandardOutput(false);
    Squeak::setThreshold(Squeak::warning);
  }
};

TEST_P(SqueakOnStandardErrorTest, DivertedStandardOutputReachesStandardError) {
  const DivertedCase& c = GetParam();
  Squeak::setOutput(nullptr);
  Squeak::setThreshold(c.threshold);
  Squeak::divertStandardOutput(true);
  ::testing::internal::CaptureStderr();
  c.stream << "No recon events found" << std::endl;
  Squeak::mout(Squeak::warning) << "a warning" << std::endl;
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written.find("No recon events found") != std::string::npos, c.shown) << written;
  EXPECT_NE(written.find("a warning"), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Levels, SqueakOnStandardErrorTest,
                         ::testing::Values(DivertedCase{"CoutAtDebug", Squeak::debug, std::cout, true},
                                           DivertedCase{"CoutAtInfo", Squeak::info, std::cout, true},
                                           DivertedCase{"CoutAtWarning", Squeak::warning, std::cout, false},
                                           DivertedCase{"CerrAtDebug", Squeak::debug, std::cerr, true},
                                           DivertedCase{"CerrAtInfo", Squeak::info, std::cerr, true}),
                         testing::CaseName<DivertedCase>);

}  // namespace
}  // namespace KELM
