// JsonWrapper::StringToJson against the jsoncpp reader it has always been:
// the same documents (every double bit for bit) for mutated texts and for
// the edge cases where parsers part ways, the nesting limit, and the
// messages of refused text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "framework/Exception.hh"
#include "host/FastJsonDocument.hh"
#include "host/JsonWrapper.hh"
#include "host/SpillJsonText.hh"
#include "tests/host/JsonMutator.hh"
#include "tests/host/RichSpill.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

const char* const kFailure = "Failed to parse JSON text: ";

// What a reader made of a text: a document, or the message of its refusal.
struct Parsed {
  bool accepted = false;
  Json::Value doc;
  std::string message;
};

// The first error of jsoncpp's list ("* Line 1, Column 5\n  Problem\n"
// [more lines of the same error] ["* Line ..." of the next one]) in the
// host's one-line form: "Line 1, Column 5: Problem".
std::string first_jsoncpp_error(const std::string& errors) {
  std::istringstream lines(errors);
  std::string line;
  std::string first;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '*' && !first.empty()) break;
    const std::string trimmed = line.substr(line.find_first_not_of("* "));
    first += first.empty() ? trimmed : ": " + trimmed;
  }
  return first;
}

// The reference: jsoncpp alone, set up as the host's reader always was.
std::unique_ptr<Json::CharReader> reference_reader() {
  Json::CharReaderBuilder builder;
  builder["allowSpecialFloats"] = true;
  builder["failIfExtra"] = true;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

Parsed parse_with_jsoncpp(const std::string& text) {
  static const std::unique_ptr<Json::CharReader> reader = reference_reader();
  Parsed parsed;
  std::string errors;
  try {
    parsed.accepted = reader->parse(text.data(), text.data() + text.size(), &parsed.doc, &errors);
  } catch (const Json::Exception&) {
    parsed.message = "nested too deep";
    return parsed;
  }
  if (!parsed.accepted) parsed.message = kFailure + first_jsoncpp_error(errors);
  return parsed;
}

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

std::uint64_t bits(double value) {
  std::uint64_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// The first difference between two documents, "at <path>: <what>", or
// nothing. Doubles are compared bit for bit: operator== takes NaN for
// unequal to itself and -0 for equal to +0.
std::string difference(const Json::Value& a, const Json::Value& b, const std::string& path = "/") {
  if (a.type() != b.type()) {
    return "at " + path + ": types " + std::to_string(a.type()) + " and " + std::to_string(b.type());
  }
  switch (a.type()) {
    case Json::realValue:
      if (bits(a.asDouble()) != bits(b.asDouble())) return "at " + path + ": doubles of other bits";
      return "";
    case Json::arrayValue:
      if (a.size() != b.size()) return "at " + path + ": lists of other lengths";
      for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
        const std::string found = difference(a[i], b[i], path + std::to_string(i) + "/");
        if (!found.empty()) return found;
      }
      return "";
    case Json::objectValue: {
      if (a.getMemberNames() != b.getMemberNames()) return "at " + path + ": other member names";
      for (const std::string& name : a.getMemberNames()) {
        const std::string found = difference(a[name], b[name], path + name + "/");
        if (!found.empty()) return found;
      }
      return "";
    }
    default:
      return a == b ? "" : "at " + path + ": other values";
  }
}

// The text with its bytes outside printable ASCII as \xNN, for messages.
std::string printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      const char* const digits = "0123456789abcdef";
      shown += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
    }
  }
  return shown;
}

