// The walk over a spill: which spills and events are seeded, the order of
// the seeds, their references, and what happens to the seeds held before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"
#include "tests/seeding/SeedingFixtures.hh"

namespace KELM {
namespace {

// The tests build a spill in memory, run the map on it and compare the resulting seeds, by address
// and flag, with the tracks of the same event. Where kept seeds must be told from new ones,
// GiveOldSeeds plants some beforehand. Output is captured as well in many tests, because a physics
// spill with a null event list prints one line while the other captured walks must print nothing.
// The globals with trackers 0 and 1 are made afresh for each fixture test, and the map is used
// without a birth call.
constexpr int kOldSeedModel = 7;  // no seed the map makes carries this flag

// The flags are stored in every written spill: helical seeds carry 1,
// straight seeds 0.
static_assert(SciFiSeed::kHelical == 1 && SciFiSeed::kStraight == 0, "track-model flags of stored spills");

// Gives `event` `count` seeds that the map did not make; returns them.
std::vector<SciFiSeed*> GiveOldSeeds(SciFiEvent* event, int count) {
  std::vector<SciFiSeed*> seeds;
  for (int i = 0; i < count; ++i) {
    seeds.push_back(new SciFiSeed());
    // A seed left over from before fails ExpectSeededFromOwnTracks, since 7 equals neither 1 nor
    // 0.
    seeds.back()->setTrackModel(kOldSeedModel);
  }
  event->assign_seeds(seeds);
  return seeds;
}

std::vector<std::unique_ptr<SciFiEvent>> TypicalEvents(int count) {
  std::vector<std::unique_ptr<SciFiEvent>> events;
  for (int i = 0; i < count; ++i) events.push_back(testing::NewTypicalTrackerEvent());
  return events;
}

// The seeds of `event` refer, in order, to its helical then straight tracks.
void ExpectSeededFromOwnTracks(const SciFiEvent& event) {
  const auto helical = event.helical_tracks();
  const auto straight = event.straight_tracks();
  const auto& seeds = event.seeds();
  // Guards the indexing below against a short list. A failure here leaves only this helper, so the
  // calling test goes on to its next event.
  ASSERT_EQ(seeds.size(), helical.size() + straight.size());
  for (std::size_t i = 0; i < helical.size(); ++i) {
    EXPECT_EQ(seeds[i]->getPRTrack(), helical[i]) << "seed " << i;
    EXPECT_EQ(seeds[i]->getTrackModel(), SciFiSeed::kHelical) << "seed " << i;
    EXPECT_EQ(seeds[i]->getTrackerNumber(), helical[i]->tracker_number()) << "seed " << i;
  }
  for (std::size_t i = 0; i < straight.size(); ++i) {
    // Straight seeds start after the helical ones: with two helical tracks, straight track 0
    // belongs to seeds[2].
    const SciFiSeed* seed = seeds[helical.size() + i];
    EXPECT_EQ(seed->getPRTrack(), straight[i]) << "straight seed " << i;
    EXPECT_EQ(seed->getTrackModel(), SciFiSeed::kStraight) << "straight seed " << i;
    EXPECT_EQ(seed->getTrackerNumber(), straight[i]->tracker_number()) << "straight seed " << i;
  }
}

class SeedingWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseGlobals(testing::kTwoTrackerConfig); }

  // Runs the map on `data`; returns what it wrote to standard output.
  std::string ProcessCapturingStdout(Data* data) {
    ::testing::internal::CaptureStdout();
    // Has to return normally, because the capture that was started above ends only in the next
    // statement.
    map.process(data);
    return ::testing::internal::GetCapturedStdout();
  }

  MapCppTrackerPRFullSeed map;
};

class NonPhysicsSpillTest : public SeedingWalkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NonPhysicsSpillTest, IsLeftUntouchedAndSilent) {
  auto data = testing::NewSpill(GetParam(), TypicalEvents(1));
  SciFiEvent* event = testing::TrackerEventAt(*data, 0);
  const std::vector<SciFiSeed*> old_seeds = GiveOldSeeds(event, 2);
  EXPECT_EQ(ProcessCapturingStdout(data.get()), "");
  // Compares the pointers in order, so replacing the seeds with equal new ones would also fail.
  EXPECT_EQ(event->seeds(), old_seeds);
}

