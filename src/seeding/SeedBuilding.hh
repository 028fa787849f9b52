#ifndef KELM_SEEDING_SEEDBUILDING_HH
#define KELM_SEEDING_SEEDBUILDING_HH

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/Exception.hh"
#include "event/SciFiSeed.hh"
#include "seeding/SmallMatrix.hh"

namespace KELM {

/** The operation names under which seeding failures are reported: the
 *  seeding map's, which error records and logs carry. */
namespace SeedingLocation {
inline constexpr char kProcess[] = "MapCppTrackerPRFullSeed::_process";
inline constexpr char kHelical[] = "MapCppTrackerPRFullSeed::_make_helical_seed";
inline constexpr char kStraight[] = "MapCppTrackerPRFullSeed::_make_straight_seed";
}  // namespace SeedingLocation

/** Throws Exceptions::Exception with `message` at `location`. */
[[noreturn]] inline void FailSeeding(const std::string& message, const char* location) {
  throw Exceptions::Exception(Exceptions::recoverable, message, location);
}

/** `values`, the fit covariance of a `track_kind` track of `tracker`, if it
 *  holds at least `needed` values (laid out as `layout` says); throws
 *  Exceptions::Exception at `location` otherwise. The texts are plain
 *  pointers: nothing is built unless the check fails. */
inline const std::vector<double>& CheckedFitCovariance(const std::vector<double>& values, std::size_t needed,
                                                       const char* track_kind, int tracker, const char* layout,
                                                       const char* location) {
  if (values.size() < needed) {
    FailSeeding(std::string("The ") + track_kind + " track of tracker " + std::to_string(tracker) +
                    " has a fit covariance of " + std::to_string(values.size()) + " values; its seed needs " +
                    std::to_string(needed) + " (" + layout + ")",
                location);
  }
  return values;
}

/** D V D with D = diag(sqrt(f)), f the Size variance `factors`: entry
 *  (i, j) times sqrt(f_i) sqrt(f_j), so that variance i is multiplied by f_i
 *  and the correlations stay. `covariance` as it is without factors. */
template <int Size>
SmallMatrix<Size, Size> InflatedCovariance(const SmallMatrix<Size, Size>& covariance,
                                           const std::vector<double>& factors) {
  if (factors.empty()) return covariance;
  SmallMatrix<Size, Size> inflated;
  for (int i = 0; i < Size; ++i) {
    for (int j = 0; j < Size; ++j) {
      inflated(i, j) = std::sqrt(factors[i]) * covariance(i, j) * std::sqrt(factors[j]);
    }
  }
  return inflated;
}

/** A new seed with the given contents, the setters called in a fixed
 *  order; the caller owns it. Each TMatrixT is built right in the setter's
 *  by-value parameter. */
template <int Size>
SciFiSeed* NewSeed(int tracker, const SmallMatrix<Size, 1>& state, const SmallMatrix<Size, Size>& covariance,
                   TObject* track, int model) {
  auto seed = std::make_unique<SciFiSeed>();
  seed->setTrackerNumber(tracker);
  seed->setStateVector(state.ToTMatrix());
  seed->setCovariance(covariance.ToTMatrix());
  seed->setPRTrackRef(track);
  seed->setTrackModel(model);
  return seed.release();
}

}  // namespace KELM

#endif
