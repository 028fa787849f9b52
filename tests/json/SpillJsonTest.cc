// The JSON spill format: round trips, the optional parts, path-naming errors,
// reference registration and resolution, and the two spill converters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "conversion/CppJsonSpillConverter.hh"
#include "conversion/JsonCppSpillConverter.hh"
#include "core/Exception.hh"
#include "core/NullInputException.hh"
#include "json/JsonWrapper.hh"
#include "json/RefManager.hh"
#include "json/SpillJsonText.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

using ReferenceResolver::JsonToCpp::RefManager;
using testing::ExpectSameData;
using ::testing::HasSubstr;
using testing::MakeRichData;

// The two ways a spill is written and read: as text, and as a document
// through the two converters.
struct Route {
  // Ends up as the suffix of the generated test name, so it has to be unique in the suite and hold
  // only letters, digits and underscores.
  const char* name;
  // Takes a spill out to its written form and back; the caller owns the Data it returns, which the
  // tests compare with the one they passed in.
  std::function<std::unique_ptr<Data>(const Data&)> write_and_read;
};

// DataFromJsonText hands back a raw pointer; wrapping it at once gives it an owner, so a failing
// assertion later in a test cannot leak it. The intermediate text lives until the read has
// returned.
std::unique_ptr<Data> through_text(const Data& data) {
  return std::unique_ptr<Data>(DataFromJsonText(DataToJsonText(data)));
}

// Goes through a Json::Value without ever making text, so a failure here but not on the text route
// points at the converters or the document form. The document has its own owner because the second
// converter only borrows it through a pointer.
std::unique_ptr<Data> through_converters(const Data& data) {
  const std::unique_ptr<Json::Value> doc(CppJsonSpillConverter().convert(&data));
  return std::unique_ptr<Data>(JsonCppSpillConverter().convert(doc.get()));
}

// GoogleTest finds this by argument-dependent lookup when it describes a parameter; without it the
// struct would be printed as raw bytes.
void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class SpillRoundTrip : public ::testing::TestWithParam<Route> {};

// Runs once for each route. The fixture has no state, so the original spill is built afresh each
// time and no result carries over from one route to the other.
TEST_P(SpillRoundTrip, GivesAnEqualSpillWithItsReferencesAndErrors) {
  const std::unique_ptr<Data> original = MakeRichData();
  const std::unique_ptr<Data> copy = GetParam().write_and_read(*original);
  ExpectSameData(*original, *copy);
}

// A Data without a spill is a legal input, written as the document null rather than refused. The
// result is still a Data object, and only its spill pointer is null, which is why it can be
// dereferenced here.
TEST_P(SpillRoundTrip, GivesADataWithoutSpillForADataWithoutSpill) {
  const Data empty;
  EXPECT_EQ(GetParam().write_and_read(empty)->GetSpill(), nullptr);
}

// Two states that are easy to merge by mistake: a null list pointer and a list with no entries.
// The same Data is written first without a list and then with an empty one, so the order of the
// steps matters.
TEST_P(SpillRoundTrip, KeepsAnAbsentEventListAbsentAndAnEmptyOneEmpty) {
  Data data;
  data.SetSpill(new Spill());
  EXPECT_EQ(GetParam().write_and_read(data)->GetSpill()->GetReconEvents(), nullptr);
  data.GetSpill()->SetReconEvents(new std::vector<ReconEvent*>());
  const std::unique_ptr<Data> copy = GetParam().write_and_read(data);
  // An assertion that stops the test, since the next line dereferences the pointer.
  ASSERT_NE(copy->GetSpill()->GetReconEvents(), nullptr);
  EXPECT_TRUE(copy->GetSpill()->GetReconEvents()->empty());
}

// The lambda turns the route's name into the test's suffix, giving "text" and "converters" in
// place of the default 0 and 1.
INSTANTIATE_TEST_SUITE_P(Routes, SpillRoundTrip,
                         ::testing::Values(Route{"text", through_text}, Route{"converters", through_converters}),
                         [](const ::testing::TestParamInfo<Route>& route) { return std::string(route.param.name); });

