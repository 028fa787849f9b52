#ifndef KELM_JSON_SPILLJSONADDRESS_HH
#define KELM_JSON_SPILLJSONADDRESS_HH

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "event/SciFiEvent.hh"

namespace KELM {

/** The JSON key of `list` inside "sci_fi_event". */
inline const char* TrackListKey(TrackList list) {
  return list == TrackList::helical ? "helical_tracks" : "straight_tracks";
}

/** The room WriteTrackAddress needs at `out`. */
inline constexpr std::size_t kTrackAddressSize = 96;

/** The JSON Pointer address, within its spill document, of track `track` of
 *  `list` in reconstructed event `event` (what a seed's "pr_track" holds),
 *  written at `out` (kTrackAddressSize chars); returns the end of it. The
 *  text is plain ASCII that needs no escape in a JSON string. */
inline char* WriteTrackAddress(char* out, std::size_t event, TrackList list, std::size_t track) {
  const auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  put("#/recon_events/");
  out = std::to_chars(out, out + 20, event).ptr;
  put("/sci_fi_event/");
  put(TrackListKey(list));
  put("/");
  return std::to_chars(out, out + 20, track).ptr;
}

/** WriteTrackAddress's text. */
inline std::string TrackAddress(std::size_t event, TrackList list, std::size_t track) {
  char text[kTrackAddressSize];
  return std::string(text, WriteTrackAddress(text, event, list, track));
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