TEST_P(NonPhysicsSpillTest, WithoutEventListIsSilent) {
  auto data = testing::NewSpill(GetParam(), {});
  // With the type "physics_event" a null list is reported on standard output, so silence here
  // shows that the spill type decides before the list is looked at.
  data->GetSpill()->SetReconEvents(nullptr);
  EXPECT_EQ(ProcessCapturingStdout(data.get()), "");
}

// The type has to match exactly: a change of case, a blank at either end, a trailing newline or a
// mere prefix makes it a different type. No name generator is given, so the cases are numbered;
// test names could not hold the blanks.
INSTANTIATE_TEST_SUITE_P(DaqEventTypes, NonPhysicsSpillTest,
                         ::testing::Values("Physics_event", "PHYSICS_EVENT", "physics_event ", " physics_event",
                                           "physics_event\n", "physics", "", "start_of_run"));

// A physics spill with nothing to seed: no event list at all is reported
// once on standard output, an empty one is not; neither is changed.
struct EmptyEventsCase {
  const char* name;
  bool event_list;
  const char* output;
};

void PrintTo(const EmptyEventsCase& row, std::ostream* out) { *out << row.name; }

class PhysicsSpillWithoutEventsTest : public SeedingWalkTest, public ::testing::WithParamInterface<EmptyEventsCase> {};

TEST_P(PhysicsSpillWithoutEventsTest, SaysWhatItMustAndKeepsItsEventList) {
  auto data = testing::NewSpill("physics_event", {});
  if (!GetParam().event_list) data->GetSpill()->SetReconEvents(nullptr);
  EXPECT_EQ(ProcessCapturingStdout(data.get()), GetParam().output);
  const std::vector<ReconEvent*>* events = data->GetSpill()->GetReconEvents();
  if (GetParam().event_list) {
    ASSERT_NE(events, nullptr);
    EXPECT_TRUE(events->empty());
  } else {
    EXPECT_EQ(events, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EventLists, PhysicsSpillWithoutEventsTest,
    ::testing::Values(EmptyEventsCase{"NullEventListIsReportedOnce", false, "No recon events found\n"},
                      EmptyEventsCase{"EmptyEventListIsSilent", true, ""}),
    [](const ::testing::TestParamInfo<EmptyEventsCase>& row) { return std::string(row.param.name); });

TEST_F(SeedingWalkTest, SeedsHelicalTracksThenStraightTracksInTrackOrder) {
  auto event = std::make_unique<SciFiEvent>();
  SciFiHelicalPRTrack* a = testing::NewTypicalHelicalTrack(0, 1).release();
  SciFiHelicalPRTrack* b = testing::NewTypicalHelicalTrack(1, -1).release();
  // Tracker 2 is not in the configuration, yet a seed is expected: a straight seed does not depend
  // on the tracker having a geometry entry.
  SciFiStraightPRTrack* c = testing::NewTypicalStraightTrack(2).release();
  // The straight track is added first, so its place at the end of the seeds comes from its kind
  // and not from the order of adding.
  event->add_straight_track(c);
  event->add_helical_track(a);
  event->add_helical_track(b);
  std::vector<std::unique_ptr<SciFiEvent>> events;
  events.push_back(std::move(event));
  auto data = testing::NewSpill("physics_event", std::move(events));

  EXPECT_EQ(ProcessCapturingStdout(data.get()), "");
  const auto& seeds = testing::TrackerEventAt(*data, 0)->seeds();
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0]->getPRTrack(), a);
  EXPECT_EQ(seeds[1]->getPRTrack(), b);
  EXPECT_EQ(seeds[2]->getPRTrack(), c);
  EXPECT_EQ(seeds[0]->getTrackModel(), SciFiSeed::kHelical);
  EXPECT_EQ(seeds[1]->getTrackModel(), SciFiSeed::kHelical);
  EXPECT_EQ(seeds[2]->getTrackModel(), SciFiSeed::kStraight);
  EXPECT_EQ(seeds[0]->getTrackerNumber(), 0);
  EXPECT_EQ(seeds[1]->getTrackerNumber(), 1);
  EXPECT_EQ(seeds[2]->getTrackerNumber(), 2);
}

TEST_F(SeedingWalkTest, EverySeedRefersToATrackOfItsOwnEvent) {
  auto data = testing::NewTypicalSpill(3);
  map.process(data.get());
  for (std::size_t i = 0; i < 3; ++i) {
    // Adds the event number to failures reported inside the helper, whose own messages name only
    // the seed.
    SCOPED_TRACE("event " + std::to_string(i));
    ExpectSeededFromOwnTracks(*testing::TrackerEventAt(*data, i));
  }
}

