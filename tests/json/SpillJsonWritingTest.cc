// The spill text writer against the document writer and jsoncpp's text of
// that document, which is what DataToJsonText wrote before: the same
// document (types, and doubles bit for bit), the same members in the same
// order, the same strings; the three forms of non-finite numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "json/FastJsonDocument.hh"
#include "json/JsonWrapper.hh"
#include "json/SpillJsonText.hh"
#include "json/SpillJsonWriter.hh"
#include "tests/json/JsonDifferential.hh"
#include "tests/support/CaseName.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

using testing::DocumentDifference;
using ::testing::HasSubstr;
using testing::MakeRichData;
using testing::ParseWithJsoncppAlone;

// jsoncpp's text of the spill's document: DataToJsonText as it was.
std::string jsoncpp_text(const Data& data) { return JsonWrapper::JsonToString(WriteSpillDocument(data)); }

// The member names of a text in the order written.
std::vector<std::string> member_names(const std::string& text) {
  // A scan of the text, not a parse: a name is what stands between a quote directly followed by a
  // colon and the nearest quote before it. In {"a":1} the match is at 3, the quote before it at 1,
  // so substr(2, 1) gives a. A name with an escaped quote is cut at that quote, in both texts
  // alike, so the lists still compare.
  std::vector<std::string> names;
  for (std::size_t at = text.find("\":"); at != std::string::npos; at = text.find("\":", at + 2)) {
    const std::size_t start = text.rfind('"', at - 1);
    names.push_back(text.substr(start + 1, at - start - 1));
  }
  return names;
}

// Returns a raw pointer that the caller owns, to fit SpillCase::make; the tests put it into a
// unique_ptr at once.
Data* spill_only(const std::string& daq_event_type, const Spill::ErrorMap& errors) {
  auto* data = new Data();
  data->SetSpill(new Spill());
  data->GetSpill()->SetDaqEventType(daq_event_type);
  data->GetSpill()->SetRunNumber(-12);
  data->GetSpill()->SetErrors(errors);
  return data;
}

// Spills for the comparison, each with something the writers must agree on.
struct SpillCase {
  const char* name;
  // A factory rather than an object, so that each test gets a fresh Data of its own and the static
  // table owns none.
  std::function<Data*()> make;
  // True if the spill holds doubles, whose text may differ between the writers although they read
  // back to the same value; the comparison of whole texts skips such cases.
  bool has_numbers = false;
};

// googletest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const SpillCase& c, std::ostream* out) { *out << c.name; }

const SpillCase kSpillCases[] = {
    {"EveryKindOfContent", [] { return MakeRichData().release(); }, true},
    {"NoSpill", [] { return new Data(); }},
    {"NoEventList", [] { return spill_only("end_of_run", {}); }},
    {"NullEntriesAndEmptyEvents",
     [] {
       // Three degrees of nothing: a null pointer in the list, an event without contents, and an
       // event whose SciFiEvent is empty.
       Data* data = spill_only("physics_event", {});
       auto* empty = new ReconEvent();
       empty->SetSciFiEvent(new SciFiEvent());
       data->GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{nullptr, new ReconEvent(), empty});
       return data;
     }},
    {"StringsToEscape",
     [] {
       return spill_only(
           "quote \" backslash \\ slash / tab \t newline \n\r\b\f \x01\x1f del \x7f",
           {{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", {"", "\xc2\x80", "\xef\xbf\xbf"}}, {"A\"B", {"line\nline"}}});
     }},
};

class SpillJsonWriters : public ::testing::TestWithParam<SpillCase> {};

TEST_P(SpillJsonWriters, TextReadsBackToTheDocumentOfTheDocumentWriter) {
  const std::unique_ptr<Data> data(GetParam().make());
  const testing::Parsed parsed = ParseWithJsoncppAlone(DataToJsonText(*data));
  ASSERT_TRUE(parsed.accepted) << parsed.message;
  EXPECT_EQ(DocumentDifference(WriteSpillDocument(*data), parsed.doc), "");
}

// jsoncpp keeps the members of an object sorted by name, so the text writer has to put them out in
// that order itself.
TEST_P(SpillJsonWriters, TextHasTheMembersAndOrderOfJsoncppsText) {
  const std::unique_ptr<Data> data(GetParam().make());
  EXPECT_EQ(member_names(DataToJsonText(*data)), member_names(jsoncpp_text(*data)));
}

// Control characters escaped, everything beyond ASCII as \u escapes.
TEST_P(SpillJsonWriters, TextIsPlainAscii) {
  const std::unique_ptr<Data> data(GetParam().make());
  for (const char c : DataToJsonText(*data)) {
    // Where char is signed, a byte such as 0xC3 would be reported as -61 instead of 195. DEL,
    // 0x7f, is ASCII and passes unescaped.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte < 0x80) << "byte " << static_cast<int>(byte);
  }
}

INSTANTIATE_TEST_SUITE_P(Spills, SpillJsonWriters, ::testing::ValuesIn(kSpillCases), testing::CaseName<SpillCase>);

