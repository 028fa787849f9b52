// Deep copies of the data model: a copy shares nothing with its original,
// and its seeds refer to the copy's own tracks, never back into the original.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event/Data.hh"
#include "event/ImageData.hh"
#include "event/JobFooterData.hh"
#include "event/JobHeaderData.hh"
#include "event/RunFooterData.hh"
#include "event/RunHeaderData.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

using testing::ExpectSameData;
using testing::MakeRichData;

// One way of copying a whole spill, and its name in test output.
struct SpillCopying {
  const char* name;
  std::function<std::unique_ptr<Data>(const Data&)> copy;
};

void PrintTo(const SpillCopying& copying, std::ostream* out) { *out << copying.name; }

// Assignment must also release what the target held before, so the targets
// assigned to below hold a spill of their own.
const SpillCopying kSpillCopyings[] = {
    {"DataCopyConstructor", [](const Data& data) { return std::make_unique<Data>(data); }},
    {"DataAssignment",
     [](const Data& data) {
       std::unique_ptr<Data> copy = MakeRichData();
       *copy = data;
       return copy;
     }},
    {"SpillCopyConstructor",
     [](const Data& data) {
       auto copy = std::make_unique<Data>();
       copy->SetSpill(new Spill(*data.GetSpill()));
       return copy;
     }},
    {"SpillAssignment",
     [](const Data& data) {
       std::unique_ptr<Data> copy = MakeRichData();
       *copy->GetSpill() = *data.GetSpill();
       return copy;
     }},
};

// Changes every part of the rich spill that a shallow copy would share.
void spoil(Data& data) {
  Spill& spill = *data.GetSpill();
  spill.SetRunNumber(99);
  spill.SetErrors({});
  std::vector<ReconEvent*>& events = *spill.GetReconEvents();
  SciFiEvent& first = *events[0]->GetSciFiEvent();
  first.helical_tracks()[0]->set_radius(-1.0);
  first.straight_tracks()[0]->set_tracker_number(5);
  first.seeds()[0]->setTrackerNumber(5);
  events[1]->GetSciFiEvent()->clear_seeds();
  events[2]->SetSciFiEvent(new SciFiEvent());
}

class SpillCopy : public ::testing::TestWithParam<SpillCopying> {};

// ExpectSameData also requires every seed's track to stand in the copy at
// the place where the original's stands in the original.
TEST_P(SpillCopy, EqualsTheOriginalWithSeedsReferringToTheCopysTracks) {
  const std::unique_ptr<Data> original = MakeRichData();
  const std::unique_ptr<Data> copy = GetParam().copy(*original);
  ExpectSameData(*original, *copy);
}

TEST_P(SpillCopy, StaysUnchangedWhenTheOriginalIsChangedAndDeleted) {
  std::unique_ptr<Data> original = MakeRichData();
  const std::unique_ptr<Data> copy = GetParam().copy(*original);
  spoil(*original);
  original.reset();
  ExpectSameData(*MakeRichData(), *copy);
}

// The second copy's tracks start as copies of tracks that seeds already
// refer to; their references must still be their own.
TEST_P(SpillCopy, CopyOfACopyOutlivesBothOfThem) {
  std::unique_ptr<Data> original = MakeRichData();
  std::unique_ptr<Data> first = GetParam().copy(*original);
  const std::unique_ptr<Data> second = GetParam().copy(*first);
  original.reset();
  first.reset();
  ExpectSameData(*MakeRichData(), *second);
}

INSTANTIATE_TEST_SUITE_P(Ways, SpillCopy, ::testing::ValuesIn(kSpillCopyings),
                         [](const ::testing::TestParamInfo<SpillCopying>& copying) {
                           return std::string(copying.param.name);
                         });

TEST(SpillCopy, SeedReferringToAnotherEventsTrackRefersToThatEventsCopy) {
  const std::unique_ptr<Data> original = MakeRichData();
  const Spill copy(*original->GetSpill());
  const std::vector<ReconEvent*>& events = *copy.GetReconEvents();
  EXPECT_EQ(events[1]->GetSciFiEvent()->seeds()[1]->getPRTrack(), events[0]->GetSciFiEvent()->helical_tracks()[0]);
}

// The rich spill without its event 1, whose seed refers into event 0: with
// that gone, copying event by event must give an equal spill.
std::unique_ptr<Data> rich_data_with_self_contained_events() {
  std::unique_ptr<Data> data = MakeRichData();
  std::vector<ReconEvent*>& events = *data->GetSpill()->GetReconEvents();
  delete events[1];
  events.erase(events.begin() + 1);
  return data;
}

// One way of copying a single reconstructed event.
struct EventCopying {
  const char* name;
  std::function<ReconEvent*(const ReconEvent&)> copy;
};

void PrintTo(const EventCopying& copying, std::ostream* out) { *out << copying.name; }

// A tracker event with content of its own, to be replaced by assignment.
SciFiEvent* other_tracker_event() {
  auto* scifi = new SciFiEvent();
  auto* track = new SciFiStraightPRTrack();
  scifi->add_straight_track(track);
  auto* seed = new SciFiSeed();
  seed->setPRTrackRef(track);
  scifi->assign_seeds({seed});
  return scifi;
}

