#include "event/CopiedSeedReferences.hh"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace KELM {

namespace {

// Original track -> its copy, sorted by the original.
using TrackCopy = std::pair<const TObject*, TObject*>;
using TrackCopies = std::vector<TrackCopy>;

bool by_original(const TrackCopy& a, const TrackCopy& b) { return std::less<const TObject*>()(a.first, b.first); }

template <typename Track>
void add_copies(const std::vector<Track*>& originals, const std::vector<Track*>& copies, TrackCopies& map) {
  for (std::size_t i = 0; i < originals.size() && i < copies.size(); ++i) map.emplace_back(originals[i], copies[i]);
}

TrackCopies track_copies(const SciFiEvent* const* originals, SciFiEvent* const* copies, std::size_t count) {
  TrackCopies map;
  for (std::size_t e = 0; e < count; ++e) {
    if (!originals[e] || !copies[e]) continue;
    add_copies(originals[e]->helical_tracks(), copies[e]->helical_tracks(), map);
    add_copies(originals[e]->straight_tracks(), copies[e]->straight_tracks(), map);
  }
  // Stable, so that of a track listed twice the first place counts.
  std::stable_sort(map.begin(), map.end(), by_original);
  return map;
}

}  // namespace

void RepointCopiedSeeds(const SciFiEvent* const* originals, SciFiEvent* const* copies, std::size_t count) {
  // A seed that refers to a track of its own event needs nothing: only
  // the others can lead back into an original.
  std::vector<std::pair<SciFiSeed*, const TObject*>> strays;
  for (std::size_t e = 0; e < count; ++e) {
    const SciFiEvent* copy = copies[e];
    if (!copy) continue;
    for (SciFiSeed* seed : copy->seeds()) {
      const TObject* track = seed ? seed->getPRTrack() : nullptr;
      if (track && !copy->holds_track(track)) strays.emplace_back(seed, track);
    }
  }
  if (strays.empty()) return;
  const TrackCopies copy_of = track_copies(originals, copies, count);
  for (const auto& [seed, track] : strays) {
    const auto found = std::lower_bound(copy_of.begin(), copy_of.end(), TrackCopy(track, nullptr), by_original);
    if (found != copy_of.end() && found->first == track) seed->setPRTrackRef(found->second);
  }
}

}  // namespace KELM