// Compares bytes, not objects, so the order of members and the digits of numbers must be stable as
// well as the values. The temporary unique_ptr keeps the read spill alive until the outer
// DataToJsonText has returned.
TEST(SpillJsonText, WritingTheReadSpillGivesTheSameText) {
  const std::string text = DataToJsonText(*MakeRichData());
  EXPECT_EQ(DataToJsonText(*std::unique_ptr<Data>(DataFromJsonText(text))), text);
}

TEST(SpillJsonText, DataWithoutSpillIsTheDocumentNull) {
  EXPECT_EQ(DataToJsonText(Data()), "null");
  EXPECT_EQ(std::unique_ptr<Data>(DataFromJsonText("null"))->GetSpill(), nullptr);
}

// Python's json module writes and reads these same tokens.
TEST(SpillJsonText, WritesNonFiniteValuesAsNaNAndInfinity) {
  // Relies on the rich spill holding a NaN and infinities of both signs; if they were taken out of
  // MakeRichData, the searches below would fail although the writer is unchanged.
  const std::string text = DataToJsonText(*MakeRichData());
  EXPECT_THAT(text, HasSubstr("NaN"));
  EXPECT_THAT(text, HasSubstr("-Infinity"));
  // The comma tells positive infinity from negative: a search for "Infinity" alone would already
  // be met by "-Infinity". It also needs a positive infinity that follows another list entry, with
  // no space after the comma.
  EXPECT_THAT(text, HasSubstr(",Infinity"));
}

// A helical track's fit covariance with the block between its circle and
// s-z fits (19 values) is read and written back as it is, by both routes.
TEST(SpillJsonText, KeepsTheWholeFitCovarianceOfAHelicalTrack) {
  // The values are all different, so a swapped or shifted entry shows up: entry 0 is -1/3, entry 4
  // is 2/3 and entry 18 is about 4.17. Subtracting a third also makes them binary fractions that a
  // rounded decimal would not give back.
  std::vector<double> whole(SciFiHelicalPRTrack::kWholeFitCovarianceSize);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = 0.25 * static_cast<double>(i) - 1.0 / 3.0;
  auto* track = new SciFiHelicalPRTrack();
  track->set_fit_covariance(whole);
  auto* scifi = new SciFiEvent();
  scifi->add_helical_track(track);
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  Data data;
  data.SetSpill(new Spill());
  data.GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{event});
  // Both functions have the same signature, so the braced list deduces to plain function pointers,
  // and the same Data is sent through each in turn.
  for (const auto& route : {through_text, through_converters}) {
    const std::unique_ptr<Data> copy = route(data);
    const SciFiEvent& read_event = *copy->GetSpill()->GetReconEvents()->front()->GetSciFiEvent();
    ASSERT_EQ(read_event.helical_tracks().size(), 1u);
    // Exact equality of the vectors, in length and in each double, with no tolerance. A reader
    // that kept only the shorter 13-value form would fail here.
    EXPECT_EQ(read_event.helical_tracks()[0]->fit_covariance(), whole);
  }
}

class ExactDouble : public ::testing::TestWithParam<double> {};

// Puts the value in two places that are read differently: a named member (the position's x) and
// the entries of a list. The covariance has 8 entries because that is the one length the reader
// accepts for a straight track.
TEST_P(ExactDouble, SurvivesTheTextRoundTripBitForBit) {
  Data data;
  data.SetSpill(new Spill());
  auto* scifi = new SciFiEvent();
  auto* track = new SciFiStraightPRTrack();
  track->set_position(ThreeVector(GetParam(), 0., 0.));
  track->set_fit_covariance(std::vector<double>(8, GetParam()));
  scifi->add_straight_track(track);
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  data.GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{event});
  ExpectSameData(data, *through_text(data));
}

INSTANTIATE_TEST_SUITE_P(Values, ExactDouble,
                         ::testing::Values(0.1, 1.0 / 3.0, -2.0 / 7.0, 0.30000000000000004, 1e-310, 5e-324, -0.0,
                                           std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                           123456789012345678.0, std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(), std::nan("")));

// The smallest spill documents the format allows.
const char* const kMinimalSpill = R"({"daq_event_type": "physics_event", "run_number": 7, "spill_number": 1)";

// kMinimalSpill has no closing brace, so callers append further members, if they want them, and
// then "}" before passing the text here.
std::unique_ptr<Data> read(const std::string& text) { return std::unique_ptr<Data>(DataFromJsonText(text)); }