const EventCopying kEventCopyings[] = {
    {"ReconEventCopyConstructor", [](const ReconEvent& event) { return new ReconEvent(event); }},
    {"ReconEventAssignment",
     [](const ReconEvent& event) {
       auto* copy = new ReconEvent();
       copy->SetSciFiEvent(other_tracker_event());
       *copy = event;
       return copy;
     }},
    {"SciFiEventCopyConstructor",
     [](const ReconEvent& event) {
       auto* copy = new ReconEvent();
       if (event.GetSciFiEvent()) copy->SetSciFiEvent(new SciFiEvent(*event.GetSciFiEvent()));
       return copy;
     }},
    {"SciFiEventAssignment",
     [](const ReconEvent& event) {
       auto* copy = new ReconEvent();
       if (event.GetSciFiEvent()) {
         copy->SetSciFiEvent(other_tracker_event());
         *copy->GetSciFiEvent() = *event.GetSciFiEvent();
       }
       return copy;
     }},
};

// A spill of the same header as `data`'s whose events are copied one by one.
std::unique_ptr<Data> copy_event_by_event(const Data& data, const EventCopying& copying) {
  const Spill& spill = *data.GetSpill();
  auto copy = std::make_unique<Spill>();
  copy->SetDaqEventType(spill.GetDaqEventType());
  copy->SetRunNumber(spill.GetRunNumber());
  copy->SetSpillNumber(spill.GetSpillNumber());
  copy->SetErrors(spill.GetErrors());
  auto* events = new std::vector<ReconEvent*>();
  copy->SetReconEvents(events);
  for (const ReconEvent* event : *spill.GetReconEvents()) events->push_back(copying.copy(*event));
  auto result = std::make_unique<Data>();
  result->SetSpill(copy.release());
  return result;
}

class EventCopy : public ::testing::TestWithParam<EventCopying> {};

TEST_P(EventCopy, EqualsTheOriginalWithSeedsReferringToTheCopysTracks) {
  const std::unique_ptr<Data> original = rich_data_with_self_contained_events();
  const std::unique_ptr<Data> copy = copy_event_by_event(*original, GetParam());
  ExpectSameData(*original, *copy);
}

TEST_P(EventCopy, StaysUnchangedWhenTheOriginalIsChangedAndDeleted) {
  std::unique_ptr<Data> original = rich_data_with_self_contained_events();
  const std::unique_ptr<Data> copy = copy_event_by_event(*original, GetParam());
  SciFiEvent& scifi = *(*original->GetSpill()->GetReconEvents())[0]->GetSciFiEvent();
  scifi.helical_tracks()[1]->set_charge(7);
  scifi.seeds()[2]->setTrackModel(7);
  scifi.clear_seeds();
  original.reset();
  ExpectSameData(*rich_data_with_self_contained_events(), *copy);
}

// An event alone cannot know the copy of another event's track, so the
// reference stays where it was rather than being lost.
TEST_P(EventCopy, KeepsAReferenceToATrackOutsideTheEvent) {
  const std::unique_ptr<Data> original = MakeRichData();
  const std::vector<ReconEvent*>& events = *original->GetSpill()->GetReconEvents();
  const std::unique_ptr<ReconEvent> copy(GetParam().copy(*events[1]));
  EXPECT_EQ(copy->GetSciFiEvent()->seeds()[1]->getPRTrack(), events[0]->GetSciFiEvent()->helical_tracks()[0]);
  EXPECT_EQ(copy->GetSciFiEvent()->seeds()[0]->getPRTrack(), copy->GetSciFiEvent()->straight_tracks()[0]);
}

INSTANTIATE_TEST_SUITE_P(Ways, EventCopy, ::testing::ValuesIn(kEventCopyings),
                         [](const ::testing::TestParamInfo<EventCopying>& copying) {
                           return std::string(copying.param.name);
                         });

// The records that travel beside the spills carry a payload so that a copy
// can be told from another record.
template <typename Record>
class RecordCopy : public ::testing::Test {};

using RecordTypes = ::testing::Types<JobHeaderData, JobFooterData, RunHeaderData, RunFooterData, ImageData>;
TYPED_TEST_SUITE(RecordCopy, RecordTypes);

TYPED_TEST(RecordCopy, KeepsThePayloadWhenTheOriginalChanges) {
  auto original = std::make_unique<TypeParam>();
  original->SetRunNumber(7);
  original->SetTimeStamp(1700000000123LL);
  original->SetDescription("first");
  const TypeParam copy(*original);
  original->SetRunNumber(8);
  original->SetTimeStamp(1);
  original->SetDescription("second");
  original.reset();
  EXPECT_EQ(copy.GetRunNumber(), 7);
  EXPECT_EQ(copy.GetTimeStamp(), 1700000000123LL);
  EXPECT_EQ(copy.GetDescription(), "first");
}

}  // namespace
}  // namespace KELM
