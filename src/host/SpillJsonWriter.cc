/*
 * Builds the JSON document of a spill from its C++ objects. WriteSpillDocument fills the top-level
 * members, and recon_events walks the events, passing each level to the function that writes it.
 * Pointers from seeds to tracks become address strings through one TrackAddressBook shared by all
 * events of the spill, so a seed can name a track of another event. Null entries keep their place
 * in a list, so an item has the same index in the document as in memory, which the addresses
 * depend on.
 */
#include "host/SpillJsonWriter.hh"

#include <string>
#include <unordered_map>
#include <vector>

#include "TMatrixT.h"

#include "host/SpillJsonAddress.hh"

namespace KELM {

namespace {

Json::Value numbers(const double* values, std::size_t count) {
  Json::Value list(Json::arrayValue);
  // Returns [] without touching `values`, which may be null when there are no elements.
  if (count == 0) return list;
  list.resize(static_cast<Json::ArrayIndex>(count));
  for (std::size_t i = 0; i < count; ++i) list[static_cast<Json::ArrayIndex>(i)] = values[i];
  return list;
}

Json::Value numbers(const std::vector<double>& values) { return numbers(values.data(), values.size()); }

// Row after row, as the reader expects.
Json::Value numbers(const TMatrixT<double>& matrix) {
  return numbers(matrix.GetMatrixArray(), static_cast<std::size_t>(matrix.GetNoElements()));
}

Json::Value vector(const ThreeVector& v) {
  Json::Value doc(Json::objectValue);
  doc["x"] = v.x();
  doc["y"] = v.y();
  doc["z"] = v.z();
  return doc;
}

Json::Value helical_track(const SciFiHelicalPRTrack& track) {
  Json::Value doc(Json::objectValue);
  doc["tracker_number"] = track.tracker_number();
  doc["charge"] = track.charge();
  doc["position"] = vector(track.position());
  doc["momentum"] = vector(track.momentum());
  doc["radius"] = track.radius();
  doc["sz_slope"] = track.sz_slope();
  doc["sz_intercept"] = track.sz_intercept();
  doc["fit_covariance"] = numbers(track.fit_covariance());
  return doc;
}

Json::Value straight_track(const SciFiStraightPRTrack& track) {
  Json::Value doc(Json::objectValue);
  doc["tracker_number"] = track.tracker_number();
  doc["position"] = vector(track.position());
  doc["momentum"] = vector(track.momentum());
  doc["fit_covariance"] = numbers(track.fit_covariance());
  return doc;
}

// The addresses of the spill's own tracks, found on first need: most
// spills written carry no seed references at all.
class TrackAddressBook {
 public:
  // Keeps a reference, so `events` must outlive the book and stay unchanged: the tracks are looked
  // up once and not again.
  explicit TrackAddressBook(const std::vector<ReconEvent*>& events) : _events(events) {}

  /** The address of `track`, or null when it is not one of the spill's. */
  Json::Value address_of(const TObject* track) {
    if (!_filled) fill();
    const auto found = _places.find(track);
    if (found == _places.end()) return Json::Value();
    const Place& place = found->second;
    return TrackAddress(place.event, place.list, place.index);
  }

 private:
  struct Place {
    std::size_t event;
    TrackList list;
    std::size_t index;
  };

  template <typename Track>
  void add(std::size_t event, TrackList list, const std::vector<Track*>& tracks) {
    // emplace keeps the first entry for a key, so a track listed twice gets the address of its
    // first place. Null tracks share one null key, which seed() does not look up.
    for (std::size_t i = 0; i < tracks.size(); ++i) _places.emplace(tracks[i], Place{event, list, i});
  }

  void fill() {
    // A separate flag, since an empty map can also mean that the spill has no tracks; testing the
    // map would repeat the scan for each seed.
    _filled = true;
    for (std::size_t e = 0; e < _events.size(); ++e) {
      const SciFiEvent* scifi = _events[e] ? _events[e]->GetSciFiEvent() : nullptr;
      // A skipped event still counts in `e`: if event 0 is null, the tracks of the next one are
      // addressed under event 1, where the document has them.
      if (!scifi) continue;
      add(e, TrackList::helical, scifi->helical_tracks());
      add(e, TrackList::straight, scifi->straight_tracks());
    }
  }

  const std::vector<ReconEvent*>& _events;
  std::unordered_map<const TObject*, Place> _places;
  bool _filled = false;
};

Json::Value seed(const SciFiSeed& seed, TrackAddressBook& addresses) {
  Json::Value doc(Json::objectValue);
  doc["tracker_number"] = seed.getTrackerNumber();
  doc["track_model"] = seed.getTrackModel();
  doc["state_vector"] = numbers(seed.getStateVector());
  doc["covariance"] = numbers(seed.getCovariance());
  const TObject* track = seed.getPRTrack();
  doc["pr_track"] = track ? addresses.address_of(track) : Json::Value();
  return doc;
}

// A list of the documents of `items`; a null item is written as null.
template <typename Item, typename Write>
Json::Value list_of(const std::vector<Item*>& items, Write write) {
  Json::Value list(Json::arrayValue);
  if (items.empty()) return list;
  list.resize(static_cast<Json::ArrayIndex>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A null item needs no assignment, because the resized list already reads as null at that
    // place.
    if (items[i]) list[static_cast<Json::ArrayIndex>(i)] = write(*items[i]);
  }
  return list;
}

Json::Value scifi_event(const SciFiEvent& event, TrackAddressBook& addresses) {
  Json::Value doc(Json::objectValue);
  doc[TrackListKey(TrackList::helical)] = list_of(event.helical_tracks(), helical_track);
  doc[TrackListKey(TrackList::straight)] = list_of(event.straight_tracks(), straight_track);
  doc["seeds"] = list_of(event.seeds(), [&](const SciFiSeed& s) { return seed(s, addresses); });
  return doc;
}

Json::Value recon_events(const std::vector<ReconEvent*>& events) {
  // Made once for the whole list, so the tracks are scanned at most once however many seeds refer
  // to them.
  TrackAddressBook addresses(events);
  return list_of(events, [&](const ReconEvent& event) {
    Json::Value doc(Json::objectValue);
    const SciFiEvent* scifi = event.GetSciFiEvent();
    doc["sci_fi_event"] = scifi ? scifi_event(*scifi, addresses) : Json::Value();
    return doc;
  });
}

Json::Value errors(const Spill::ErrorMap& record) {
  Json::Value doc(Json::objectValue);
  for (const auto& module : record) {
    // Assigning the empty list first makes a module without messages appear as [] and not as null;
    // the reader accepts only a list here.
    Json::Value& messages = doc[module.first] = Json::Value(Json::arrayValue);
    for (const std::string& message : module.second) messages.append(message);
  }
  return doc;
}

}  // namespace

Json::Value WriteSpillDocument(const Data& data) {
  const Spill* spill = data.GetSpill();
  if (!spill) return Json::Value();
  Json::Value doc(Json::objectValue);
  doc["daq_event_type"] = spill->GetDaqEventType();
  doc["run_number"] = spill->GetRunNumber();
  doc["spill_number"] = spill->GetSpillNumber();
  const std::vector<ReconEvent*>* events = spill->GetReconEvents();
  // No event list gives null and an empty one gives [], a difference that the reader preserves.
  doc["recon_events"] = events ? recon_events(*events) : Json::Value();
  doc["errors"] = errors(spill->GetErrors());
  return doc;
}

}  // namespace KELM
