#ifndef KELM_EVENT_SPILL_HH
#define KELM_EVENT_SPILL_HH

#include <map>
#include <string>
#include <vector>

#include "TObject.h"

#include "event/ReconEvent.hh"

namespace KELM {

/** One spill: its DAQ event type, run and spill numbers, the list of
 *  reconstructed events (which may be absent) and the error record. */
class Spill : public TObject {
 public:
  /** Error record: module name -> messages recorded for it, in order. */
  using ErrorMap = std::map<std::string, std::vector<std::string>>;

  Spill() = default;
  /** Deep copy. */
  Spill(const Spill& other);
  Spill& operator=(const Spill& other);
  ~Spill() override;

  /** "physics_event" marks a physics spill. */
  std::string GetDaqEventType() const { return _daq_event_type; }
  void SetDaqEventType(const std::string& type) { _daq_event_type = type; }

  int GetRunNumber() const { return _run_number; }
  void SetRunNumber(int run) { _run_number = run; }
  int GetSpillNumber() const { return _spill_number; }
  void SetSpillNumber(int spill) { _spill_number = spill; }

  /** The reconstructed events, or null when the spill has no list. */
  std::vector<ReconEvent*>* GetReconEvents() const { return _recon_events; }
  /** Replaces (and deletes) the list and its events; takes ownership. */
  void SetReconEvents(std::vector<ReconEvent*>* events);

  const ErrorMap& GetErrors() const { return _errors; }
  void SetErrors(const ErrorMap& errors) { _errors = errors; }

 private:
  void delete_recon_events();

  std::string _daq_event_type;
  int _run_number = 0;
  int _spill_number = 0;
  std::vector<ReconEvent*>* _recon_events = nullptr;
  ErrorMap _errors;

  ClassDefOverride(Spill, 1)
};

}  // namespace KELM

#endif
