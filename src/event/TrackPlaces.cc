/*
 * Indexes tracks by address, so that a reference to a track can be turned into its event, list and
 * position: the first helical track of the second event gets {1, helical, 0}.
 */
#include "event/TrackPlaces.hh"

namespace KELM {

TrackPlaces::TrackPlaces(const std::vector<ReconEvent*>& events) {
  for (std::size_t e = 0; e < events.size(); ++e) {
    const SciFiEvent* scifi = events[e] ? events[e]->GetSciFiEvent() : nullptr;
    if (!scifi) continue;
    add(e, TrackList::helical, scifi->helical_tracks());
    add(e, TrackList::straight, scifi->straight_tracks());
  }
}

const TrackPlace* TrackPlaces::find(const TObject* track) const {
  const auto found = _places.find(track);
  // Points into the map, so it must not outlive this object.
  return found == _places.end() ? nullptr : &found->second;
}

template <typename Track>
void TrackPlaces::add(std::size_t event, TrackList list, const std::vector<Track*>& tracks) {
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // For a track listed twice, emplace keeps the first place.
    if (tracks[i]) _places.emplace(tracks[i], TrackPlace{event, list, i});
  }
}

}  // namespace KELM
