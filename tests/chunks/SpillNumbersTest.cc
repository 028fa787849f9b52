// The run and spill numbers found in text that is not read as a spill: the
// member forms that give a number and those that do not, the first member
// winning, the 32-bit limit, and text given in pieces.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chunks/SpillNumbers.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

// One text and the numbers the scanner must report for it; an empty optional means that no number
// may be reported.
struct NumbersCase {
  const char* name;
  std::string text;
  std::optional<int> run;
  std::optional<int> spill;
};

// Found by googletest through argument-dependent lookup, so a failure shows the row's name instead
// of the struct's bytes.
void PrintTo(const NumbersCase& row, std::ostream* out) { *out << row.name; }

// In FirstWinsEvenBeyond32Bits, 99999999999 does not fit an int but still uses up the run number,
// so the later 2 is ignored. A quoted "7" or a minus without digits uses up nothing, and the next
// member counts. In QuoteClosingOneNameOpensTheNext, the quote after run_number is followed by no
// colon, so it serves as the opening quote of spill_number, which gives 6.
const NumbersCase kCases[] = {
    {"Plain", R"({"run_number": 7, "spill_number": 3})", 7, 3},
    {"Compact", R"({"run_number":7,"spill_number":-3})", 7, -3},
    {"EveryBlank", "{\"run_number\" \t\n\r\f\v: \t\n\r\f\v12", 12, std::nullopt},
    {"Nested", R"({"x": {"y": [{"spill_number": 5}]}})", std::nullopt, 5},
    {"AnEscapedQuoteClosesNoName", R"({"note": "\"run_number\": 4"})", std::nullopt, std::nullopt},
    {"FirstMemberWins", R"({"run_number": 1, "run_number": 2})", 1, std::nullopt},
    {"FirstWinsEvenBeyond32Bits", R"({"run_number": 99999999999, "run_number": 2})", std::nullopt, std::nullopt},
    {"NotANumberIsNoMember", R"({"run_number": "7", "run_number": 8})", 8, std::nullopt},
    {"MinusWithoutDigits", R"({"run_number": -x, "run_number": 9})", 9, std::nullopt},
    {"Limits", R"({"run_number": -2147483648, "spill_number": 2147483647})", -2147483648, 2147483647},
    {"JustBeyondTheLimits", R"({"run_number": -2147483649, "spill_number": 2147483648})", std::nullopt, std::nullopt},
    {"LeadingZeros", R"({"run_number": 0000000000000000000042})", 42, std::nullopt},
    {"ADecimalGivesItsWholePart", R"({"run_number": 7.5})", 7, std::nullopt},
    {"EndsInTheNumber", R"({"spill_number": 123)", std::nullopt, 123},
    {"LongerName", R"({"run_numbers": 7})", std::nullopt, std::nullopt},
    {"QuoteClosingAnotherNameOpensOne", R"("x"run_number": 6)", 6, std::nullopt},
    {"QuoteClosingOneNameOpensTheNext", R"("run_number"spill_number": 6)", std::nullopt, 6},
    {"NameRightAfterAColon", R"({"run_number":"spill_number": 6})", std::nullopt, 6},
    {"EmptyQuotesBeforeAName", R"(""run_number": 5)", 5, std::nullopt},
    {"Nothing", "no numbers here", std::nullopt, std::nullopt},
};

class SpillNumbersTest : public ::testing::TestWithParam<NumbersCase> {};

TEST_P(SpillNumbersTest, GivesWhatTheTextGives) {
  SpillNumberScanner numbers;
  numbers.Scan(GetParam().text);
  EXPECT_EQ(numbers.RunNumber(), GetParam().run);
  EXPECT_EQ(numbers.SpillNumber(), GetParam().spill);
}

// The scanner has to carry a half-read name, blank run or number from one Scan to the next: 123
// cut after its 1 must still give 123, not 1 or 23.
TEST_P(SpillNumbersTest, GivesTheSameInPiecesCutAnywhere) {
  const std::string& text = GetParam().text;
  // Cuts at 0 and at text.size() are included, so an empty first or last piece must change
  // nothing.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // A fresh scanner for each cut, since the first member wins and numbers kept from an earlier
    // cut would hide a failure.
    SpillNumberScanner numbers;
    numbers.Scan(std::string_view(text).substr(0, cut));
    numbers.Scan(std::string_view(text).substr(cut));
    EXPECT_EQ(numbers.RunNumber(), GetParam().run) << "cut at " << cut;
    EXPECT_EQ(numbers.SpillNumber(), GetParam().spill) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, SpillNumbersTest, ::testing::ValuesIn(kCases), testing::CaseName<NumbersCase>);

}  // namespace
}  // namespace KELM
