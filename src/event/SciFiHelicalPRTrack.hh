#ifndef KELM_EVENT_SCIFIHELICALPRTRACK_HH
#define KELM_EVENT_SCIFIHELICALPRTRACK_HH

#include <cstddef>
#include <vector>

#include "TObject.h"

#include "event/ThreeVector.hh"
#include "event/TrackHolders.hh"

namespace KELM {

/** A helical pattern-recognition track of a scintillating-fibre tracker:
 *  a circle fit in x–y and a line fit in s–z.
 *
 *  Units: mm, MeV/c. `fit_covariance` holds kFitCovarianceSize values: the
 *  3×3 covariance of (circle centre x, circle centre y, radius), row after
 *  row, then the 2×2 covariance of (s–z intercept, s–z slope), row after row;
 *  or kWholeFitCovarianceSize values, those 13 followed by the 3×2
 *  covariance of the circle parameters against the s–z parameters, row
 *  after row (circle centre x against intercept, against slope, then centre
 *  y, then radius). */
class SciFiHelicalPRTrack : public TObject {
 public:
  /** The number of values of `fit_covariance`: 3×3 circle fit, 2×2 s–z fit. */
  static constexpr std::size_t kFitCovarianceSize = 13;
  /** The number of values of a `fit_covariance` that holds the block
   *  between the circle fit and the s–z fit too. */
  static constexpr std::size_t kWholeFitCovarianceSize = 19;

  SciFiHelicalPRTrack() = default;
  ~SciFiHelicalPRTrack() override = default;

  int tracker_number() const { return _tracker; }
  int charge() const { return _charge; }
  const ThreeVector& position() const { return _position; }
  const ThreeVector& momentum() const { return _momentum; }
  double radius() const { return _radius; }
  /** ds/dz of the fitted s–z line. */
  double sz_slope() const { return _sz_slope; }
  /** s at z = 0 of the fitted s–z line (mm). */
  double sz_intercept() const { return _sz_intercept; }
  const std::vector<double>& fit_covariance() const { return _fit_covariance; }

  void set_tracker_number(int tracker) { _tracker = tracker; }
  void set_charge(int charge) { _charge = charge; }
  void set_position(const ThreeVector& position) { _position = position; }
  void set_momentum(const ThreeVector& momentum) { _momentum = momentum; }
  void set_radius(double radius) { _radius = radius; }
  void set_sz_slope(double slope) { _sz_slope = slope; }
  void set_sz_intercept(double intercept) { _sz_intercept = intercept; }
  void set_fit_covariance(const std::vector<double>& covariance) { _fit_covariance = covariance; }

 private:
  int _tracker = 0;
  int _charge = 0;
  ThreeVector _position;
  ThreeVector _momentum;
  double _radius = 0.;
  double _sz_slope = 0.;
  double _sz_intercept = 0.;
  std::vector<double> _fit_covariance;
  TrackHolders _holders;  //! the lists holding the track

  friend class TrackHolding;

  ClassDefOverride(SciFiHelicalPRTrack, 1)
};

}  // namespace KELM

#endif
