/*
 * Walks a spill's reconstructed events in list order, asks each one's tracker event for a shared
 * track and words the first hit as text.
 */
#include "event/SharedTracks.hh"

#include <cstddef>
#include <vector>

#include "event/ReconEvent.hh"
#include "event/SciFiEvent.hh"
#include "event/Spill.hh"

namespace KELM {

std::string SharedTrackPlace(const Data& data) {
  const Spill* spill = data.GetSpill();
  const std::vector<ReconEvent*>* events = spill ? spill->GetReconEvents() : nullptr;
  // No spill or no event list gives the same empty answer as a spill without shared tracks.
  if (!events) return "";
  for (std::size_t i = 0; i < events->size(); ++i) {
    const ReconEvent* event = (*events)[i];
    const SciFiEvent* tracker_event = event ? event->GetSciFiEvent() : nullptr;
    // Starting values only: both are read only after find_shared_track returns true.
    TrackList list = TrackList::helical;
    std::size_t index = 0;
    if (tracker_event && tracker_event->find_shared_track(&list, &index)) {
      return "recon event " + std::to_string(i) + ", " + (list == TrackList::helical ? "helical" : "straight") +
             " track " + std::to_string(index);
    }
  }
  return "";
}

}  // namespace KELM
