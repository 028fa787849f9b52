/*
 * Copies, replaces and frees the tracks and seeds that a tracker event holds through raw pointers.
 * Copying fills all three lists before it repoints the seeds, since a copied seed has to be
 * matched to a copied track. Assignment builds on the copy constructor and swaps the result in.
 */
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

SciFiEvent::SciFiEvent(const SciFiEvent& other) : TObject(other) {
  try {
    _helical_tracks = deep_copies(other._helical_tracks);
    _straight_tracks = deep_copies(other._straight_tracks);
    _seeds = deep_copies(other._seeds);
    const SciFiEvent* const original = &other;
    SciFiEvent* const copy = this;
    RepointCopiedSeeds(&original, &copy, 1);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the copies made so
    // far are freed here.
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
  for (SciFiHelicalPRTrack* track : _helical_tracks) delete track;
  _helical_tracks.clear();
  for (SciFiStraightPRTrack* track : _straight_tracks) delete track;
  _straight_tracks.clear();
}

}  // namespace KELM
