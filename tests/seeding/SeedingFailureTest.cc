// What the seeding does with input it cannot seed, and what a spill looks
// like after a seed builder failed half-way through it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/Exception.hh"
#include "seeding/TrackerSeedGeometry.hh"
#include "tests/seeding/SeedBuilderAccess.hh"
#include "tests/seeding/SeedingFixtures.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

// Each builder case breaks one input and runs it against a map whose globals know trackers 0 and
// 1, and ExpectSeedingException then compares the location, message and level of what was thrown.
// The lookup of a tracker's geometry is also tested alone, on geometries made in the test. The
// last group spoils the middle event of a three-event spill and shows that process works event by
// event: what came before stays seeded, the failing event ends with no seeds, and what follows is
// not reached.
const char kProcessLocation[] = "MapCppTrackerPRFullSeed::_process";
const char kHelicalLocation[] = "MapCppTrackerPRFullSeed::_make_helical_seed";
const char kStraightLocation[] = "MapCppTrackerPRFullSeed::_make_straight_seed";

// Runs `action`, which must throw Exceptions::Exception at `location` with
// `fragment` in its message.
void ExpectSeedingException(const std::function<void()>& action, const std::string& location,
                            const std::string& fragment) {
  try {
    action();
    ADD_FAILURE() << "no exception was thrown";
  } catch (const Exceptions::Exception& exc) {
    // The location has to match in full, while the message only has to contain the fragment, so
    // wording around it may change. An empty fragment would match every message.
    EXPECT_EQ(exc.GetLocation(), location);
    EXPECT_NE(exc.GetMessage().find(fragment), std::string::npos) << "message: " << exc.GetMessage();
    EXPECT_EQ(exc.GetErrorLevel(), Exceptions::recoverable);
  }
}

// Replaces the valid 13 values of the typical track and leaves the rest alone, so that the
// covariance is the only thing that can stop the seed.
std::unique_ptr<SciFiHelicalPRTrack> HelicalTrackWithCovariance(int tracker, std::vector<double> covariance) {
  auto track = testing::NewTypicalHelicalTrack(tracker, 1);
  track->set_fit_covariance(covariance);
  return track;
}

std::unique_ptr<SciFiStraightPRTrack> StraightTrackWithCovariance(std::vector<double> covariance) {
  auto track = testing::NewTypicalStraightTrack(0);
  track->set_fit_covariance(covariance);
  return track;
}

struct BuilderFailureCase {
  const char* name;
  // Makes its own broken input and passes it to the map; the exception has to leave this call for
  // the case to pass.
  std::function<void(const MapCppTrackerPRFullSeed&)> build;
  const char* location;
  const char* fragment;
};

void PrintTo(const BuilderFailureCase& c, std::ostream* os) { *os << c.name; }

// The covariance cases take the longest length that is still too short, 12 of 13 and 7 of 8, and
// the empty list. They use tracker 0, which is configured, so an unknown tracker cannot be the
// cause of the failure.
const BuilderFailureCase kBuilderFailures[] = {
    {"HelicalCovarianceOfTwelveValues",
     [](const MapCppTrackerPRFullSeed& map) {
       // The parentheses matter: they give twelve copies of 0.1, where braces would give a list of
       // the two values 12 and 0.1.
       auto track = HelicalTrackWithCovariance(0, std::vector<double>(12, 0.1));
       SeedBuilderAccess::Helical(map, track.get());
     },
     kHelicalLocation, "fit covariance of 12 values; its seed needs 13"},
    {"HelicalCovarianceEmpty",
     [](const MapCppTrackerPRFullSeed& map) {
       auto track = HelicalTrackWithCovariance(0, {});
       SeedBuilderAccess::Helical(map, track.get());
     },
     kHelicalLocation, "fit covariance of 0 values"},
    {"StraightCovarianceOfSevenValues",
     [](const MapCppTrackerPRFullSeed& map) {
       auto track = StraightTrackWithCovariance(std::vector<double>(7, 0.1));
       SeedBuilderAccess::Straight(map, track.get());
     },
     kStraightLocation, "fit covariance of 7 values; its seed needs 8"},
    {"StraightCovarianceEmpty",
     [](const MapCppTrackerPRFullSeed& map) {
       auto track = StraightTrackWithCovariance({});
       SeedBuilderAccess::Straight(map, track.get());
     },
     kStraightLocation, "fit covariance of 0 values"},
    {"HelicalTrackOfUnknownTracker",
     [](const MapCppTrackerPRFullSeed& map) {
       // The fixture configures only trackers 0 and 1, so number 9 has no entry to be found.
       auto track = testing::NewTypicalHelicalTrack(9, 1);
       SeedBuilderAccess::Helical(map, track.get());
     },
     kHelicalLocation, "Tracker 9 has no seed distance"},
    {"HelicalTrackWithoutGlobals",
     [](const MapCppTrackerPRFullSeed& map) {
       // The map already exists at this point, so the failure shows that the builder looks for the
       // globals when it is called. The fixture makes them again before the next test.
       GlobalsManager::DeleteGlobals();
       auto track = testing::NewTypicalHelicalTrack(0, 1);
       SeedBuilderAccess::Helical(map, track.get());
     },
     kHelicalLocation, "framework globals do not exist"},
    {"DataWithoutSpill",
     [](const MapCppTrackerPRFullSeed& map) {
       Data data;
       map.process(&data);
     },
     kProcessLocation, "holds no spill"},
    {"NullData", [](const MapCppTrackerPRFullSeed& map) { map.process(nullptr); }, kProcessLocation, "holds no spill"},
};