// Leaving the member out and writing null mean the same to the reader; neither becomes an empty
// list.
TEST(SpillJsonReading, AbsentOrNullEventListGivesANullList) {
  EXPECT_EQ(read(std::string(kMinimalSpill) + "}")->GetSpill()->GetReconEvents(), nullptr);
  EXPECT_EQ(read(std::string(kMinimalSpill) + R"(, "recon_events": null})")->GetSpill()->GetReconEvents(), nullptr);
}

// The two entries are real events that merely lack a tracker event, unlike a null entry in the
// event list, which is read as a null pointer.
TEST(SpillJsonReading, AbsentOrNullTrackerEventGivesANullTrackerEvent) {
  const std::unique_ptr<Data> data =
      read(std::string(kMinimalSpill) + R"(, "recon_events": [{}, {"sci_fi_event": null}]})");
  const std::vector<ReconEvent*>& events = *data->GetSpill()->GetReconEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->GetSciFiEvent(), nullptr);
  EXPECT_EQ(events[1]->GetSciFiEvent(), nullptr);
}

// The writer writes a null event entry as null; reading it back keeps the
// entry, so that a written spill can always be read again.
TEST(SpillJsonReading, NullEventEntryStaysANullEntry) {
  Data data;
  data.SetSpill(new Spill());
  data.GetSpill()->SetDaqEventType("physics_event");
  // The null stands between two events, so dropping it would change the count, and moving it would
  // show in the checks by index.
  data.GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{new ReconEvent(), nullptr, new ReconEvent()});
  const std::string text = DataToJsonText(data);
  const std::unique_ptr<Data> copy = read(text);
  const std::vector<ReconEvent*>& events = *copy->GetSpill()->GetReconEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0], nullptr);
  EXPECT_EQ(events[1], nullptr);
  EXPECT_NE(events[2], nullptr);
  EXPECT_EQ(DataToJsonText(*copy), text);
}

// A program may put null tracks and seeds into a tracker event; the writer
// writes them as null, and so the reader must read them back.
TEST(SpillJsonReading, NullTrackAndSeedEntriesStayNullEntries) {
  auto* track = new SciFiHelicalPRTrack();
  // The reader accepts 13 or 19 numbers for a helical track's covariance and refuses other
  // lengths, so the one real track is given the shorter valid form.
  track->set_fit_covariance(std::vector<double>(SciFiHelicalPRTrack::kFitCovarianceSize, 1.0));
  auto* scifi = new SciFiEvent();
  scifi->add_helical_track(nullptr);
  scifi->add_helical_track(track);
  scifi->add_straight_track(nullptr);
  // The null comes before the real seed, so a reader that skipped nulls would give one entry and
  // shift the seed to index 0.
  scifi->assign_seeds({nullptr, new SciFiSeed()});
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  Data data;
  data.SetSpill(new Spill());
  data.GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{event});
  const std::string text = DataToJsonText(data);
  const std::unique_ptr<Data> copy = read(text);
  const SciFiEvent& read_event = *copy->GetSpill()->GetReconEvents()->front()->GetSciFiEvent();
  ASSERT_EQ(read_event.helical_tracks().size(), 2u);
  EXPECT_EQ(read_event.helical_tracks()[0], nullptr);
  EXPECT_NE(read_event.helical_tracks()[1], nullptr);
  ASSERT_EQ(read_event.straight_tracks().size(), 1u);
  EXPECT_EQ(read_event.straight_tracks()[0], nullptr);
  ASSERT_EQ(read_event.seeds().size(), 2u);
  EXPECT_EQ(read_event.seeds()[0], nullptr);
  EXPECT_NE(read_event.seeds()[1], nullptr);
  // Writing the copy again must give the same bytes, which covers the fields the checks above do
  // not look at.
  EXPECT_EQ(DataToJsonText(*copy), text);
}

