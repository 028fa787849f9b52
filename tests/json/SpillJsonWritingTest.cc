// The spill text writer against the document writer and jsoncpp's text of
// that document, which is what DataToJsonText wrote before: the same
// document (types, and doubles bit for bit), the same members in the same
// order, the same strings; the three forms of non-finite numbers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
  std::vector<std::string> names;
  for (std::size_t at = text.find("\":"); at != std::string::npos; at = text.find("\":", at + 2)) {
    const std::size_t start = text.rfind('"', at - 1);
    names.push_back(text.substr(start + 1, at - start - 1));
  }
  return names;
}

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
  std::function<Data*()> make;
  bool has_numbers = false;
};

void PrintTo(const SpillCase& c, std::ostream* out) { *out << c.name; }

const SpillCase kSpillCases[] = {
    {"EveryKindOfContent", [] { return MakeRichData().release(); }, true},
    {"NoSpill", [] { return new Data(); }},
    {"NoEventList", [] { return spill_only("end_of_run", {}); }},
    {"NullEntriesAndEmptyEvents",
     [] {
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

TEST_P(SpillJsonWriters, TextHasTheMembersAndOrderOfJsoncppsText) {
  const std::unique_ptr<Data> data(GetParam().make());
  EXPECT_EQ(member_names(DataToJsonText(*data)), member_names(jsoncpp_text(*data)));
}

// Control characters escaped, everything beyond ASCII as \u escapes.
TEST_P(SpillJsonWriters, TextIsPlainAscii) {
  const std::unique_ptr<Data> data(GetParam().make());
  for (const char c : DataToJsonText(*data)) {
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
  const std::unique_ptr<Data> data(
      spill_only("a\xff"
                 "b\xe2\x82"
                 "c\xed\xa0\x80",
                 {}));
  const std::unique_ptr<Data> copy(DataFromJsonText(DataToJsonText(*data)));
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
  track->set_fit_covariance({1.0, -inf, std::nan(""), inf, 0.0, 0.0, 0.0, 0.5});
  auto* scifi = new SciFiEvent();
  scifi->add_straight_track(track);
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  data->GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{event});
  return data;
}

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
  EXPECT_EQ(FastJsonDocument(text).parsed(), GetParam().standard_json) << text;
  const std::unique_ptr<Data> copy(DataFromJsonText(text));
  if (GetParam().keeps_which) {
    testing::ExpectSameData(*data, *copy);
  } else {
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

}  // namespace
}  // namespace KELM
