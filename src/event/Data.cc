/*
 * Holds one spill as sole owner and counts the live objects, up in both constructors and down in
 * the destructor.
 */
#include "event/Data.hh"

namespace KELM {

std::atomic<long> Data::_live_instances{0};

Data::Data() { ++_live_instances; }

Data::Data(const Data& other) : TObject(other) {
  ++_live_instances;
  if (other._spill) _spill = new Spill(*other._spill);
}

Data& Data::operator=(const Data& other) {
  if (this != &other) {
    TObject::operator=(other);
    SetSpill(other._spill ? new Spill(*other._spill) : nullptr);
  }
  return *this;
}

Data::~Data() {
  delete _spill;
  --_live_instances;
}

void Data::SetSpill(Spill* spill) {
  // Passing the spill already held must not delete it.
  if (spill != _spill) delete _spill;
  _spill = spill;
}

}  // namespace KELM
