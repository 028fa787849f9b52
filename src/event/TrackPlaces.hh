#ifndef KELM_EVENT_TRACKPLACES_HH
#define KELM_EVENT_TRACKPLACES_HH

#include <cstddef>
#include <utility>
#include <vector>

#include "TObject.h"

#include "event/ReconEvent.hh"
#include "event/SciFiEvent.hh"

namespace KELM {

/** Where a pattern-recognition track stands in its spill: reconstructed
 *  event, track list, position in the list. */
struct TrackPlace {
  std::size_t event;
  TrackList list;
  std::size_t index;
};

/** The places of every track of a spill's reconstructed events, found by
 *  the track's address: what a seed's reference to its track means in a
 *  form that outlives the objects (file addresses, tree columns). */
class TrackPlaces {
 public:
  /** Indexes the tracks of `events`; null events and events without a
   *  tracker record hold none. */
  explicit TrackPlaces(const std::vector<ReconEvent*>& events);

  /** The place of `track`, or null when it is not a track of the spill. */
  const TrackPlace* find(const TObject* track) const;

 private:
  template <typename Track>
  void add(std::size_t event, TrackList list, const std::vector<Track*>& tracks);

  // Each track's place, in the order of the tracks' addresses (a track
  // met twice keeps its first place): one block, searched by halving.
  std::vector<std::pair<const TObject*, TrackPlace>> _places;
};

}  // namespace KELM

#endif
