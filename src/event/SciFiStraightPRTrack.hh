#ifndef KELM_EVENT_SCIFISTRAIGHTPRTRACK_HH
#define KELM_EVENT_SCIFISTRAIGHTPRTRACK_HH

#include <cstddef>
#include <vector>

#include "TObject.h"

#include "event/ThreeVector.hh"
#include "event/TrackHolders.hh"

namespace KELM {

/** A straight pattern-recognition track (field-off running).
 *
 *  Units: mm, MeV/c. `fit_covariance` holds kFitCovarianceSize values: the
 *  2×2 covariance of (x, dx/dz), row after row, then that of (y, dy/dz),
 *  row after row. */
class SciFiStraightPRTrack : public TObject {
 public:
  /** The number of values of `fit_covariance`: 2×2 x fit, 2×2 y fit. */
  static constexpr std::size_t kFitCovarianceSize = 8;

  SciFiStraightPRTrack() = default;
  ~SciFiStraightPRTrack() override = default;

  int tracker_number() const { return _tracker; }
  const ThreeVector& position() const { return _position; }
  const ThreeVector& momentum() const { return _momentum; }
  const std::vector<double>& fit_covariance() const { return _fit_covariance; }

  void set_tracker_number(int tracker) { _tracker = tracker; }
  void set_position(const ThreeVector& position) { _position = position; }
  void set_momentum(const ThreeVector& momentum) { _momentum = momentum; }
  void set_fit_covariance(const std::vector<double>& covariance) { _fit_covariance = covariance; }

 private:
  int _tracker = 0;
  ThreeVector _position;
  ThreeVector _momentum;
  std::vector<double> _fit_covariance;
  TrackHolders _holders;  //! the lists holding the track

  friend class TrackHolding;

  ClassDefOverride(SciFiStraightPRTrack, 1)
};

}  // namespace KELM

#endif
