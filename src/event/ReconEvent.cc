/*
 * Gives each event a tracker record of its own, duplicated on copy and deleted on replacement or
 * destruction.
 */
#include "event/ReconEvent.hh"

namespace KELM {

ReconEvent::ReconEvent(const ReconEvent& other)
    : TObject(other), _scifi_event(other._scifi_event ? new SciFiEvent(*other._scifi_event) : nullptr) {}

ReconEvent& ReconEvent::operator=(const ReconEvent& other) {
  if (this != &other) {
    TObject::operator=(other);
    // The new record is complete before the setter deletes the old one, which therefore survives a
    // throwing copy.
    SetSciFiEvent(other._scifi_event ? new SciFiEvent(*other._scifi_event) : nullptr);
  }
  return *this;
}

ReconEvent::~ReconEvent() { delete _scifi_event; }

void ReconEvent::SetSciFiEvent(SciFiEvent* event) {
  if (event != _scifi_event) delete _scifi_event;
  _scifi_event = event;
}

}  // namespace KELM