// An entry of the event list with nothing to seed, between two that are
// seeded: it is skipped silently and stays as it was.
struct GapCase {
  const char* name;
  // Makes the spill of three events whose middle one is the gap.
  std::unique_ptr<Data> (*spill)();
  // Whether the gap is a null entry rather than an event without a tracker
  // record.
  bool null_entry;
};

void PrintTo(const GapCase& row, std::ostream* out) { *out << row.name; }

std::unique_ptr<Data> SpillWithAnEventWithoutTrackerRecord() {
  std::vector<std::unique_ptr<SciFiEvent>> events = TypicalEvents(3);
  events[1].reset();
  return testing::NewSpill("physics_event", std::move(events));
}

std::unique_ptr<Data> SpillWithANullEvent() {
  auto data = testing::NewSpill("physics_event", TypicalEvents(2));
  std::vector<ReconEvent*>& list = *data->GetSpill()->GetReconEvents();
  list.insert(list.begin() + 1, nullptr);
  return data;
}

class EventListGapTest : public SeedingWalkTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(EventListGapTest, IsSkippedAndTheOthersSeeded) {
  const std::unique_ptr<Data> data = GetParam().spill();
  EXPECT_EQ(ProcessCapturingStdout(data.get()), "");
  const std::vector<ReconEvent*>& list = *data->GetSpill()->GetReconEvents();
  ASSERT_EQ(list.size(), 3u);
  if (GetParam().null_entry) {
    EXPECT_EQ(list[1], nullptr);
  } else {
    ASSERT_NE(list[1], nullptr);
    EXPECT_EQ(list[1]->GetSciFiEvent(), nullptr);
  }
  ExpectSeededFromOwnTracks(*list[0]->GetSciFiEvent());
  ExpectSeededFromOwnTracks(*list[2]->GetSciFiEvent());
}

INSTANTIATE_TEST_SUITE_P(Gaps, EventListGapTest,
                         ::testing::Values(GapCase{"EventWithoutTrackerRecord", SpillWithAnEventWithoutTrackerRecord,
                                                   false},
                                           GapCase{"NullReconEvent", SpillWithANullEvent, true}),
                         [](const ::testing::TestParamInfo<GapCase>& row) { return std::string(row.param.name); });

TEST_F(SeedingWalkTest, RunningTwiceGivesOneSeedPerTrack) {
  auto data = testing::NewTypicalSpill(2);
  map.process(data.get());
  // The second run has to replace the seeds of the first: each event keeps three, where appending
  // would give six.
  map.process(data.get());
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    ExpectSeededFromOwnTracks(*testing::TrackerEventAt(*data, i));
  }
}

// Seeds an event held before the map ran are replaced by those of its own
// tracks: by none when it has no tracks.
struct OldSeedsCase {
  const char* name;
  std::unique_ptr<SciFiEvent> (*event)();
  int old_seeds;
  std::size_t seeds;
};

void PrintTo(const OldSeedsCase& row, std::ostream* out) { *out << row.name; }

std::unique_ptr<SciFiEvent> EventWithoutTracks() { return std::make_unique<SciFiEvent>(); }

class OldSeedsTest : public SeedingWalkTest, public ::testing::WithParamInterface<OldSeedsCase> {};

TEST_P(OldSeedsTest, AreReplacedByTheSeedsOfTheEventsTracks) {
  std::vector<std::unique_ptr<SciFiEvent>> events;
  events.push_back(GetParam().event());
  auto data = testing::NewSpill("physics_event", std::move(events));
  SciFiEvent* event = testing::TrackerEventAt(*data, 0);
  GiveOldSeeds(event, GetParam().old_seeds);
  map.process(data.get());
  EXPECT_EQ(event->seeds().size(), GetParam().seeds);
  ExpectSeededFromOwnTracks(*event);
}

INSTANTIATE_TEST_SUITE_P(Events, OldSeedsTest,
                         ::testing::Values(OldSeedsCase{"WithTracks", testing::NewTypicalTrackerEvent, 4, 3},
                                           OldSeedsCase{"WithoutTracks", EventWithoutTracks, 2, 0}),
                         [](const ::testing::TestParamInfo<OldSeedsCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace KELM
