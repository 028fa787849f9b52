/*
 * Copies and frees a spill's heap-allocated list of reconstructed events. Copying takes two
 * passes: each event is copied on its own, then the seeds are repointed across the whole list. The
 * copy constructor and assignment share that path, and assignment hands the new list to
 * SetReconEvents, which frees the old one.
 */
#include "event/Spill.hh"

#include <memory>

#include "event/CopiedSeedReferences.hh"

namespace KELM {

namespace {
// Both lists must have the same length and order, as entry e of one is taken for the copy of entry
// e of the other.
void repoint_references_between_events(const std::vector<ReconEvent*>& originals,
                                       const std::vector<ReconEvent*>& copies) {
  std::vector<const SciFiEvent*> original_events;
  std::vector<SciFiEvent*> copied_events;
  original_events.reserve(originals.size());
  copied_events.reserve(copies.size());
  for (std::size_t e = 0; e < originals.size(); ++e) {
    // A null event still fills its slot, so later indices keep matching: with event 0 null, event
    // 1 stays at 1.
    original_events.push_back(originals[e] ? originals[e]->GetSciFiEvent() : nullptr);
    copied_events.push_back(copies[e] ? copies[e]->GetSciFiEvent() : nullptr);
  }
  RepointCopiedSeeds(original_events.data(), copied_events.data(), original_events.size());
}

// A deep copy of an event list, or null for a null list.
std::vector<ReconEvent*>* copy_recon_events(const std::vector<ReconEvent*>* events) {
  if (!events) return nullptr;
  auto copy = std::make_unique<std::vector<ReconEvent*>>();
  copy->reserve(events->size());
  try {
    for (const ReconEvent* event : *events) copy->push_back(event ? new ReconEvent(*event) : nullptr);
    // Each event's copy has repointed the seeds that refer to its own
    // tracks; a seed may also refer to a track of another event.
    repoint_references_between_events(*events, *copy);
  } catch (...) {
    // The unique_ptr frees only the vector, not the events it points to.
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
    // Copied before any member changes, so a throw here leaves this spill as it was.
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
  // Passing the list already held must not delete it, or _recon_events would dangle.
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