// Inside a tracker event an absent list is read as an empty one, because the accessors return
// references and have no null state. This differs from recon_events, whose absence stays visible
// as a null pointer.
TEST(SpillJsonReading, AbsentListsAndErrorsAreEmpty) {
  const std::unique_ptr<Data> data = read(std::string(kMinimalSpill) + R"(, "recon_events": [{"sci_fi_event": {}}]})");
  const Spill& spill = *data->GetSpill();
  EXPECT_EQ(spill.GetDaqEventType(), "physics_event");
  EXPECT_EQ(spill.GetRunNumber(), 7);
  EXPECT_EQ(spill.GetSpillNumber(), 1);
  EXPECT_TRUE(spill.GetErrors().empty());
  const SciFiEvent& scifi = *(*spill.GetReconEvents())[0]->GetSciFiEvent();
  EXPECT_TRUE(scifi.helical_tracks().empty());
  EXPECT_TRUE(scifi.straight_tracks().empty());
  EXPECT_TRUE(scifi.seeds().empty());
}

// What counts is the value, not the way it is written: 7.0 is taken as 7, whereas 1.5 is refused
// in the fault table below. An empty event type is still a string and so is accepted.
TEST(SpillJsonReading, IntegralRealsAreIntegers) {
  const std::unique_ptr<Data> data =
      read(R"({"daq_event_type": "", "run_number": 7.0, "spill_number": -2, "recon_events": []})");
  EXPECT_EQ(data->GetSpill()->GetRunNumber(), 7);
  EXPECT_EQ(data->GetSpill()->GetSpillNumber(), -2);
}

// A fault put into the written document of the rich spill, and the message
// that must name it.
struct BadDocument {
  const char* name;
  // Changes the document in place, after it was written and before it is read.
  std::function<void(Json::Value&)> spoil;
  // The whole expected message, compared exactly, path included.
  const char* message;
};

void PrintTo(const BadDocument& bad, std::ostream* out) { *out << bad.name; }

// Gives a reference into the document, so assigning to it changes the document itself. The
// non-const operator[] creates a member that is not there, so a misspelt name in a fault would add
// a member instead of spoiling the intended one.
Json::Value& event0(Json::Value& doc) { return doc["recon_events"][0]["sci_fi_event"]; }

class SpillJsonFault : public ::testing::TestWithParam<BadDocument> {};

// Starts from a valid document and breaks one thing in it, so the message can only come from that
// fault. The temporary rich spill lives until convert has returned, and the document does not need
// it afterwards.
TEST_P(SpillJsonFault, IsReportedWithItsPath) {
  const std::unique_ptr<Json::Value> doc(CppJsonSpillConverter().convert(MakeRichData().get()));
  GetParam().spoil(*doc);
  try {
    // Deleting the result keeps an unexpected success from leaking; FAIL then records the failure
    // and returns, without passing through the catch below.
    delete JsonCppSpillConverter().convert(doc.get());
    FAIL() << "no exception";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_EQ(exc.GetMessage(), GetParam().message);
    // The location is the same for all the faults, so the place of a fault is told by the path in
    // the message alone.
    EXPECT_EQ(exc.GetLocation(), "SpillJsonReader::ReadSpillDocument");
  }
}

