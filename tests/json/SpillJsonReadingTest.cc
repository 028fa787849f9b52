// The spill reader over its two documents: text read through simdjson's
// document (DataFromJsonText, and the text converter StringDataConverter,
// which reads the same way) and through jsoncpp's Json::Value (the
// document converter) gives the same spill or the same message, for mutated spills
// and for the cases where the documents differ in what they hold (repeated
// names, kinds of numbers); non-finite numbers in their three written
// forms; invalid UTF-8 refused on every path; nesting beyond the limit
// refused also where the reader would not look.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <json/value.h>

#include "conversion/JsonCppSpillConverter.hh"
#include "conversion/StringDataConverter.hh"
#include "core/Exception.hh"
#include "json/FastJsonDocument.hh"
#include "json/SpillJsonText.hh"
#include "tests/json/JsonDifferential.hh"
#include "tests/support/CaseName.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

using testing::kParseFailure;
using testing::Parsed;
using testing::ParseWithJsoncppAlone;
using testing::SmallSpillText;

// A spill, or the message and location of the failure to read one.
struct Outcome {
  std::unique_ptr<Data> data;
  std::string message;
  std::string location;
};

template <typename Read>
Outcome outcome_of(Read read) {
  Outcome outcome;
  try {
    outcome.data = read();
  } catch (const Exceptions::Exception& exc) {
    outcome.message = exc.GetMessage();
    outcome.location = exc.GetLocation();
  }
  return outcome;
}

Outcome through_text(const std::string& text) {
  return outcome_of([&] { return std::unique_ptr<Data>(DataFromJsonText(text)); });
}

// The converters' road: jsoncpp's document, then the spill converter.
Outcome through_document(const Json::Value& doc) {
  return outcome_of([&] { return std::unique_ptr<Data>(JsonCppSpillConverter().convert(&doc)); });
}

// The converters' road from text: StringDataConverter, which reads straight
// into the spill what simdjson accepts.
Outcome through_converter(const std::string& text) {
  return outcome_of([&] { return std::unique_ptr<Data>(StringDataConverter().convert(&text)); });
}

// Expects `road` (named `name`) to give for `text` what jsoncpp's document
// gives: the same spill, or the same failure; false when it does not.
bool same_as_the_document(const Outcome& road, const char* name, const std::string& text, const Parsed& parsed,
                          const Outcome& reference) {
  if (!parsed.accepted) {
    EXPECT_EQ(road.data, nullptr) << name << " read text jsoncpp refuses: " << testing::Printable(text);
    const bool same =
        parsed.too_deep ? road.message.find("nested deeper") != std::string::npos : road.message == parsed.message;
    EXPECT_TRUE(same) << name << ": " << road.message << " where jsoncpp says " << parsed.message
                      << "\n  text: " << testing::Printable(text);
    return !road.data && same;
  }
  if (reference.data && road.data) {
    testing::ExpectSameData(*reference.data, *road.data);
    return !::testing::Test::HasFailure();
  }
  EXPECT_EQ(road.message, reference.message) << name << ": " << testing::Printable(text);
  EXPECT_EQ(road.location, reference.location) << name;
  return road.message == reference.message && road.location == reference.location;
}

// Expects DataFromJsonText and the converter to give the same spill, or the
// same failure, as jsoncpp's document for `text`; false when one does not.
bool same_on_every_road(const std::string& text) {
  const Parsed parsed = ParseWithJsoncppAlone(text);
  const Outcome reference = parsed.accepted ? through_document(parsed.doc) : Outcome{};
  const bool text_road = same_as_the_document(through_text(text), "DataFromJsonText", text, parsed, reference);
  return same_as_the_document(through_converter(text), "StringDataConverter", text, parsed, reference) && text_road;
}

