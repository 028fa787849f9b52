#include "event/TrackPlaces.hh"

#include <algorithm>
#include <functional>
#include <tuple>

namespace KELM {

namespace {

using Place = std::pair<const TObject*, TrackPlace>;

// The order of the places: by address, as std::less orders any pointers.
bool before(const Place& place, const TObject* track) { return std::less<const TObject*>()(place.first, track); }

// The order the places are added in: by event, the helical list first,
// by position in the list.
std::tuple<std::size_t, bool, std::size_t> added_order(const TrackPlace& place) {
  return {place.event, place.list != TrackList::helical, place.index};
}

// By address, and the places of a track held twice in the order they were
// added, so that the first is found.
bool sorted_before(const Place& a, const Place& b) {
  if (a.first != b.first) return before(a, b.first);
  return added_order(a.second) < added_order(b.second);
}

}  // namespace

TrackPlaces::TrackPlaces(const std::vector<ReconEvent*>& events) {
  for (std::size_t e = 0; e < events.size(); ++e) {
    const SciFiEvent* scifi = events[e] ? events[e]->GetSciFiEvent() : nullptr;
    if (!scifi) continue;
    add(e, TrackList::helical, scifi->helical_tracks());
    add(e, TrackList::straight, scifi->straight_tracks());
  }
  std::sort(_places.begin(), _places.end(), sorted_before);
}

const TrackPlace* TrackPlaces::find(const TObject* track) const {
  const auto found = std::lower_bound(_places.begin(), _places.end(), track, before);
  return found == _places.end() || found->first != track ? nullptr : &found->second;
}

template <typename Track>
void TrackPlaces::add(std::size_t event, TrackList list, const std::vector<Track*>& tracks) {
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i]) _places.emplace_back(tracks[i], TrackPlace{event, list, i});
  }
}

}  // namespace KELM