// Paths join member names and list indexes with slashes. A name that holds "/" or "~" is escaped
// as in a JSON Pointer, so "a/b~c" appears as "a~1b~0c". The entries depend on the shape of the
// rich spill: the first seed has 5 state values, hence 25 covariance numbers, and event 0 has at
// least three seeds and two helical tracks. SpillNumberTooLarge uses 2^40, an integer in JSON but
// beyond 32 bits.
const BadDocument kBadDocuments[] = {
    {"NotAnObject", [](Json::Value& d) { d = Json::Value(Json::arrayValue); },
     "document: expected an object (a spill) or null (no spill)"},
    {"MissingDaqEventType", [](Json::Value& d) { d.removeMember("daq_event_type"); },
     "daq_event_type: missing, expected a string"},
    {"DaqEventTypeNotAString", [](Json::Value& d) { d["daq_event_type"] = 1; }, "daq_event_type: expected a string"},
    {"RunNumberAsText", [](Json::Value& d) { d["run_number"] = "7"; }, "run_number: expected an integer"},
    {"SpillNumberFractional", [](Json::Value& d) { d["spill_number"] = 1.5; }, "spill_number: expected an integer"},
    {"SpillNumberTooLarge", [](Json::Value& d) { d["spill_number"] = Json::Int64(1) << 40; },
     "spill_number: expected an integer"},
    {"EventListAnObject", [](Json::Value& d) { d["recon_events"] = Json::Value(Json::objectValue); },
     "recon_events: expected a list or null"},
    {"TrackerEventAList", [](Json::Value& d) { event0(d) = Json::Value(Json::arrayValue); },
     "recon_events/0/sci_fi_event: expected an object"},
    {"HelicalListAString", [](Json::Value& d) { event0(d)["helical_tracks"] = "none"; },
     "recon_events/0/sci_fi_event/helical_tracks: expected a list or null"},
    {"RadiusAsText", [](Json::Value& d) { event0(d)["helical_tracks"][1]["radius"] = "85"; },
     "recon_events/0/sci_fi_event/helical_tracks/1/radius: expected a number"},
    {"RadiusMissing", [](Json::Value& d) { event0(d)["helical_tracks"][0].removeMember("radius"); },
     "recon_events/0/sci_fi_event/helical_tracks/0/radius: missing, expected a number"},
    {"ChargeABoolean", [](Json::Value& d) { event0(d)["helical_tracks"][0]["charge"] = true; },
     "recon_events/0/sci_fi_event/helical_tracks/0/charge: expected an integer"},
    // A null track is read as a null entry; the seed made from it has no
    // track at that address any more.
    {"SeedOfANullTrack", [](Json::Value& d) { event0(d)["helical_tracks"][0] = Json::Value(); },
     "recon_events/0/sci_fi_event/seeds/0/pr_track: \"#/recon_events/0/sci_fi_event/helical_tracks/0\" is not the "
     "address of a track of this spill"},
    {"PositionWithoutZ", [](Json::Value& d) { event0(d)["helical_tracks"][0]["position"].removeMember("z"); },
     "recon_events/0/sci_fi_event/helical_tracks/0/position/z: missing, expected a number"},
    {"MomentumANumber", [](Json::Value& d) { event0(d)["straight_tracks"][0]["momentum"] = 3; },
     "recon_events/0/sci_fi_event/straight_tracks/0/momentum: expected an object"},
    {"HelicalCovarianceShort", [](Json::Value& d) { event0(d)["helical_tracks"][0]["fit_covariance"].resize(12); },
     "recon_events/0/sci_fi_event/helical_tracks/0/fit_covariance: expected 13 or 19 numbers, found 12"},
    // Between the two blocks and the whole covariance: a block between
    // them cut short.
    {"HelicalCovariancePartOfTheBlockBetween",
     [](Json::Value& d) { event0(d)["helical_tracks"][0]["fit_covariance"].resize(16); },
     "recon_events/0/sci_fi_event/helical_tracks/0/fit_covariance: expected 13 or 19 numbers, found 16"},
    {"HelicalCovarianceLong", [](Json::Value& d) { event0(d)["helical_tracks"][0]["fit_covariance"].resize(20); },
     "recon_events/0/sci_fi_event/helical_tracks/0/fit_covariance: expected 13 or 19 numbers, found 20"},
    {"StraightCovarianceLong", [](Json::Value& d) { event0(d)["straight_tracks"][0]["fit_covariance"].append(1.0); },
     "recon_events/0/sci_fi_event/straight_tracks/0/fit_covariance: expected 8 numbers, found 9"},
    {"CovarianceElementAsText", [](Json::Value& d) { event0(d)["straight_tracks"][0]["fit_covariance"][3] = "x"; },
     "recon_events/0/sci_fi_event/straight_tracks/0/fit_covariance/3: expected a number"},
    {"SeedCovarianceNotSquareOfState", [](Json::Value& d) { event0(d)["seeds"][0]["covariance"].resize(24); },
     "recon_events/0/sci_fi_event/seeds/0/covariance: expected 25 numbers, found 24"},
    {"StateVectorAnObject",
     [](Json::Value& d) { d["recon_events"][1]["sci_fi_event"]["seeds"][0]["state_vector"] = Json::objectValue; },
     "recon_events/1/sci_fi_event/seeds/0/state_vector: expected a list of numbers"},
    {"TrackModelMissing", [](Json::Value& d) { event0(d)["seeds"][2].removeMember("track_model"); },
     "recon_events/0/sci_fi_event/seeds/2/track_model: missing, expected an integer"},
    {"TrackReferenceANumber", [](Json::Value& d) { event0(d)["seeds"][0]["pr_track"] = 0; },
     "recon_events/0/sci_fi_event/seeds/0/pr_track: expected a JSON address (a string) or null"},
    {"TrackReferenceToNoTrack",
     [](Json::Value& d) { event0(d)["seeds"][1]["pr_track"] = "#/recon_events/0/sci_fi_event/helical_tracks/5"; },
     "recon_events/0/sci_fi_event/seeds/1/pr_track: \"#/recon_events/0/sci_fi_event/helical_tracks/5\" is not the "
     "address of a track of this spill"},
    {"TrackReferenceWithATrailingCharacter",
     [](Json::Value& d) {
       // Read as a number, "00" would be index 0 and name an existing track. The address has to
       // match as a whole text, so the extra character makes it unknown.
       d["recon_events"][1]["sci_fi_event"]["seeds"][1]["pr_track"] = "#/recon_events/0/sci_fi_event/helical_tracks/00";
     },
     "recon_events/1/sci_fi_event/seeds/1/pr_track: \"#/recon_events/0/sci_fi_event/helical_tracks/00\" is not the "
     "address of a track of this spill"},
    {"TrackReferenceToASeed",
     [](Json::Value& d) { event0(d)["seeds"][0]["pr_track"] = "#/recon_events/0/sci_fi_event/seeds/1"; },
     "recon_events/0/sci_fi_event/seeds/0/pr_track: \"#/recon_events/0/sci_fi_event/seeds/1\" is not the address "
     "of a track of this spill"},
    {"ErrorsAList", [](Json::Value& d) { d["errors"] = Json::Value(Json::arrayValue); }, "errors: expected an object"},
    {"ErrorMessagesAString", [](Json::Value& d) { d["errors"]["OtherMap"] = "text"; },
     "errors/OtherMap: expected a list of strings"},
    {"ErrorMessageANumberUnderAKeyWithASlash", [](Json::Value& d) { d["errors"]["a/b~c"].append(3); },
     "errors/a~1b~0c/0: expected a string"},
};

