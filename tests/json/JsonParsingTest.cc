// JsonWrapper::StringToJson against the jsoncpp reader it has always been:
// the same documents (every double bit for bit) for mutated texts and for
// the edge cases where parsers part ways, the nesting limit, and the
// messages of refused text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/Exception.hh"
#include "json/FastJsonDocument.hh"
#include "json/JsonWrapper.hh"
#include "tests/json/JsonDifferential.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

using testing::DocumentDifference;
using testing::kParseFailure;
using testing::Parsed;
using testing::ParseWithJsoncppAlone;

// Turns the host's exception into the same form as the reference's result. The location is checked
// here, so each refusal in these tests is held to it, and exceptions of other types pass through
// and fail the test. too_deep stays false: the host reports depth in its message.
Parsed parse_with_host(const std::string& text) {
  Parsed parsed;
  try {
    parsed.doc = JsonWrapper::StringToJson(text);
    parsed.accepted = true;
  } catch (const Exceptions::Exception& exc) {
    EXPECT_EQ(exc.GetLocation(), "JsonWrapper::StringToJson");
    parsed.message = exc.GetMessage();
  }
  return parsed;
}

// Empty when the host reads `text` as jsoncpp does, else what differs.
std::string mismatch(const std::string& text) {
  const Parsed expected = ParseWithJsoncppAlone(text);
  const Parsed actual = parse_with_host(text);
  // Settles whether the text is read at all before anything else, so below this point both readers
  // accepted it or both refused it. A text too deep for jsoncpp counts as refused.
  if (expected.accepted != actual.accepted) {
    return (expected.accepted ? "refused (" + actual.message + ")" : "accepted") + " where jsoncpp " +
           (expected.accepted ? "accepts" : "refuses (" + expected.message + ")");
  }
  if (expected.accepted) return DocumentDifference(expected.doc, actual.doc);
  // jsoncpp throws here and leaves no message to compare, so the host's need only speak of
  // nesting. The exact place is checked by the nesting cases.
  if (expected.too_deep) {
    return actual.message.find("nested deeper than 1000 levels") == std::string::npos
               ? "a nesting message expected, not " + actual.message
               : "";
  }
  return actual.message == expected.message ? "" : "message " + actual.message + ", jsoncpp's " + expected.message;
}

// Texts where parsers part ways: each read as jsoncpp reads it, whichever
// parser takes it.
struct EdgeCase {
  const char* name;
  // A std::string rather than a C string because NulAfterTheDocument holds a NUL byte: its four
  // bytes are the braces, the NUL and an x, and without the length the text would end after the
  // braces.
  std::string text;
};

