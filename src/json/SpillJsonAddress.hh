#ifndef KELM_JSON_SPILLJSONADDRESS_HH
#define KELM_JSON_SPILLJSONADDRESS_HH

#include <cstddef>
#include <string>

#include "event/SciFiEvent.hh"

namespace KELM {

/** The JSON key of `list` inside "sci_fi_event". */
inline const char* TrackListKey(TrackList list) {
  return list == TrackList::helical ? "helical_tracks" : "straight_tracks";
}

/** The JSON Pointer address, within its spill document, of track `track` of
 *  `list` in reconstructed event `event`: what a seed's "pr_track" holds. */
inline std::string TrackAddress(std::size_t event, TrackList list, std::size_t track) {
  return "#/recon_events/" + std::to_string(event) + "/sci_fi_event/" + TrackListKey(list) + "/" +
         std::to_string(track);
}

/** The path, as the spill reader's messages name places, of the "pr_track"
 *  of seed `seed` of reconstructed event `event`. */
inline std::string SeedTrackReferencePath(std::size_t event, std::size_t seed) {
  return "recon_events/" + std::to_string(event) + "/sci_fi_event/seeds/" + std::to_string(seed) + "/pr_track";
}

/** The location of every failure of reading a spill document. */
inline constexpr char kSpillReaderLocation[] = "SpillJsonReader::ReadSpillDocument";

}  // namespace KELM

#endif
