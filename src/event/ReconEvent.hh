#ifndef KELM_EVENT_RECONEVENT_HH
#define KELM_EVENT_RECONEVENT_HH

#include "TObject.h"

#include "event/SciFiEvent.hh"

namespace KELM {

/** One reconstructed particle event of a spill. Owns its tracker record,
 *  which may be absent. */
class ReconEvent : public TObject {
 public:
  ReconEvent() = default;
  /** Deep copy. */
  ReconEvent(const ReconEvent& other);
  ReconEvent& operator=(const ReconEvent& other);
  ~ReconEvent() override;

  /** The tracker record, or null. */
  SciFiEvent* GetSciFiEvent() const { return _scifi_event; }
  /** Replaces (and deletes) the tracker record; takes ownership. */
  void SetSciFiEvent(SciFiEvent* event);

 private:
  SciFiEvent* _scifi_event = nullptr;

  ClassDefOverride(ReconEvent, 1)
};

}  // namespace KELM

#endif