INSTANTIATE_TEST_SUITE_P(Faults, SpillJsonFault, ::testing::ValuesIn(kBadDocuments),
                         [](const ::testing::TestParamInfo<BadDocument>& bad) { return std::string(bad.param.name); });

// The text stops after a colon, so parsing fails before the spill reader starts. The location
// shows which stage refused it: the parser's name here, the reader's in the fault table.
TEST(SpillJsonReading, MalformedTextIsRefusedByTheParser) {
  try {
    read("{\"daq_event_type\": ");
    FAIL() << "no exception";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_EQ(exc.GetLocation(), "JsonWrapper::StringToJson");
  }
}

// The reference tables hold the tracks of one spill only while it is read.
class SpillReferenceTables : public ::testing::Test {
 protected:
  // The RefManager is one instance for the whole process, so entries left by an earlier test would
  // spoil the counts and lookups here.
  void SetUp() override { refs.ClearAllTables(); }
  // Needed as well as the clearing before: a test registers the address of a local object, which
  // must not stay in the shared table once that object is gone.
  void TearDown() override { refs.ClearAllTables(); }

  // Counts the addresses in the table for TObject only, the type under which the stale entry below
  // is registered.
  std::size_t entries() { return refs.GetTypedPointerValueTable<TObject>()->pointer_by_address.size(); }

  RefManager& refs = RefManager::GetInstance();
};

