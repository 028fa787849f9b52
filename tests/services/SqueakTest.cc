// The framework log: which levels pass the threshold, where the log goes,
// and std::cout diverted into it.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "services/Squeak.hh"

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

}  // namespace
}  // namespace KELM
