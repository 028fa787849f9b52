#include "seeding/SpillSeeding.hh"

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "seeding/HelicalSeed.hh"
#include "seeding/SeedBuilding.hh"
#include "seeding/StraightSeed.hh"

namespace KELM {

namespace {

// Owns the seeds built for one tracker event until they are handed to it,
// so that a failure half-way through the event deletes them.
class OwnedSeeds {
 public:
  explicit OwnedSeeds(std::size_t expected) { _seeds.reserve(expected); }
  OwnedSeeds(const OwnedSeeds&) = delete;
  OwnedSeeds& operator=(const OwnedSeeds&) = delete;
  ~OwnedSeeds() {
    for (SciFiSeed* seed : _seeds) delete seed;
  }

  // Takes ownership of `seed`; it is deleted if it cannot be stored.
  void add(SciFiSeed* seed) {
    std::unique_ptr<SciFiSeed> owned(seed);
    _seeds.push_back(owned.get());
    static_cast<void>(owned.release());
  }

  // Hands every seed over, in the order added; this then owns none.
  std::vector<SciFiSeed*> release() { return std::exchange(_seeds, std::vector<SciFiSeed*>()); }

 private:
  std::vector<SciFiSeed*> _seeds;
};

// Track `index` of `tracks`, the list of `track_kind` tracks of the tracker
// event of recon event `event`; a null entry has no seed to give.
template <typename Track>
Track* present_track(const std::vector<Track*>& tracks, std::size_t index, const char* track_kind, std::size_t event) {
  Track* track = tracks[index];
  if (!track) {
    FailSeeding("The tracker event of recon event " + std::to_string(event) + " holds a null " + track_kind +
                    " track at index " + std::to_string(index),
                SeedingLocation::kProcess);
  }
  return track;
}

// Replaces the seeds of `tracker_event`, recon event `event`, by new ones.
void seed_tracker_event(SciFiEvent& tracker_event, std::size_t event, const SciFiGeometryHelper* geometry) {
  tracker_event.clear_seeds();
  const std::vector<SciFiHelicalPRTrack*> helical = tracker_event.helical_tracks();
  const std::vector<SciFiStraightPRTrack*> straight = tracker_event.straight_tracks();
  OwnedSeeds seeds(helical.size() + straight.size());
  for (std::size_t t = 0; t < helical.size(); ++t) {
    seeds.add(MakeHelicalSeed(present_track(helical, t, "helical", event), geometry));
  }
  for (std::size_t t = 0; t < straight.size(); ++t) {
    seeds.add(MakeStraightSeed(present_track(straight, t, "straight", event), geometry));
  }
  tracker_event.assign_seeds(seeds.release());
}

}  // namespace

void SeedSpill(Data* data, const SciFiGeometryHelper* geometry) {
  Spill* spill = data ? data->GetSpill() : nullptr;
  if (!spill) FailSeeding("The data handed to the seeding holds no spill", SeedingLocation::kProcess);
  if (spill->GetDaqEventType() != "physics_event") return;

  const std::vector<ReconEvent*>* events = spill->GetReconEvents();
  if (!events) {
    std::cout << "No recon events found\n";
    return;
  }
  for (std::size_t i = 0; i < events->size(); ++i) {
    const ReconEvent* event = (*events)[i];
    SciFiEvent* tracker_event = event ? event->GetSciFiEvent() : nullptr;
    if (tracker_event) seed_tracker_event(*tracker_event, i, geometry);
  }
}

}  // namespace KELM
