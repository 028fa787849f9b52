#ifndef KELM_EVENT_THREEVECTOR_HH
#define KELM_EVENT_THREEVECTOR_HH

#include "TVector3.h"

namespace KELM {

/** A position (mm) or momentum (MeV/c) in the detector frame. */
class ThreeVector : public TVector3 {
 public:
  ThreeVector() : TVector3(0., 0., 0.) {}
  ThreeVector(double x, double y, double z) : TVector3(x, y, z) {}
  ThreeVector(const TVector3& v) : TVector3(v) {}  // NOLINT: implicit on purpose
  ~ThreeVector() override = default;

  ClassDefOverride(ThreeVector, 1)
};

}  // namespace KELM

#endif
