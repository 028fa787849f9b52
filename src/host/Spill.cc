#include "host/Spill.hh"

#include <memory>
#include <unordered_map>

namespace KELM {

namespace {
using TrackMap = std::unordered_map<const TObject*, TObject*>;

// Maps each of `originals` to the track at the same place in `copies`.
template <typename Track>
void map_tracks(const std::vector<Track*>& originals, const std::vector<Track*>& copies, TrackMap& map) {
  for (std::size_t i = 0; i < originals.size() && i < copies.size(); ++i) map.emplace(originals[i], copies[i]);
}

// A copied event remaps the seeds that refer to its own tracks; a seed may
// also refer to a track of another event of the spill. Those are pointed at
// the copy's track in the same place too: a copy whose references lead back
// into the original would be corrupted.
void remap_references_between_events(const std::vector<ReconEvent*>& originals,
                                     const std::vector<ReconEvent*>& copies) {
  TrackMap copy_of;
  for (std::size_t e = 0; e < originals.size(); ++e) {
    const SciFiEvent* original = originals[e] ? originals[e]->GetSciFiEvent() : nullptr;
    const SciFiEvent* copy = copies[e] ? copies[e]->GetSciFiEvent() : nullptr;
    if (!original || !copy) continue;
    map_tracks(original->helical_tracks(), copy->helical_tracks(), copy_of);
    map_tracks(original->straight_tracks(), copy->straight_tracks(), copy_of);
  }
  for (const ReconEvent* event : copies) {
    const SciFiEvent* scifi = event ? event->GetSciFiEvent() : nullptr;
    if (!scifi) continue;
    for (SciFiSeed* seed : scifi->seeds()) {
      if (!seed) continue;
      const auto found = copy_of.find(seed->getPRTrack());
      if (found != copy_of.end()) seed->setPRTrackRef(found->second);
    }
  }
}

// A deep copy of an event list, or null for a null list.
std::vector<ReconEvent*>* copy_recon_events(const std::vector<ReconEvent*>* events) {
  if (!events) return nullptr;
  auto copy = std::make_unique<std::vector<ReconEvent*>>();
  copy->reserve(events->size());
  try {
    for (const ReconEvent* event : *events) copy->push_back(event ? new ReconEvent(*event) : nullptr);
    remap_references_between_events(*events, *copy);
  } catch (...) {
    for (ReconEvent* event : *copy) delete event;
    throw;
  }
  return copy.release();
}
}  // namespace

Spill::Spill(const Spill& other)
    : TObject(other),
      _daq_event_type(other._daq_event_type),
      _run_number(other._run_number),
      _spill_number(other._spill_number),
      _recon_events(copy_recon_events(other._recon_events)),
      _errors(other._errors) {}

Spill& Spill::operator=(const Spill& other) {
  if (this != &other) {
    std::vector<ReconEvent*>* events = copy_recon_events(other._recon_events);
    TObject::operator=(other);
    _daq_event_type = other._daq_event_type;
    _run_number = other._run_number;
    _spill_number = other._spill_number;
    _errors = other._errors;
    SetReconEvents(events);
  }
  return *this;
}

Spill::~Spill() { delete_recon_events(); }

void Spill::SetReconEvents(std::vector<ReconEvent*>* events) {
  if (events != _recon_events) delete_recon_events();
  _recon_events = events;
}

void Spill::delete_recon_events() {
  if (!_recon_events) return;
  for (ReconEvent* event : *_recon_events) delete event;
  delete _recon_events;
  _recon_events = nullptr;
}

}  // namespace KELM