class SeedingFailureTest : public ::testing::Test {
 protected:
  // Replaces whatever globals exist, including none after a case that deleted them. The map gets
  // no birth call, as the globals are all it needs here.
  void SetUp() override { testing::UseGlobals(testing::kTwoTrackerConfig); }
  MapCppTrackerPRFullSeed map;
};

// The parameter comes in through WithParamInterface because TestWithParam would bring in a second
// ::testing::Test base.
class BuilderFailureTest : public SeedingFailureTest, public ::testing::WithParamInterface<BuilderFailureCase> {};

TEST_P(BuilderFailureTest, RaisesAnExceptionNamingTheOperation) {
  ExpectSeedingException([this] { GetParam().build(map); }, GetParam().location, GetParam().fragment);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderFailureTest, ::testing::ValuesIn(kBuilderFailures),
                         testing::CaseName<BuilderFailureCase>);

TEST(TrackerSeedGeometryTest, IsTheSeedDistanceAndAxialFieldOfTheTracker) {
  // The first list holds seed distances and the second axial fields, both keyed by tracker number.
  // Tracker 4 has negative values in both, and they must come back with their signs, as -80.0 and
  // -0.004.
  const SciFiGeometryHelper geometry({{3, 512.5}, {4, -80.0}}, {{3, {0.0025}}, {4, {-0.004}}});
  const TrackerSeedGeometry found = LookUpTrackerSeedGeometry(&geometry, 4, kHelicalLocation);
  EXPECT_EQ(found.seed_distance, -80.0);
  EXPECT_EQ(found.axial_field, -0.004);
}

TEST(TrackerSeedGeometryTest, TrackerWithoutRecordRaisesAnException) {
  // Tracker 3 has a distance but no record, so finding the first does not excuse the lack of the
  // second.
  const SciFiGeometryHelper geometry({{3, 512.5}}, {});
  ExpectSeedingException([&] { LookUpTrackerSeedGeometry(&geometry, 3, kHelicalLocation); }, kHelicalLocation,
                         "Tracker 3 has no TrackerRecord");
}

// A spill of three events, each holding old seeds; the middle one has a
// track that cannot be seeded.
struct FailureInEventCase {
  const char* name;
  std::function<void(SciFiEvent*)> spoil;
};

void PrintTo(const FailureInEventCase& c, std::ostream* os) { *os << c.name; }

// The cases fail at different depths of one event: before any seed is made, after one helical
// seed, and after both helical seeds. The expected result is the same for all three, so seeds
// already made for the event must not show up in it.
const FailureInEventCase kFailuresInEvent[] = {
    {"FirstHelicalTrack", [](SciFiEvent* event) { event->helical_tracks()[0]->set_tracker_number(9); }},
    {"SecondHelicalTrack", [](SciFiEvent* event) { event->helical_tracks()[1]->set_fit_covariance({1.0}); }},
    {"StraightTrack",
     [](SciFiEvent* event) {
       event->straight_tracks()[0]->set_fit_covariance({1.0, 2.0});
     }},
};

class FailureInEventTest : public SeedingFailureTest, public ::testing::WithParamInterface<FailureInEventCase> {};

TEST_P(FailureInEventTest, EarlierEventsAreSeededTheFailingOneIsEmptyLaterOnesKeepTheirSeeds) {
  auto data = testing::NewTypicalSpill(3);
  std::vector<std::vector<SciFiSeed*>> old_seeds;
  for (std::size_t i = 0; i < 3; ++i) {
    SciFiEvent* event = testing::TrackerEventAt(*data, i);
    std::vector<SciFiSeed*> seeds{new SciFiSeed(), new SciFiSeed()};
    event->assign_seeds(seeds);
    // Kept to compare addresses after the run; the pointers are not followed.
    old_seeds.push_back(seeds);
  }
  GetParam().spoil(testing::TrackerEventAt(*data, 1));

  EXPECT_THROW(map.process(data.get()), Exceptions::Exception);

  const SciFiEvent* first = testing::TrackerEventAt(*data, 0);
  // Two helical tracks and one straight track give three seeds, one more than the two old ones.
  // The assertion ends the test before the indexing below could run past a shorter list.
  ASSERT_EQ(first->seeds().size(), 3u);
  EXPECT_EQ(first->seeds()[0]->getPRTrack(), first->helical_tracks()[0]);
  EXPECT_EQ(first->seeds()[1]->getPRTrack(), first->helical_tracks()[1]);
  EXPECT_EQ(first->seeds()[2]->getPRTrack(), first->straight_tracks()[0]);
  // Neither the two old seeds nor those made before the failure may remain.
  EXPECT_TRUE(testing::TrackerEventAt(*data, 1)->seeds().empty());
  EXPECT_EQ(testing::TrackerEventAt(*data, 2)->seeds(), old_seeds[2]);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureInEventTest, ::testing::ValuesIn(kFailuresInEvent),
                         testing::CaseName<FailureInEventCase>);

}  // namespace
}  // namespace KELM