TEST(SpillJsonReadingDifferential, MutatedSpillsGiveTheSameSpillOrMessageOnEveryRoad) {
  constexpr int kMutationsPerText = 5000;
  testing::JsonMutator mutator(77);
  int fast = 0;
  int tried = 0;
  for (const bool non_finite : {false, true}) {
    for (int i = 0; i < kMutationsPerText; ++i, ++tried) {
      const std::string text = mutator.Mutate(SmallSpillText(non_finite));
      if (FastJsonDocument(text).parsed()) ++fast;
      if (!same_on_every_road(text)) return;
    }
  }
  // Both roads must have had their share, or the comparison says little.
  EXPECT_GT(fast, tried / 10) << "spills read through simdjson's document";
  EXPECT_LT(fast, tried - tried / 10) << "spills read through simdjson's document";
}

// Texts where the two documents hold things differently: simdjson keeps
// repeated names and document order, jsoncpp the last of each name, sorted.
struct EdgeCase {
  const char* name;
  std::string text;
};

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.name; }

const std::string kSpillStart = R"({"daq_event_type": "physics_event", "run_number": 7, "spill_number": 1)";
const std::string kRepeatedModules = kSpillStart + R"(, "errors": {"A": 5, "B": ["b"], "A": ["a1", "a2"]}})";
const std::string kFaultyModules = kSpillStart + R"(, "errors": {"Zeta": 1, "Alpha": 2}})";

const EdgeCase kEdgeCases[] = {
    {"RepeatedMemberTheLastCounts", R"({"daq_event_type": 5, "run_number": "x", "daq_event_type": "calib",)"
                                    R"( "spill_number": 2, "run_number": 3})"},
    {"RepeatedBadMemberFirstIsIgnored", kSpillStart + R"(, "recon_events": 5, "recon_events": []})"},
    {"RepeatedModuleTheLastCounts", kRepeatedModules},
    {"FaultyModulesReportedByName", kFaultyModules},
    {"IntegralRealsAreIntegers", R"({"daq_event_type": "", "run_number": 7.0, "spill_number": 1e0})"},
    {"MinusZeroIntegerIsAnInteger", R"({"daq_event_type": "", "run_number": -0, "spill_number": -0.0})"},
    {"IntegerBeyond32Bits", R"({"daq_event_type": "", "run_number": 2147483648, "spill_number": 1})"},
    {"IntegerBeyond63Bits", R"({"daq_event_type": "", "run_number": 9223372036854775808, "spill_number": 1})"},
    {"NumberKindsInAList", kSpillStart + R"(, "recon_events": [{"sci_fi_event": {"seeds": [{"tracker_number": 0,)"
                                         R"( "track_model": 0, "state_vector": [-0, -0.0, 18446744073709551615,)"
                                         R"( -9223372036854775808], "covariance": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10,)"
                                         R"( 11, 12, 13, 14, 15, 16]}]}}]})"},
    {"ReferenceToATrackOfALaterEvent",
     kSpillStart + R"(, "recon_events": [{"sci_fi_event": {"seeds": [{"tracker_number": 0, "track_model": 0,)"
                   R"( "state_vector": [], "covariance": [],)"
                   R"( "pr_track": "#/recon_events/1/sci_fi_event/straight_tracks/0"}]}},)"
                   R"( {"sci_fi_event": {"straight_tracks": [{"tracker_number": 1,)"
                   R"( "position": {"x": 1, "y": 2, "z": 3},)"
                   R"( "momentum": {"x": 0, "y": 0, "z": 1}, "fit_covariance": [1, 0, 0, 1, 1, 0, 0, 1]}]}}]})"},
    {"NullDocument", "null"},
    {"ListDocument", "[]"},
};

class SpillJsonReadingEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SpillJsonReadingEdgeCase, GivesTheSameSpillOrMessageOnEveryRoad) {
  ASSERT_TRUE(FastJsonDocument(GetParam().text).parsed()) << "a text for simdjson's document";
  EXPECT_TRUE(same_on_every_road(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Texts, SpillJsonReadingEdgeCase, ::testing::ValuesIn(kEdgeCases), testing::CaseName<EdgeCase>);

TEST(SpillJsonReadingEdgeCase, RepeatedNamesAndSortedModulesAreReadAsJsoncppHoldsThem) {
  const std::unique_ptr<Data> data(DataFromJsonText(kRepeatedModules));
  const Spill::ErrorMap expected = {{"A", {"a1", "a2"}}, {"B", {"b"}}};
  EXPECT_EQ(data->GetSpill()->GetErrors(), expected);
  EXPECT_EQ(through_text(kFaultyModules).message, "errors/Alpha: expected a list of strings");
}

// A track with `radius` and the first entry of `fit_covariance` given as
// `value`, and a `charge` of `charge`.
std::string spill_with_track_values(const std::string& value, const std::string& charge = "1") {
  return kSpillStart +
         R"(, "recon_events": [{"sci_fi_event": {"helical_tracks": [{"tracker_number": 0,)"
         R"( "charge": )" +
         charge +
         R"(, "position": {"x": 1, "y": 2, "z": 3},)"
         R"( "momentum": {"x": 4, "y": 5, "z": 6}, "radius": )" +
         value + R"(, "sz_slope": 0.5, "sz_intercept": 1, "fit_covariance": [)" + value +
         R"(, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]}]}}]})";
}

// The three forms a writer gives a non-finite number, and look-alikes.
struct NonFiniteCase {
  const char* name;
  const char* value;
  std::optional<double> expected;  // nothing: refused
};

void PrintTo(const NonFiniteCase& c, std::ostream* out) { *out << c.name; }

constexpr double kInfinity = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const NonFiniteCase kNonFiniteCases[] = {
    {"BareNaN", "NaN", kNaN},
    {"BareInfinity", "Infinity", kInfinity},
    {"BareMinusInfinity", "-Infinity", -kInfinity},
    {"Null", "null", kNaN},
    {"NaNText", R"("NaN")", kNaN},
    {"InfinityText", R"("Infinity")", kInfinity},
    {"MinusInfinityText", R"("-Infinity")", -kInfinity},
    {"LowerCaseText", R"("nan")", std::nullopt},
    {"ShortText", R"("inf")", std::nullopt},
    {"TextWithASpace", R"("Infinity ")", std::nullopt},
    {"PlusInfinityText", R"("+Infinity")", std::nullopt},
    {"EmptyText", R"("")", std::nullopt},
    {"Boolean", "true", std::nullopt},
};

// Bit for bit, NaN payloads included: the object representation is what is
// compared.
bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;  // NOLINT(bugprone-suspicious-memory-comparison)
}

class SpillJsonNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(SpillJsonNonFinite, IsReadWhereANumberIsExpectedOnBothRoads) {
  const std::string text = spill_with_track_values(GetParam().value);
  const Parsed parsed = ParseWithJsoncppAlone(text);
  ASSERT_TRUE(parsed.accepted) << parsed.message;
  const Outcome outcomes[] = {through_text(text), through_document(parsed.doc)};
  for (const Outcome& outcome : outcomes) {
    if (!GetParam().expected) {
      EXPECT_EQ(outcome.message, "recon_events/0/sci_fi_event/helical_tracks/0/radius: expected a number");
      continue;
    }
    ASSERT_NE(outcome.data, nullptr) << outcome.message;
    const SciFiHelicalPRTrack& track =
        *(*outcome.data->GetSpill()->GetReconEvents())[0]->GetSciFiEvent()->helical_tracks()[0];
    EXPECT_TRUE(same_bits(track.radius(), *GetParam().expected)) << track.radius();
    EXPECT_TRUE(same_bits(track.fit_covariance()[0], *GetParam().expected)) << track.fit_covariance()[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, SpillJsonNonFinite, ::testing::ValuesIn(kNonFiniteCases),
                         testing::CaseName<NonFiniteCase>);

TEST(SpillJsonNonFinite, IsNoIntegerInAnyForm) {
  for (const char* charge : {"null", R"("NaN")", "NaN"}) {
    EXPECT_EQ(through_text(spill_with_track_values("1", charge)).message,
              "recon_events/0/sci_fi_event/helical_tracks/0/charge: expected an integer")
        << charge;
  }
}

// Strings the reader keeps must be valid UTF-8, raw or escaped, on every
// road; jsoncpp's document holds whatever bytes the text gave.
struct Utf8Case {
  const char* name;
  const char* replace;  // in the small spill
  std::string by;
  const char* message;  // nothing: read
};

void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

const Utf8Case kUtf8Cases[] = {
    {"InvalidByteInTheEventType", "\"physics_event\"", "\"st\xff\"", "daq_event_type: not valid UTF-8"},
    {"TruncatedSequence", "\"physics_event\"", "\"caf\xc3\"", "daq_event_type: not valid UTF-8"},
    {"OverlongSlash", "\"physics_event\"", "\"\xc0\xaf\"", "daq_event_type: not valid UTF-8"},
    {"EncodedSurrogate", "\"physics_event\"", "\"\xed\xa0\x80\"", "daq_event_type: not valid UTF-8"},
    {"EscapedLoneSurrogate", "\"physics_event\"", R"("\udc00")", "daq_event_type: not valid UTF-8"},
    {"BeyondTheLastCodePoint", "\"physics_event\"", "\"\xf4\x90\x80\x80\"", "daq_event_type: not valid UTF-8"},
    {"InvalidErrorMessage", "\"y\"", "\"y\xfe\"", "errors/A/1: not valid UTF-8"},
    {"InvalidModuleName", "\"B\"", "\"B\xff\"", "errors: a module name is not valid UTF-8"},
    {"InvalidTrackAddress", "helical_tracks/0\"", "helical_tracks/0\xff\"",
     "recon_events/0/sci_fi_event/seeds/0/pr_track: not valid UTF-8"},
    {"ValidTwoByteCharacter", "\"physics_event\"", "\"caf\xc3\xa9\"", nullptr},
    {"ValidEscapedPair", "\"physics_event\"", R"("\ud83d\ude00")", nullptr},
    {"ValidFourByteCharacter", "\"physics_event\"", "\"\xf0\x9f\x98\x80\"", nullptr},
};

class SpillJsonUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(SpillJsonUtf8, InvalidTextIsRefusedOnEveryRoad) {
  std::string text = SmallSpillText(false);
  text.replace(text.find(GetParam().replace), std::strlen(GetParam().replace), GetParam().by);
  const Parsed parsed = ParseWithJsoncppAlone(text);
  ASSERT_TRUE(parsed.accepted) << parsed.message;
  const Outcome outcomes[] = {through_text(text), through_document(parsed.doc)};
  for (const Outcome& outcome : outcomes) {
    if (GetParam().message) {
      EXPECT_EQ(outcome.message, GetParam().message);
      EXPECT_EQ(outcome.location, "SpillJsonReader::ReadSpillDocument");
    } else {
      ASSERT_NE(outcome.data, nullptr) << outcome.message;
      EXPECT_EQ(outcome.data->GetSpill()->GetDaqEventType(), parsed.doc["daq_event_type"].asString());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Strings, SpillJsonUtf8, ::testing::ValuesIn(kUtf8Cases), testing::CaseName<Utf8Case>);

std::string nested_lists(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The spill reader reads only the members it knows, but the text as a
// whole must be within the nesting limit on every road.
TEST(SpillJsonNesting, TextTooDeepIsRefusedWithItsPlaceEvenInAnUnreadMember) {
  const std::string too_deep = kSpillStart + R"(, "unread": )" + nested_lists(1000) + "}";
  const Outcome refused = through_text(too_deep);
  EXPECT_EQ(refused.data, nullptr);
  const std::string column = std::to_string(kSpillStart.size() + std::string(R"(, "unread": )").size() + 1000);
  EXPECT_EQ(refused.message, kParseFailure + ("Line 1, Column " + column) +
                                 ": Value nested deeper than 1000 levels of arrays and objects.");
  EXPECT_EQ(refused.location, "JsonWrapper::StringToJson");
  EXPECT_NE(through_text(kSpillStart + R"(, "unread": )" + nested_lists(999) + "}").data, nullptr);
}

TEST(SpillJsonNesting, FarTooDeepTextIsAFrameworkFailure) {
  EXPECT_EQ(
      through_text(nested_lists(2000)).message,
      std::string(kParseFailure) + "Line 1, Column 1001: Value nested deeper than 1000 levels of arrays and objects.");
}

}  // namespace
}  // namespace KELM
