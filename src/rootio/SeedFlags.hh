#ifndef KELM_ROOTIO_SEEDFLAGS_HH
#define KELM_ROOTIO_SEEDFLAGS_HH

#include <cstddef>
#include <map>

#include "TObject.h"

#include "event/SciFiSeed.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {

/** What makes a seed degenerate, one bit each. A seed is built whatever its
 *  track holds (the divisions then give infinities and NaNs); these bits
 *  say why a seed's numbers mean nothing, so that an analysis keeps the
 *  seeds whose flags are 0. */
namespace SeedFlag {
enum Bit : int {
  /** Helical: the track's charge is 0 (so P = 0 and q/pz = 0). */
  kZeroCharge = 1 << 0,
  /** Helical: |charge| is not 1 (0 included). */
  kChargeNotUnit = 1 << 1,
  /** Helical: the radius is not finite, or not above 0. */
  kBadRadius = 1 << 2,
  /** Helical: the axial field of the track's tracker is 0 (P = 0). */
  kZeroField = 1 << 3,
  /** The track's pz is 0 (q/pz, dx/dz and dy/dz divide by it). */
  kZeroPz = 1 << 4,
  /** An entry of the covariance is NaN or infinite. */
  kNonFiniteCovariance = 1 << 5,
  /** The covariance is not positive definite: its symmetric part has no
   *  Cholesky factor with positive pivots. */
  kNotPositiveDefinite = 1 << 6,
  /** An entry of the state vector is NaN or infinite (a track's position or
   *  momentum that is not finite, which no other bit sees). */
  kNonFiniteState = 1 << 7,
};
}  // namespace SeedFlag

/** The SeedFlag bits of the n×n covariance `entries` (row after row). */
int CovarianceFlags(const double* entries, std::size_t n);

/** The SeedFlag bits of `seed`: kNonFiniteState for its state vector, those
 *  of its covariance, taken at the size of its state (one that is not n×n
 *  counts as non-finite and not positive definite), and those of
 *  `track`, the pattern-recognition track it was made from (null: none of
 *  the track's bits). kZeroField is looked up in `records` (tracker number
 *  to record; null, or a tracker it does not hold: not set). */
int SeedFlagsOf(const SciFiSeed& seed, const TObject* track, const std::map<int, TrackerRecord>* records);

}  // namespace KELM

#endif