// Several numbers sit on or beside rounding boundaries. 9007199254740993 is 2^53 + 1: exact as a
// 64-bit integer, but halfway between two doubles, so with ".0" rounding to even gives
// 9007199254740992. The long decimal is 1 + 2^-53, which rounds to 1. Half the smallest subnormal
// is about 2.47e-324, so -2.4e-324 rounds to -0 and -2.5e-324 to the subnormal itself.
const EdgeCase kEdgeCases[] = {
    {"RepeatedMemberLastWins", R"({"a": 1, "b": [2], "a": {"c": 3}, "b": "x"})"},
    {"MinusZeroInteger", "[-0]"},
    {"MinusZeroReal", "[-0.0, -0e5]"},
    {"LargestInt64AndBeyond", "[9223372036854775807, 9223372036854775808, -9223372036854775808]"},
    {"LargestUInt64", "[18446744073709551615]"},
    {"IntegersBeyond64Bits", "[18446744073709551616, -9223372036854775809]"},
    {"DoubleLimits", "[1.7976931348623157e308, 4.9e-324, 2.2250738585072011e-308, 1e-400]"},
    {"UnderflowToMinusZero", "[-1e-400, -2.4e-324, -2.5e-324, -4.9406564584124654e-324]"},
    {"HalfwayCases",
     "[9007199254740993, 9007199254740993.0, 2.2250738585072012e-308,"
     " 1.00000000000000011102230246251565404236316680908203125]"},
    {"DoubleOutOfRange", "[1e400]"},
    {"LongMantissa", "[0.1000000000000000055511151231257827, 123456789012345678901234567890]"},
    {"NonFiniteWords", "[NaN, Infinity, -Infinity]"},
    {"EscapedNul", R"(["a\u0000b", "\u0000"])"},
    {"SurrogatePair", R"(["\ud83d\ude00"])"},
    {"LoneHighSurrogate", R"(["\ud800"])"},
    {"LoneLowSurrogate", R"(["\udc00"])"},
    {"RawInvalidUtf8", "[\"st\xff\"]"},
    {"RawControlCharacter", "[\"a\tb\"]"},
    {"ByteOrderMark", "\xef\xbb\xbf{}"},
    {"NulAfterTheDocument", std::string("{}\0x", 4)},
    {"Comments", "/* c */ {\"a\": 1 // d\n}"},
    {"TrailingComma", "[1, 2,]"},
    {"LeadingZero", "[01]"},
    {"ScalarRoots", "\"text\""},
    {"EmptyContainers", R"({"": [], "b": {}, "c": [[], {}]})"},
    {"AllWhitespace", " \t\r\n[ 1 ,\r\n2 ]\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EdgeCase. It makes failures show the case's name rather than its contents.
void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }

class JsonParsingEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(JsonParsingEdgeCase, ReadsAsJsoncppReadsIt) { EXPECT_EQ(mismatch(GetParam().text), ""); }

INSTANTIATE_TEST_SUITE_P(Texts, JsonParsingEdgeCase, ::testing::ValuesIn(kEdgeCases), testing::CaseName<EdgeCase>);

// The texts mutated: a small spill, with finite numbers only and with the
// NaN and Infinity words the writer writes, and a document of every type.
std::vector<std::string> base_texts() {
  // The last text adds what the spill lacks, such as booleans, string escapes and an integer above
  // the signed 64-bit range.
  return {testing::SmallSpillText(false), testing::SmallSpillText(true),
          R"({"a": [1, 2.5, -0.0, 1e300, "x\u00e9", true, false, null, {"b": {}}], "c": [[], [[]], {}],)"
          R"( "d": "\ud83d\ude00", "e": -12, "f": 18446744073709551615})"};
}

TEST(JsonParsingDifferential, MutatedTextsGiveJsoncppsDocumentsAndMessages) {
  constexpr int kMutationsPerText = 8000;
  // One mutator serves the base texts in turn, so changing the first text or the count changes the
  // mutations of the later ones. The fixed seed makes a failure repeatable with the same standard
  // library.
  testing::JsonMutator mutator(20240611);
  int fast = 0;
  int failures = 0;
  int tried = 0;
  for (const std::string& base : base_texts()) {
    // The failure count is shared by the base texts: the fifth failure ends the whole run, and
    // tried then counts only the texts compared so far.
    for (int i = 0; i < kMutationsPerText && failures < 5; ++i, ++tried) {
      const std::string text = mutator.Mutate(base);
      // Parsed here only to count; the comparison below goes through StringToJson.
      if (FastJsonDocument(text).parsed()) ++fast;
      const std::string found = mismatch(text);
      if (!found.empty()) {
        ADD_FAILURE() << found << "\n  text: " << testing::Printable(text);
        ++failures;
      }
    }
  }
  // Both parsers must have had their share, or the comparison says little.
  EXPECT_GT(fast, tried / 10) << "texts the fast parser took";
  // With the full 24000 texts the count must lie strictly between 2400 and 21600.
  EXPECT_LT(fast, tried - tried / 10) << "texts the fast parser took";
}

// Nesting: a value within 1000 levels (the root's is 1) is read, one level
// deeper is refused with the place of the first value too deep.
struct NestingCase {
  const char* name;
  std::string text;
  int column;  // of the value too deep; 0 for a text that is read
  int line = 1;
};

// nested(3, "[", "7", "]") gives [[[7]]]. With an empty inside the deepest value is at the level
// given; a value inside lies one deeper, so 1000 lists around a 7 put it at level 1001.
std::string nested(int levels, const std::string& open, const std::string& inside, const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inside;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Columns count from 1 and name the first value at level 1001. Each {"a": takes 5 characters, so
// after 1000 of them the 7 stands in column 5001. After the sound part, 11 characters long, the
// first bracket is already at level 2, so the 1000th, in column 1011, is the one too deep. The
// byte order mark takes no column, and brackets in strings or comments add no level.
const NestingCase kNestingCases[] = {
    {"EmptyListsAtTheLimit", nested(1000, "[", "", "]"), 0},
    {"EmptyListsOneDeeper", nested(1001, "[", "", "]"), 1001},
    {"NumberAtTheLimit", nested(999, "[", "7", "]"), 0},
    {"NumberOneDeeper", nested(1000, "[", "7", "]"), 1001},
    {"ObjectsAtTheLimit", nested(999, "{\"a\":", "7", "}"), 0},
    {"ObjectsOneDeeper", nested(1000, "{\"a\":", "7", "}"), 5 * 1000 + 1},
    {"FarTooDeep", nested(2000, "[", "", "]"), 1001},
    {"TooDeepAfterASoundPart", "[[1, \"]\"], " + nested(1000, "[", "", "]") + "]", 11 + 999 + 1},
    {"TooDeepOnTheSecondLine", "[1,\r\n" + nested(1000, "[", "", "]") + "]", 1000, 2},
    {"TooDeepAfterAByteOrderMark", "\xef\xbb\xbf" + nested(1001, "[", "", "]"), 1001},
    {"TooDeepAfterComments", "/* [[ */ [ // ]]\n" + nested(1000, "[", "\"]]\"", "]") + "]", 1000, 2},
};

void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }

class JsonParsingNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(JsonParsingNesting, IsReadUpToTheLimitAndRefusedWithItsPlaceBeyond) {
  const NestingCase& c = GetParam();
  // Ties the table to jsoncpp itself: a jsoncpp with another limit fails here, apart from any
  // fault of the host.
  EXPECT_EQ(ParseWithJsoncppAlone(c.text).accepted, c.column == 0) << "jsoncpp's own limit";
  const Parsed parsed = parse_with_host(c.text);
  if (c.column == 0) {
    EXPECT_TRUE(parsed.accepted) << parsed.message;
    EXPECT_EQ(mismatch(c.text), "");
  } else {
    // Spelled out in full from the case, since the reference has no message for excessive depth.
    EXPECT_EQ(parsed.message, std::string(kParseFailure) + "Line " + std::to_string(c.line) + ", Column " +
                                  std::to_string(c.column) +
                                  ": Value nested deeper than 1000 levels of arrays and objects.");
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonParsingNesting, ::testing::ValuesIn(kNestingCases), testing::CaseName<NestingCase>);

// Refused text: one message, at the place of the first fault.
struct RefusedCase {
  const char* name;
  std::string text;
  // What follows the kParseFailure prefix, which the test adds. An end of text is placed one past
  // the last character: [1, 2 is refused in column 6.
  std::string message;
};

const RefusedCase kRefusedCases[] = {
    {"UnfinishedWord", "nul", "Line 1, Column 1: Syntax error: value, object or array expected."},
    {"MisspeltWord", "{\"a\": tru}", "Line 1, Column 7: Syntax error: value, object or array expected."},
    {"TextAfterTheDocument", "{} x", "Line 1, Column 4: Extra non-whitespace after JSON value."},
    {"MissingValueOnTheSecondLine", "{\n\"a\": }", "Line 2, Column 6: Syntax error: value, object or array expected."},
    {"UnclosedListAfterCrLf", "\r\n[1, 2", "Line 2, Column 6: Missing ',' or ']' in array declaration"},
    {"DoubleOutOfRange", "[1e400]", "Line 1, Column 2: '1e400' is not a number."},
    {"Empty", "", "Line 1, Column 1: Syntax error: value, object or array expected."},
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class JsonParsingRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(JsonParsingRefusal, NamesTheFirstFaultOnce) {
  const Parsed parsed = parse_with_host(GetParam().text);
  // Must stop the test, as an accepted text has no message to compare.
  ASSERT_FALSE(parsed.accepted);
  EXPECT_EQ(parsed.message, kParseFailure + GetParam().message);
  // Holds jsoncpp to the same message, so the table cannot drift from the reference.
  EXPECT_EQ(mismatch(GetParam().text), "");
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonParsingRefusal, ::testing::ValuesIn(kRefusedCases), testing::CaseName<RefusedCase>);

}  // namespace
}  // namespace KELM
