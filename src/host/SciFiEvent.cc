#include "host/SciFiEvent.hh"

#include <algorithm>
#include <utility>

namespace KELM {

namespace {
// Deep copies of `tracks`, in order.
template <typename Track>
std::vector<Track*> copy_tracks(const std::vector<Track*>& tracks) {
  std::vector<Track*> copies;
  copies.reserve(tracks.size());
  try {
    for (const Track* track : tracks) copies.push_back(track ? new Track(*track) : nullptr);
  } catch (...) {
    for (Track* copy : copies) delete copy;
    throw;
  }
  return copies;
}

// The copy's track standing where `original` stands among `originals`, or
// null if `original` is not one of them.
template <typename Track>
TObject* track_at_same_position(const TObject* original, const std::vector<Track*>& originals,
                                const std::vector<Track*>& copies) {
  const auto found = std::find(originals.begin(), originals.end(), original);
  return found == originals.end() ? nullptr : copies[found - originals.begin()];
}
}  // namespace

SciFiEvent::SciFiEvent(const SciFiEvent& other) : TObject(other) {
  try {
    _helical_tracks = copy_tracks(other._helical_tracks);
    _straight_tracks = copy_tracks(other._straight_tracks);
    _seeds.reserve(other._seeds.size());
    for (const SciFiSeed* seed : other._seeds) {
      if (!seed) {
        _seeds.push_back(nullptr);
        continue;
      }
      auto* copy = new SciFiSeed(*seed);
      _seeds.push_back(copy);
      // A seed made from one of `other`'s tracks must refer to ours: a copy
      // whose references lead back into the original would be corrupted.
      const TObject* track = seed->getPRTrack();
      if (!track) continue;
      TObject* own = track_at_same_position(track, other._helical_tracks, _helical_tracks);
      if (!own) own = track_at_same_position(track, other._straight_tracks, _straight_tracks);
      if (own) copy->setPRTrackRef(own);
    }
  } catch (...) {
    clear_all();
    throw;
  }
}

SciFiEvent& SciFiEvent::operator=(const SciFiEvent& other) {
  if (this != &other) {
    SciFiEvent copy(other);
    TObject::operator=(other);
    clear_all();
    std::swap(_helical_tracks, copy._helical_tracks);
    std::swap(_straight_tracks, copy._straight_tracks);
    std::swap(_seeds, copy._seeds);
  }
  return *this;
}

SciFiEvent::~SciFiEvent() { clear_all(); }

void SciFiEvent::clear_seeds() {
  for (SciFiSeed* seed : _seeds) delete seed;
  _seeds.clear();
}

void SciFiEvent::assign_seeds(std::vector<SciFiSeed*> seeds) {
  for (SciFiSeed* seed : _seeds) {
    if (std::find(seeds.begin(), seeds.end(), seed) == seeds.end()) delete seed;
  }
  _seeds = std::move(seeds);
}

void SciFiEvent::clear_all() {
  clear_seeds();
  for (SciFiHelicalPRTrack* track : _helical_tracks) delete track;
  _helical_tracks.clear();
  for (SciFiStraightPRTrack* track : _straight_tracks) delete track;
  _straight_tracks.clear();
}

}  // namespace KELM
