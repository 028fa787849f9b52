// The framework log: which levels pass the threshold, where the log goes,
// std::cout diverted into it, and the records it writes: their header
// (time, level, input origin, message) and text.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.hh"
#include "services/Squeak.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

// The header's time: local time to the millisecond with the offset from UTC.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4})";

// Sends the log to a string for one test and restores it afterwards.
class SqueakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _threshold = Squeak::threshold();
    Squeak::setOutput(&_log);
  }
  void TearDown() override {
    Squeak::clearOrigin();
    Squeak::divertStandardOutput(false);
    Squeak::setOutput(nullptr);
    Squeak::setThreshold(_threshold);
  }
  std::string log() const { return _log.str(); }

 private:
  std::ostringstream _log;
  Squeak::errorLevel _threshold = Squeak::warning;
};

// The log, with each header's time replaced by "TIME".
std::string without_times(const std::string& log) {
  return std::regex_replace(log, std::regex("^" + kTime, std::regex::multiline), "TIME");
}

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
  EXPECT_TRUE(std::regex_match(log(), std::regex(kTime + " error: shown\n"))) << log();
}

TEST_F(SqueakTest, DivertedStandardOutputGoesToTheLogAtInfo) {
  Squeak::setThreshold(Squeak::info);
  Squeak::divertStandardOutput(true);
  std::cout << "No recon events found\n" << std::flush;
  Squeak::divertStandardOutput(false);
  EXPECT_EQ(without_times(log()), "TIME info: No recon events found\n");

  Squeak::setThreshold(Squeak::warning);
  Squeak::divertStandardOutput(true);
  std::cout << "below the threshold\n" << std::flush;
  Squeak::divertStandardOutput(false);
  EXPECT_EQ(without_times(log()), "TIME info: No recon events found\n");
}

// Writes the records of one case: the origin it sets (if any), then its text
// at warning, inside a handler of a framework exception when it says so.
struct RecordCase {
  std::string name;
  enum { kNone, kWithNumbers, kWithoutNumbers, kCleared } origin;
  bool in_handler;
  std::vector<std::string> pieces;  // written one after another
  std::string expected;             // the log, times replaced by "TIME"
};

class SqueakRecordTest : public SqueakTest, public ::testing::WithParamInterface<RecordCase> {};

void write_pieces(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) Squeak::mout(Squeak::warning) << piece;
}

TEST_P(SqueakRecordTest, HeaderNamesTimeLevelOriginAndMessage) {
  const RecordCase& c = GetParam();
  Squeak::setThreshold(Squeak::debug);
  if (c.origin == RecordCase::kWithNumbers || c.origin == RecordCase::kCleared) {
    Squeak::setOrigin("run7.jsonl:12", 7, -3);
  } else if (c.origin == RecordCase::kWithoutNumbers) {
    Squeak::setOrigin("run7.root entry 4");
  }
  if (c.origin == RecordCase::kCleared) Squeak::clearOrigin();
  if (c.in_handler) {
    try {
      throw Exceptions::Exception(Exceptions::recoverable, "No seed distance", "Geometry::GetSeedDistance");
    } catch (const Exceptions::Exception&) {
      write_pieces(c.pieces);
    }
  } else {
    write_pieces(c.pieces);
  }
  EXPECT_EQ(without_times(log()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SqueakRecordTest,
    ::testing::Values(
        RecordCase{"NoOrigin", RecordCase::kNone, false, {"one line\n"}, "TIME warning: one line\n"},
        RecordCase{"OriginWithNumbers",
                   RecordCase::kWithNumbers,
                   false,
                   {"one line\n"},
                   "TIME warning run7.jsonl:12: run 7 spill -3: one line\n"},
        RecordCase{"OriginWithoutNumbers",
                   RecordCase::kWithoutNumbers,
                   false,
                   {"one line\n"},
                   "TIME warning run7.root entry 4: run ? spill ?: one line\n"},
        RecordCase{"OriginCleared", RecordCase::kCleared, false, {"one line\n"}, "TIME warning: one line\n"},
        RecordCase{"PiecesUpToTheEndOfALineAreOneRecord",
                   RecordCase::kNone,
                   false,
                   {"first", " and", " last\n"},
                   "TIME warning: first and last\n"},
        RecordCase{"EachWrittenLineIsARecord",
                   RecordCase::kNone,
                   false,
                   {"first\n", "second\n"},
                   "TIME warning: first\nTIME warning: second\n"},
        RecordCase{"FurtherLinesFollowTheHeader",
                   RecordCase::kNone,
                   false,
                   {"heading", "\n  more\n  and more", "\n"},
                   "TIME warning: heading\n  more\n  and more\n"},
        // The map's stack trace of a caught failure: the header names the
        // failure, and the text follows as the map writes it.
        RecordCase{"StackTraceInAHandler",
                   RecordCase::kWithNumbers,
                   true,
                   {"Stack trace:", "\n  frame one\n  frame two", "\n"},
                   "TIME warning run7.jsonl:12: run 7 spill -3: No seed distance (at Geometry::GetSeedDistance)\n"
                   "Stack trace:\n  frame one\n  frame two\n"}),
    testing::CaseName<RecordCase>);

TEST_F(SqueakTest, FlushEndsARecordThatEndsNoLine) {
  Squeak::mout(Squeak::error) << "no end of line" << std::flush;
  Squeak::mout(Squeak::error) << "next" << std::endl;
  EXPECT_EQ(without_times(log()), "TIME error: no end of line\nTIME error: next\n");
}

TEST_F(SqueakTest, OriginBelongsToTheThreadThatSetIt) {
  Squeak::setOrigin("run7.jsonl:12", 7, 3);
  std::thread other([] { Squeak::mout(Squeak::error) << "elsewhere" << std::endl; });
  other.join();
  Squeak::mout(Squeak::error) << "here" << std::endl;
  EXPECT_EQ(without_times(log()), "TIME error: elsewhere\nTIME error run7.jsonl:12: run 7 spill 3: here\n");
}

// Threads that write their records in pieces at the same time: every
// record comes out whole, with its own thread's origin.
TEST_F(SqueakTest, RecordsOfThreadsWritingAtOnceStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Squeak::setOrigin("thread" + std::to_string(t), t, t);
      for (int r = 0; r < kRecords; ++r) Squeak::mout(Squeak::error) << "record " << r << " of " << t << '\n';
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(without_times(log()));
  const std::regex whole(R"(TIME error thread(\d): run (\d) spill (\d): record \d+ of (\d))");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    EXPECT_TRUE(match[1] == match[2] && match[2] == match[3] && match[3] == match[4]) << line;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

// A stream buffer that takes nothing, as a file on a full disk.
class RefusingBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(SqueakTest, RecordThatCannotBeWrittenMarksTheOutputBad) {
  RefusingBuffer refusing;
  std::ostream output(&refusing);
  Squeak::setOutput(&output);
  Squeak::mout(Squeak::error) << "lost" << std::endl;
  EXPECT_TRUE(output.bad());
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
