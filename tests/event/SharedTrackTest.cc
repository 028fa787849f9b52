// A track that two track lists hold (twice in one event, or in two events):
// the events delete it once, by the last list to let it go, and say where
// the spill holds it; a copy of such an event holds copies of its own.
// Run under the leak check and the sanitizers, a second delete or a leak
// shows there too.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "event/Data.hh"
#include "event/ReconEvent.hh"
#include "event/SciFiEvent.hh"
#include "event/SharedTracks.hh"
#include "event/Spill.hh"

namespace KELM {
namespace {

// A physics spill of the given tracker events, which it takes.
std::unique_ptr<Data> SpillOf(std::vector<SciFiEvent*> tracker_events) {
  auto* events = new std::vector<ReconEvent*>;
  for (SciFiEvent* tracker_event : tracker_events) {
    events->push_back(new ReconEvent);
    events->back()->SetSciFiEvent(tracker_event);
  }
  auto data = std::make_unique<Data>();
  data->SetSpill(new Spill);
  data->GetSpill()->SetReconEvents(events);
  return data;
}

TEST(SharedTrackTest, ATrackTwiceInOneEventIsFoundAndDeletedOnce) {
  auto* track = new SciFiStraightPRTrack;
  auto* event = new SciFiEvent;
  event->add_helical_track(new SciFiHelicalPRTrack);
  event->add_straight_track(new SciFiStraightPRTrack);
  event->add_straight_track(track);
  event->add_straight_track(track);
  const std::unique_ptr<Data> data = SpillOf({event});
  EXPECT_EQ(SharedTrackPlace(*data), "recon event 0, straight track 1");
}

TEST(SharedTrackTest, ATrackOfTwoSpillsOutlivesTheFirstAndIsFoundInBoth) {
  auto* track = new SciFiHelicalPRTrack;
  track->set_radius(42.0);
  auto* first = new SciFiEvent;
  first->add_helical_track(track);
  auto* second = new SciFiEvent;
  second->add_helical_track(new SciFiHelicalPRTrack);
  second->add_helical_track(track);
  std::unique_ptr<Data> first_data = SpillOf({first});
  const std::unique_ptr<Data> second_data = SpillOf({new SciFiEvent, second});
  EXPECT_EQ(SharedTrackPlace(*first_data), "recon event 0, helical track 0");
  EXPECT_EQ(SharedTrackPlace(*second_data), "recon event 1, helical track 1");
  first_data.reset();
  // The second spill alone holds it now: alive, and no longer shared.
  EXPECT_EQ(second->helical_tracks()[1]->radius(), 42.0);
  EXPECT_EQ(SharedTrackPlace(*second_data), "");
}

TEST(SharedTrackTest, ACopyHoldsACopyOfEachListEntryAndSharesNothing) {
  auto* track = new SciFiHelicalPRTrack;
  auto* event = new SciFiEvent;
  event->add_helical_track(track);
  event->add_helical_track(track);
  const std::unique_ptr<Data> data = SpillOf({event});
  const Data copy(*data);
  EXPECT_EQ(SharedTrackPlace(copy), "");
  const std::vector<SciFiHelicalPRTrack*> copied =
      copy.GetSpill()->GetReconEvents()->at(0)->GetSciFiEvent()->helical_tracks();
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_NE(copied[0], copied[1]);
  EXPECT_NE(copied[0], track);
}

TEST(SharedTrackTest, NullTracksAndASpillWithoutEventsShareNothing) {
  auto* event = new SciFiEvent;
  event->add_helical_track(nullptr);
  event->add_helical_track(nullptr);
  EXPECT_EQ(SharedTrackPlace(*SpillOf({event, nullptr})), "");
  EXPECT_EQ(SharedTrackPlace(Data()), "");
}

}  // namespace
}  // namespace KELM