// Without doubles there is nothing the writers may write differently.
TEST(SpillJsonTextWriter, WritesSpillsWithoutNumbersAsJsoncppDid) {
  for (const SpillCase& c : kSpillCases) {
    if (c.has_numbers) continue;
    const std::unique_ptr<Data> data(c.make());
    EXPECT_EQ(DataToJsonText(*data), jsoncpp_text(*data)) << c.name;
  }
}

TEST(SpillJsonTextWriter, WritesABytePartOfNoCharacterAsTheReplacementCharacter) {
  // The literal is split because a hex escape takes all hex digits that follow: "\xffb" would be
  // one escape. The three faults are a byte that never occurs in UTF-8, a sequence cut short, and
  // an encoded surrogate.
  const std::unique_ptr<Data> data(
      spill_only("a\xff"
                 "b\xe2\x82"
                 "c\xed\xa0\x80",
                 {}));
  const std::unique_ptr<Data> copy(DataFromJsonText(DataToJsonText(*data)));
  // One U+FFFD for each bad byte, not for each bad sequence: one after a, two after b, three after
  // c.
  EXPECT_EQ(copy->GetSpill()->GetDaqEventType(),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd"
            "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

// A spill whose straight track holds NaN, Infinity and -Infinity.
std::unique_ptr<Data> non_finite_spill() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  auto data = std::unique_ptr<Data>(spill_only("physics_event", {}));
  auto* track = new SciFiStraightPRTrack();
  track->set_position(ThreeVector(std::nan(""), inf, -inf));
  // Finite values stand among the others, to show that they come through unchanged in each form.
  track->set_fit_covariance({1.0, -inf, std::nan(""), inf, 0.0, 0.0, 0.0, 0.5});
  auto* scifi = new SciFiEvent();
  scifi->add_straight_track(track);
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  data->GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{event});
  return data;
}

// Follows the pointers without checks, so it fits only the shape built by non_finite_spill: one
// event with one straight track. The reference is valid as long as data lives.
const SciFiStraightPRTrack& straight_track_of(const Data& data) {
  return *(*data.GetSpill()->GetReconEvents())[0]->GetSciFiEvent()->straight_tracks()[0];
}

struct NonFiniteCase {
  const char* name;
  JsonNonFinite form;
  const char* written;  // how Infinity is written
  bool standard_json;   // the text is standard JSON
  bool keeps_which;     // the three read back as they were
  bool bare;            // a bare word is written
};

void PrintTo(const NonFiniteCase& c, std::ostream* out) { *out << c.name; }

const NonFiniteCase kNonFiniteCases[] = {
    {"Bare", JsonNonFinite::bare, ":Infinity,", false, true, true},
    {"Null", JsonNonFinite::null, ":null,", true, false, false},
    {"String", JsonNonFinite::string, ":\"Infinity\",", true, true, false},
};

class SpillJsonNonFiniteWriting : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(SpillJsonNonFiniteWriting, IsWrittenInTheFormAskedForAndReadBack) {
  const std::unique_ptr<Data> data = non_finite_spill();
  const std::string text = DataToJsonText(*data, GetParam().form);
  EXPECT_THAT(text, HasSubstr(GetParam().written));
  // FastJsonDocument takes standard JSON only, so it must refuse the bare form, while
  // DataFromJsonText below reads all three.
  EXPECT_EQ(FastJsonDocument(text).parsed(), GetParam().standard_json) << text;
  const std::unique_ptr<Data> copy(DataFromJsonText(text));
  if (GetParam().keeps_which) {
    testing::ExpectSameData(*data, *copy);
  } else {
    // Null does not say which of the three it stood for, so the infinities come back as NaN too.
    // NaN is unequal to itself, hence isnan instead of a comparison.
    const SciFiStraightPRTrack& track = straight_track_of(*copy);
    EXPECT_TRUE(std::isnan(track.position().x()) && std::isnan(track.position().y()) &&
                std::isnan(track.position().z()));
    EXPECT_EQ(track.fit_covariance()[0], 1.0);
    EXPECT_TRUE(std::isnan(track.fit_covariance()[1]) && std::isnan(track.fit_covariance()[3]));
  }
}

TEST_P(SpillJsonNonFiniteWriting, AppendedTextSaysWhetherItHoldsABareWord) {
  const std::unique_ptr<Data> data = non_finite_spill();
  std::string lines = "{}\n";
  EXPECT_EQ(AppendSpillText(*data, GetParam().form, lines), GetParam().bare);
  EXPECT_EQ(lines, "{}\n" + DataToJsonText(*data, GetParam().form));
  // The words in strings are no bare word; the rich spill holds NaN.
  const std::unique_ptr<Data> words(spill_only("NaN Infinity -Infinity", {{"NaN", {"Infinity"}}}));
  EXPECT_FALSE(AppendSpillText(*words, GetParam().form, lines));
  EXPECT_EQ(AppendSpillText(*MakeRichData(), GetParam().form, lines), GetParam().bare);
}

INSTANTIATE_TEST_SUITE_P(Forms, SpillJsonNonFiniteWriting, ::testing::ValuesIn(kNonFiniteCases),
                         testing::CaseName<NonFiniteCase>);

