#include "event/SciFiEvent.hh"

#include <algorithm>
#include <utility>

#include "event/CopiedSeedReferences.hh"

namespace KELM {

namespace {
// Deep copies of `items` (tracks or seeds), in order; a null item stays null.
template <typename Item>
std::vector<Item*> deep_copies(const std::vector<Item*>& items) {
  std::vector<Item*> copies;
  // With the room reserved, push_back does not reallocate, so it cannot throw and lose the copy
  // just made.
  copies.reserve(items.size());
  try {
    for (const Item* item : items) copies.push_back(item ? new Item(*item) : nullptr);
  } catch (...) {
    for (Item* copy : copies) delete copy;
    throw;
  }
  return copies;
}
}  // namespace

// The holder counts of the tracks of an event's lists, which the track
// classes leave to this class alone.
class TrackHolding {
 public:
  // Counts the list `tracks` among the holders of each of its tracks.
  template <typename Track>
  static void hold(const std::vector<Track*>& tracks) {
    for (Track* track : tracks) hold(track);
  }
  template <typename Track>
  static void hold(Track* track) {
    if (track) track->_holders.add();
  }

  // The index in `tracks` of the first track another list holds too, or
  // the list's size.
  template <typename Track>
  static std::size_t first_shared(const std::vector<Track*>& tracks) {
    std::size_t index = 0;
    while (index < tracks.size() && !(tracks[index] && tracks[index]->_holders.shared())) ++index;
    return index;
  }

  // Lets the tracks of `tracks` go, deleting those no other list holds.
  template <typename Track>
  static void release(std::vector<Track*>& tracks) {
    for (Track* track : tracks) {
      if (track && track->_holders.release()) delete track;
    }
    tracks.clear();
  }
};

SciFiEvent::SciFiEvent(const SciFiEvent& other) : TObject(other) {
  try {
    _helical_tracks = deep_copies(other._helical_tracks);
    TrackHolding::hold(_helical_tracks);
    _straight_tracks = deep_copies(other._straight_tracks);
    TrackHolding::hold(_straight_tracks);
    _seeds = deep_copies(other._seeds);
    const SciFiEvent* const original = &other;
    SciFiEvent* const copy = this;
    RepointCopiedSeeds(&original, &copy, 1);
  } catch (...) {
    clear_all();
    throw;
  }
}

SciFiEvent& SciFiEvent::operator=(const SciFiEvent& other) {
  if (this != &other) {
    // If this copy throws, the event still holds its old lists.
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

bool SciFiEvent::holds_track(const TObject* track) const {
  return std::find(_helical_tracks.begin(), _helical_tracks.end(), track) != _helical_tracks.end() ||
         std::find(_straight_tracks.begin(), _straight_tracks.end(), track) != _straight_tracks.end();
}

void SciFiEvent::add_helical_track(SciFiHelicalPRTrack* track) {
  _helical_tracks.push_back(track);
  TrackHolding::hold(track);
}

void SciFiEvent::add_straight_track(SciFiStraightPRTrack* track) {
  _straight_tracks.push_back(track);
  TrackHolding::hold(track);
}

bool SciFiEvent::find_shared_track(TrackList* list, std::size_t* index) const {
  const std::size_t helical = TrackHolding::first_shared(_helical_tracks);
  if (helical < _helical_tracks.size()) {
    *list = TrackList::helical;
    *index = helical;
    return true;
  }
  const std::size_t straight = TrackHolding::first_shared(_straight_tracks);
  if (straight < _straight_tracks.size()) {
    *list = TrackList::straight;
    *index = straight;
    return true;
  }
  return false;
}

void SciFiEvent::hold_read_tracks() {
  TrackHolding::hold(_helical_tracks);
  TrackHolding::hold(_straight_tracks);
}

void SciFiEvent::clear_seeds() {
  for (SciFiSeed* seed : _seeds) delete seed;
  _seeds.clear();
}

void SciFiEvent::assign_seeds(std::vector<SciFiSeed*> seeds) {
  for (SciFiSeed* seed : _seeds) {
    // A seed in both lists must survive: when {a, b} is replaced by {b, c}, only a is deleted.
    if (std::find(seeds.begin(), seeds.end(), seed) == seeds.end()) delete seed;
  }
  _seeds = std::move(seeds);
}

void SciFiEvent::clear_all() {
  clear_seeds();
  TrackHolding::release(_helical_tracks);
  TrackHolding::release(_straight_tracks);
}

}  // namespace KELM
