/*
 * Condenses the checks on one seed into an integer of SeedFlag bits, 0 when no check fails.
 * SeedFlagsOf joins three independent results with OR, those of the state vector, the covariance
 * and the track, so one seed can carry several bits. Nothing is kept between calls.
 */
#include "rootio/SeedFlags.hh"

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "TMatrixT.h"

#include "event/SciFiHelicalPRTrack.hh"
#include "event/SciFiStraightPRTrack.hh"

namespace KELM {

namespace {

using namespace SeedFlag;

bool all_finite(const double* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(entries[i])) return false;
  }
  return true;
}

// The largest matrix whose factor is kept on the stack: a seed's
// covariance is 4×4 or 5×5.
constexpr std::size_t kSmallMatrix = 8;

// True when the symmetric part S = (C + C^T) / 2 of the n×n matrix C is
// positive definite: S = L L^T with every pivot L(j, j)^2 above 0. A NaN
// pivot fails the test too.
bool positive_definite(const double* C, std::size_t n) {
  // Left uninitialised: the loops fill the lower triangle column by column, and read only entries
  // already set.
  std::array<double, kSmallMatrix * kSmallMatrix> small;
  std::vector<double> large(n > kSmallMatrix ? n * n : 0);
  double* const L = n > kSmallMatrix ? large.data() : small.data();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      double sum = 0.5 * (C[i * n + j] + C[j * n + i]);
      for (std::size_t k = 0; k < j; ++k) sum -= L[i * n + k] * L[j * n + k];
      if (i == j) {
        // Leaving here keeps the root and the divisions below off a zero or negative pivot. For
        // rows (1, 2) and (2, 1), L(1, 0) is 2 and the second pivot 1 - 4 = -3, so the result is
        // false.
        if (!(sum > 0.)) return false;
        L[j * n + j] = std::sqrt(sum);
      } else {
        L[i * n + j] = sum / L[j * n + j];
      }
    }
  }
  return true;
}

int helical_track_flags(const SciFiHelicalPRTrack& track, const std::map<int, TrackerRecord>* records) {
  int flags = 0;
  if (track.charge() == 0) flags |= kZeroCharge;
  // A charge of 0 sets this bit as well as kZeroCharge; a charge of 2 sets this one alone.
  if (std::abs(track.charge()) != 1) flags |= kChargeNotUnit;
  if (!(std::isfinite(track.radius()) && track.radius() > 0.)) flags |= kBadRadius;
  if (records) {
    // A tracker without a record leaves kZeroField unset.
    const auto record = records->find(track.tracker_number());
    if (record != records->end() && record->second.axial_field == 0.) flags |= kZeroField;
  }
  if (track.momentum().z() == 0.) flags |= kZeroPz;
  return flags;
}

// A null track, or one of another class, fails both casts and gives 0.
int track_flags(const TObject* track, const std::map<int, TrackerRecord>* records) {
  if (const auto* helical = dynamic_cast<const SciFiHelicalPRTrack*>(track)) {
    return helical_track_flags(*helical, records);
  }
  if (const auto* straight = dynamic_cast<const SciFiStraightPRTrack*>(track)) {
    return straight->momentum().z() == 0. ? kZeroPz : 0;
  }
  return 0;
}

}  // namespace

int CovarianceFlags(const double* entries, std::size_t n) {
  int flags = 0;
  // Needed beside the pivot test, which an infinite diagonal entry can pass; a NaN entry sets both
  // bits.
  if (!all_finite(entries, n * n)) flags |= kNonFiniteCovariance;
  if (!positive_definite(entries, n)) flags |= kNotPositiveDefinite;
  return flags;
}

int SeedFlagsOf(const SciFiSeed& seed, const TObject* track, const std::map<int, TrackerRecord>* records) {
  const TMatrixT<double>& covariance = seed.getCovariance();
  const TMatrixT<double>& state = seed.getStateVector();
  const int n = state.GetNoElements();
  const int state_flags = all_finite(state.GetMatrixArray(), static_cast<std::size_t>(n)) ? 0 : kNonFiniteState;
  // The shape is compared first, since CovarianceFlags reads n * n entries from a bare pointer.
  const int covariance_flags = covariance.GetNrows() == n && covariance.GetNcols() == n
                                   ? CovarianceFlags(covariance.GetMatrixArray(), static_cast<std::size_t>(n))
                                   : kNonFiniteCovariance | kNotPositiveDefinite;
  return state_flags | covariance_flags | track_flags(track, records);
}

}  // namespace KELM