// The returned spill is destroyed at the end of the read statement, so an entry that outlived the
// read would point at a deleted track.
TEST_F(SpillReferenceTables, AreEmptyAfterASpillWasRead) {
  read(DataToJsonText(*MakeRichData()));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(SpillReferenceTables, AreEmptyAfterAReadFailed) {
  std::string text = DataToJsonText(*MakeRichData());
  // Replaces the 9 characters of the first "radius": so that a radius of 2.5 becomes
  // "radius":"bad","x":2.5. The text stays valid JSON and the old number gets a harmless name, so
  // the failure comes from the spill reader, midway through the spill, and not from the parser.
  // The search expects no space before the colon.
  text.replace(text.find("\"radius\":"), 9, "\"radius\":\"bad\",\"x\":");
  EXPECT_THROW(read(text), Exceptions::Exception);
  EXPECT_EQ(entries(), 0u);
}

// The text has a seed that refers to helical track 0 but no helical tracks, so only the entry left
// in the table could satisfy the reference. The read has to throw, which shows that it does not
// look at entries from before it began.
TEST_F(SpillReferenceTables, DoNotResolveAStaleEntryLeftBeforeTheRead) {
  TObject stale;
  const std::string address = "#/recon_events/0/sci_fi_event/helical_tracks/0";
  refs.SetPointerAsValue<TObject>(address, &stale);
  // The empty state vector calls for an empty covariance (0 times 0 numbers), so the seed is valid
  // up to its track reference. The line break inside the raw string falls between members, where
  // JSON allows it.
  const std::string seed_only = std::string(kMinimalSpill) +
                                R"(, "recon_events": [{"sci_fi_event": {"seeds": [{"tracker_number": 0,
      "track_model": 0, "state_vector": [], "covariance": [], "pr_track": ")" +
                                address + R"("}]}}]})";
  EXPECT_THROW(read(seed_only), Exceptions::Exception);
}

// An address can be given only for a track that the spill holds. Writing null keeps the document
// readable, since the reader refuses an address that leads to no track; the second seed shows that
// the other references are left as they were.
TEST(SpillJsonWriting, WritesNullForASeedWhoseTrackIsNotInTheSpill) {
  const std::unique_ptr<Data> data = MakeRichData();
  SciFiHelicalPRTrack outsider;
  (*data->GetSpill()->GetReconEvents())[0]->GetSciFiEvent()->seeds()[0]->setPRTrackRef(&outsider);
  const std::unique_ptr<Json::Value> doc(CppJsonSpillConverter().convert(data.get()));
  EXPECT_TRUE(event0(*doc)["seeds"][0]["pr_track"].isNull());
  EXPECT_EQ(event0(*doc)["seeds"][1]["pr_track"].asString(), "#/recon_events/0/sci_fi_event/helical_tracks/1");
}

// Tries both ways in, convert for one converter and the call operator for the other. The name in
// the message is the one the converter reports, and for JsonCppSpillConverter this is
// 'JsonCppConverter', not the class name.
TEST(SpillConverters, RefuseANullInputUnderTheirNames) {
  try {
    JsonCppSpillConverter().convert(nullptr);
    FAIL() << "no exception";
  } catch (const NullInputException& exc) {
    EXPECT_STREQ(exc.what(), "The input to 'JsonCppConverter' was a null pointer");
  }
  try {
    CppJsonSpillConverter()(nullptr);
    FAIL() << "no exception";
  } catch (const NullInputException& exc) {
    EXPECT_STREQ(exc.what(), "The input to 'CppJsonSpillConverter' was a null pointer");
  }
}

// Mixes convert and the call operator on the same const converters, so the two must agree and
// neither may hand out a stored result.
TEST(SpillConverters, GiveANewIndependentResultOnEveryCall) {
  const std::unique_ptr<Data> original = MakeRichData();
  const CppJsonSpillConverter to_json;
  const JsonCppSpillConverter to_data;
  const std::unique_ptr<Json::Value> first(to_json.convert(original.get()));
  const std::unique_ptr<Json::Value> second(to_json(original.get()));
  ASSERT_NE(first.get(), second.get());
  // Different objects with the same content: the documents are compared as text because their
  // addresses must differ.
  EXPECT_EQ(JsonWrapper::JsonToString(*first), JsonWrapper::JsonToString(*second));
  const std::unique_ptr<Data> a(to_data.convert(first.get()));
  // Reads the same document a second time, so the first conversion must have left it unchanged.
  const std::unique_ptr<Data> b(to_data(first.get()));
  ASSERT_NE(a.get(), b.get());
  (*a->GetSpill()->GetReconEvents())[0]->GetSciFiEvent()->clear_seeds();
  // The seeds of the first copy have just been cleared; the second still equals the original only
  // if the two copies share no seeds or lists.
  ExpectSameData(*original, *b);
}

}  // namespace
}  // namespace KELM
