// The lines of a JSON lines input as kelm-seed takes them: blank lines
// skipped but counted, blanks stripped, lines above the maximum size not
// read (their length and numbers kept), a last line without a line feed;
// the same from a buffer and from byte ranges of a file cut anywhere, and
// a file that cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "chunks/JsonLines.hh"
#include "core/Exception.hh"

namespace KELM {
namespace {

constexpr std::size_t kMaxSpillSize = 16;

// What a reader handed on of one line, owning its text.
struct Taken {
  long number;
  std::string text;
  bool oversized;
  std::size_t length;
  std::optional<int> run;
  std::optional<int> spill;

  bool operator==(const Taken& other) const {
    return number == other.number && text == other.text && oversized == other.oversized && length == other.length &&
           run == other.run && spill == other.spill;
  }
};

void PrintTo(const Taken& line, std::ostream* out) {
  *out << line.number << ": '" << line.text << "'" << (line.oversized ? " oversized " : " ") << line.length;
}

std::function<void(const JsonLine&)> into(std::vector<Taken>& taken) {
  return [&taken](const JsonLine& line) {
    EXPECT_EQ(line.limit, line.oversized ? kMaxSpillSize : 0u);
    taken.push_back(
        {line.number, std::string(line.text), line.oversized, line.length, line.run_number, line.spill_number});
  };
}

// Blank lines, blanks around a text, a carriage return, a line of blanks and
// one of text above the limit, and a last line without a line feed.
const std::string kInput =
    "{\"a\":1}\n"
    "\n"
    "  \t \r\n"
    " {\"b\":2} \r\n"
    "{\"run_number\": 5, \"spill_number\": 6, \"x\": 1}\n"
    "                 \n"
    "0123456789abcdef\n"
    "last";

const std::vector<Taken> kExpected = {
    {1, "{\"a\":1}", false, 0, std::nullopt, std::nullopt},
    {4, "{\"b\":2}", false, 0, std::nullopt, std::nullopt},
    {5, "", true, 44, 5, 6},
    {6, "", true, 17, std::nullopt, std::nullopt},
    {7, "0123456789abcdef", false, 0, std::nullopt, std::nullopt},
    {8, "last", false, 0, std::nullopt, std::nullopt},
};

TEST(JsonLines, ABufferGivesEveryLineThatIsNotBlankWithItsNumber) {
  std::vector<Taken> taken;
  ReadJsonLines(kInput, 1, kMaxSpillSize, into(taken));
  EXPECT_EQ(taken, kExpected);
}

TEST(JsonLines, NumbersStartAtTheFirstLineGiven) {
  std::vector<Taken> taken;
  ReadJsonLines("x\n\ny\n", 41, kMaxSpillSize, into(taken));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].number, 41);
  EXPECT_EQ(taken[1].number, 43);
}

class JsonLinesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _path = std::filesystem::temp_directory_path() / ("kelm-json-lines-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream(_path, std::ios::binary) << kInput;
  }
  void TearDown() override { std::filesystem::remove(_path); }

  std::filesystem::path _path;
};

TEST_F(JsonLinesFileTest, RangesCutAnywhereGiveEveryLineOnce) {
  for (std::size_t cut = 1; cut <= kInput.size(); ++cut) {
    std::vector<Taken> taken;
    for (std::size_t begin = 0; begin < kInput.size(); begin += cut) {
      const long first_line = 1 + static_cast<long>(std::count(kInput.begin(), kInput.begin() + begin, '\n'));
      ReadJsonLinesOfFile(_path.string(), begin, begin + cut, first_line, kMaxSpillSize, into(taken));
    }
    EXPECT_EQ(taken, kExpected) << "ranges of " << cut << " bytes";
  }
}

TEST_F(JsonLinesFileTest, AFileThatCannotBeOpenedIsNamed) {
  const std::string missing = _path.string() + ".missing";
  try {
    ReadJsonLinesOfFile(missing, 0, 10, 1, kMaxSpillSize, [](const JsonLine&) {});
    FAIL() << "read a missing file";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_EQ(exc.GetMessage(), "cannot read " + missing + ": No such file or directory");
  }
}

}  // namespace
}  // namespace KELM