// ---- byte for byte: the text against the document in jsoncpp's form -------
//
// The reference writes the document writer's document as jsoncpp's writer
// writes a document (members in its order, its strings and integers), each
// double by std::to_chars with ".0" after an integer's text, and non-finite
// numbers in the form asked for: the text writer's output, by its contract,
// and what it wrote before it wrote directly.

void append_reference(const Json::Value& value, JsonNonFinite form, std::string& text) {
  switch (value.type()) {
    case Json::objectValue: {
      text += '{';
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) text += ',';
        first = false;
        text += JsonWrapper::JsonToString(Json::Value(member.name())) + ':';
        append_reference(*member, form, text);
      }
      text += '}';
      return;
    }
    case Json::arrayValue:
      text += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i > 0) text += ',';
        append_reference(value[i], form, text);
      }
      text += ']';
      return;
    case Json::realValue: {
      const double number = value.asDouble();
      if (std::isfinite(number)) {
        char digits[64];
        const std::string written(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
        text += written.find_first_of(".e") == std::string::npos ? written + ".0" : written;
      } else if (form == JsonNonFinite::bare) {
        text += NonFiniteText(number);
      } else if (form == JsonNonFinite::null) {
        text += "null";
      } else {
        text += '"' + std::string(NonFiniteText(number)) + '"';
      }
      return;
    }
    default:
      text += JsonWrapper::JsonToString(value);
      return;
  }
}

std::string reference_text(const Data& data, JsonNonFinite form) {
  std::string text;
  append_reference(WriteSpillDocument(data), form, text);
  return text;
}

// Doubles at the edges of the format and of the notations, as the reader
// takes them: non-finite words, zeros, subnormals, the largest double,
// integers beyond 2^53 and 2^64, powers of ten where fixed notation gives
// way to scientific.
const char* const kEdgeNumbers[] = {"NaN",
                                    "Infinity",
                                    "-Infinity",
                                    "-0.0",
                                    "0.0",
                                    "5e-324",
                                    "-2.225073858507201e-308",
                                    "2.2250738585072014e-308",
                                    "1.7976931348623157e308",
                                    "9007199254740993.0",
                                    "-18446744073709551616.0",
                                    "123456789012345683968.0",
                                    "1e21",
                                    "1e22",
                                    "1e-5",
                                    "0.0001",
                                    "-100.0",
                                    "0.3"};

// `text` with the `k`th, (k + step)th, ... real numbers (those with a
// point or an exponent, outside strings) replaced by edge numbers in turn.
std::string with_edge_numbers(const std::string& text, std::size_t step, std::size_t k) {
  std::string mutated;
  std::size_t real = 0;
  std::size_t edge = k;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool starts_number = !in_string && (c == '-' || (c >= '0' && c <= '9'));
    if (!starts_number) {
      if (in_string && c == '\\') {
        mutated += text.substr(i, 2);
        i += 2;
        continue;
      }
      if (c == '"') in_string = !in_string;
      mutated += c;
      ++i;
      continue;
    }
    const std::size_t end = text.find_first_of(",]}", i);
    const std::string number = text.substr(i, end - i);
    const bool is_real = number.find_first_of(".eE") != std::string::npos;
    if (is_real && real++ % step == k % step) {
      mutated += kEdgeNumbers[edge++ % std::size(kEdgeNumbers)];
    } else {
      mutated += number;
    }
    i = end;
  }
  return mutated;
}

std::vector<std::string> lines_of_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The texts of the differential test: the cases above, the sample spills,
// and each of those with edge numbers in place of many of its doubles.
std::vector<std::string> differential_texts() {
  std::vector<std::string> texts;
  for (const SpillCase& c : kSpillCases) texts.push_back(DataToJsonText(*std::unique_ptr<Data>(c.make())));
  for (const std::string& line : lines_of_file(KELM_EXAMPLES_DIR "/sample_spills.jsonl")) texts.push_back(line);
  const std::size_t originals = texts.size();
  for (std::size_t i = 0; i < originals; ++i) {
    for (std::size_t k = 0; k < 3; ++k) texts.push_back(with_edge_numbers(texts[i], 3, k));
  }
  return texts;
}

TEST(SpillJsonTextWriter, WritesEachSpillByteForByteAsTheDocumentInJsoncppsFormWithShortestNumbers) {
  const std::vector<std::string> texts = differential_texts();
  ASSERT_GT(texts.size(), 100u);
  std::size_t edges_written = 0;
  for (const std::string& text : texts) {
    const std::unique_ptr<Data> data(DataFromJsonText(text));
    for (const NonFiniteCase& c : kNonFiniteCases) {
      const std::string written = DataToJsonText(*data, c.form);
      ASSERT_EQ(written, reference_text(*data, c.form)) << c.name << " form of " << text;
      edges_written += written.find("5e-324") != std::string::npos;
    }
  }
  // The edge numbers reached the writer.
  EXPECT_GT(edges_written, 0u);
}

}  // namespace
}  // namespace KELM