// Empty when the host reads `text` as jsoncpp does, else what differs.
std::string mismatch(const std::string& text) {
  const Parsed expected = parse_with_jsoncpp(text);
  const Parsed actual = parse_with_host(text);
  if (expected.accepted != actual.accepted) {
    return (expected.accepted ? "refused (" + actual.message + ")" : "accepted") + " where jsoncpp " +
           (expected.accepted ? "accepts" : "refuses (" + expected.message + ")");
  }
  if (expected.accepted) return difference(expected.doc, actual.doc);
  if (expected.message == "nested too deep") {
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
  std::string text;
};

const EdgeCase kEdgeCases[] = {
    {"RepeatedMemberLastWins", R"({"a": 1, "b": [2], "a": {"c": 3}, "b": "x"})"},
    {"MinusZeroInteger", "[-0]"},
    {"MinusZeroReal", "[-0.0, -0e5]"},
    {"LargestInt64AndBeyond", "[9223372036854775807, 9223372036854775808, -9223372036854775808]"},
    {"LargestUInt64", "[18446744073709551615]"},
    {"IntegersBeyond64Bits", "[18446744073709551616, -9223372036854775809]"},
    {"DoubleLimits", "[1.7976931348623157e308, 4.9e-324, 2.2250738585072011e-308, 1e-400]"},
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

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }

class JsonParsingEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(JsonParsingEdgeCase, ReadsAsJsoncppReadsIt) { EXPECT_EQ(mismatch(GetParam().text), ""); }

INSTANTIATE_TEST_SUITE_P(Texts, JsonParsingEdgeCase, ::testing::ValuesIn(kEdgeCases), testing::CaseName<EdgeCase>);

// The texts mutated: a small spill with every kind of content, once with
// finite numbers only and once with the NaN and Infinity words the writer
// writes; and a document of every JSON type. Small, since jsoncpp reads
// about 4 MB/s.
const char* const kSmallSpill = R"({"daq_event_type":"physics_event","errors":{"A":["x","y"],"B":[]},)"
    R"("recon_events":[{"sci_fi_event":{"helical_tracks":[{"charge":-1,"fit_covariance":[0.5,0,0,0,0.5,0,0,0,)"
    R"(0.25,4,-0.012,-0.015,1e-4],"momentum":{"x":18,"y":9.5,"z":201},"position":{"x":12.5,"y":-3.25,"z":1100},)"
    R"("radius":85.25,"sz_intercept":-4,"sz_slope":0.1,"tracker_number":0}],"seeds":[{"covariance":[1,0,0,2],)"
    R"("pr_track":"#/recon_events/0/sci_fi_event/helical_tracks/0","state_vector":[1.5,FINITE],"track_model":1,)"
    R"("tracker_number":0},{"covariance":[],"pr_track":null,"state_vector":[],"track_model":0,)"
    R"("tracker_number":1}],"straight_tracks":[{"fit_covariance":[0.2,0,0,1e-4,0.2,0,0,1e-4],)"
    R"("momentum":{"x":2,"y":-4,"z":200},"position":{"x":3,"y":4,"z":-1100},"tracker_number":1}]}},)"
    R"({"sci_fi_event":null},null],"run_number":7,"spill_number":1})";

std::vector<std::string> base_texts() {
  std::string finite = kSmallSpill;
  std::string non_finite = kSmallSpill;
  finite.replace(finite.find("FINITE"), 6, "-0.0");
  non_finite.replace(non_finite.find("FINITE"), 6, "NaN,-Infinity");
  return {finite, non_finite,
          R"({"a": [1, 2.5, -0.0, 1e300, "x\u00e9", true, false, null, {"b": {}}], "c": [[], [[]], {}],)"
          R"( "d": "\ud83d\ude00", "e": -12, "f": 18446744073709551615})"};
}

TEST(JsonParsingDifferential, MutatedTextsGiveJsoncppsDocumentsAndMessages) {
  constexpr int kMutationsPerText = 8000;
  testing::JsonMutator mutator(20240611);
  int fast = 0;
  int failures = 0;
  int tried = 0;
  for (const std::string& base : base_texts()) {
    for (int i = 0; i < kMutationsPerText && failures < 5; ++i, ++tried) {
      const std::string text = mutator.Mutate(base);
      if (FastJsonDocument(text).parsed()) ++fast;
      const std::string found = mismatch(text);
      if (!found.empty()) {
        ADD_FAILURE() << found << "\n  text: " << printable(text);
        ++failures;
      }
    }
  }
  // Both parsers must have had their share, or the comparison says little.
  EXPECT_GT(fast, tried / 10) << "texts the fast parser took";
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

std::string nested(int levels, const std::string& open, const std::string& inside, const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inside;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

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
};

void PrintTo(const NestingCase& c, std::ostream* out) { *out << c.name; }

class JsonParsingNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(JsonParsingNesting, IsReadUpToTheLimitAndRefusedWithItsPlaceBeyond) {
  const NestingCase& c = GetParam();
  EXPECT_EQ(parse_with_jsoncpp(c.text).accepted, c.column == 0) << "jsoncpp's own limit";
  const Parsed parsed = parse_with_host(c.text);
  if (c.column == 0) {
    EXPECT_TRUE(parsed.accepted) << parsed.message;
    EXPECT_EQ(mismatch(c.text), "");
  } else {
    EXPECT_EQ(parsed.message, std::string(kFailure) + "Line " + std::to_string(c.line) + ", Column " +
                                  std::to_string(c.column) +
                                  ": Value nested deeper than 1000 levels of arrays and objects.");
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonParsingNesting, ::testing::ValuesIn(kNestingCases),
                         testing::CaseName<NestingCase>);

// Refused text: one message, at the place of the first fault.
struct RefusedCase {
  const char* name;
  std::string text;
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
  ASSERT_FALSE(parsed.accepted);
  EXPECT_EQ(parsed.message, kFailure + GetParam().message);
  EXPECT_EQ(mismatch(GetParam().text), "");
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonParsingRefusal, ::testing::ValuesIn(kRefusedCases),
                         testing::CaseName<RefusedCase>);

}  // namespace
}  // namespace KELM
