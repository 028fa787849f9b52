// The shortest-digits writer against std::to_chars, which wrote the
// numbers of the spill text before (with ".0" after an integer's text): the same bytes for every double of the
// sample spills, for doubles at the edges of the notations and of the
// format, and for random bit patterns.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json/ShortestDouble.hh"

namespace KELM {
namespace {

std::string reference_text(double value) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string shortest_text(double value) {
  char text[kShortestDoubleSize];
  return std::string(text, WriteShortestDouble(text, value));
}

// The text of a double in the spill text before: std::to_chars', and ".0"
// after one with neither a point nor an exponent.
std::string reference_real_text(double value) {
  const std::string text = reference_text(value);
  return text.find_first_of(".e") == std::string::npos ? text + ".0" : text;
}

std::string shortest_real_text(double value) {
  char text[kShortestRealSize];
  return std::string(text, WriteShortestReal(text, value));
}

double from_bits(std::uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The first double whose text (of WriteShortestDouble, or of
// WriteShortestReal) differs from what it was before, as a message; empty
// when none does.
template <typename Doubles>
std::string first_difference(const Doubles& values) {
  for (const double value : values) {
    if (!std::isfinite(value)) continue;
    const std::string expected = reference_text(value);
    const std::string written = shortest_text(value);
    if (written != expected) return expected + " written as " + written;
    const std::string expected_real = reference_real_text(value);
    const std::string written_real = shortest_real_text(value);
    if (written_real != expected_real) return expected_real + " written as " + written_real;
  }
  return "";
}

// Every number of a JSON lines file: each token that a number starts,
// outside strings, read as a double.
std::vector<double> numbers_of_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  std::vector<double> numbers;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      numbers.push_back(std::strtod(text.c_str() + i, &end));
      i = static_cast<std::size_t>(end - text.c_str()) - 1;
    }
  }
  return numbers;
}

TEST(ShortestDouble, WritesEveryNumberOfTheSampleSpillsAsToChars) {
  const std::vector<double> numbers = numbers_of_file(KELM_EXAMPLES_DIR "/sample_spills.jsonl");
  ASSERT_GT(numbers.size(), 1000u);
  EXPECT_EQ(first_difference(numbers), "");
}

TEST(ShortestDouble, WritesTheEdgesOfTheNotationsAndTheFormatAsToChars) {
  std::vector<double> edges = {0.0,
                               -0.0,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::nextafter(std::numeric_limits<double>::min(), 0.0),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::epsilon(),
                               9007199254740992.0,
                               9007199254740993.0,
                               18014398509481988.0,
                               1152921504606846976.0,
                               123456789012345683968.0,
                               -1e21,
                               0.1,
                               0.3,
                               2.0 / 3.0,
                               1.0,
                               -3.0,
                               100.0,
                               1.5e300,
                               4.9e-324};
  // Every power of ten and its neighbours, where fixed notation gives way
  // to scientific; integers up to 2^70, many beyond 2^53.
  for (int exponent = -325; exponent <= 308; ++exponent) {
    const double power = std::pow(10.0, exponent);
    for (const double value : {power, 1.5 * power, 12345.678 * power, 9.999999 * power}) {
      edges.insert(edges.end(), {value, -value, std::nextafter(value, 0.0), std::nextafter(value, HUGE_VAL)});
    }
  }
  for (int shift = 0; shift <= 70; ++shift) {
    const double power = std::ldexp(1.0, shift);
    edges.insert(edges.end(), {power, power + 1, power - 1, std::nextafter(power, HUGE_VAL), 3 * power + 7});
  }
  EXPECT_EQ(first_difference(edges), "");
}

TEST(ShortestDouble, WritesRandomBitPatternsAsToChars) {
  std::mt19937_64 random(29);
  std::vector<double> values;
  for (int i = 0; i < 2000000; ++i) {
    const std::uint64_t bits = random();
    values.push_back(from_bits(bits));
    // Subnormals, and integers of a random size.
    values.push_back(from_bits(bits >> 12));
    values.push_back(static_cast<double>(bits >> (bits % 64)));
  }
  EXPECT_EQ(first_difference(values), "");
}

// Decimals of every digit count with the point before, inside and after
// their digits: the notations' cases one by one, which random bit patterns
// (nearly all of 16 or 17 digits) seldom reach.
TEST(ShortestDouble, WritesDecimalsOfEveryLengthAndPlaceOfThePointAsToChars) {
  std::mt19937_64 random(31);
  std::vector<double> values;
  for (int count = 1; count <= 17; ++count) {
    for (int exponent = -30; exponent <= 30; ++exponent) {
      for (int draw = 0; draw < 20; ++draw) {
        std::string text = std::to_string(1 + random() % 9);
        while (static_cast<int>(text.size()) < count) text += static_cast<char>('0' + random() % 10);
        text += "e" + std::to_string(exponent);
        values.push_back(std::strtod(text.c_str(), nullptr));
      }
    }
  }
  EXPECT_EQ(first_difference(values), "");
}

}  // namespace
}  // namespace KELM
