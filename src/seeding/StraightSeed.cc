/*
 * Builds a straight track's seed from its position, momentum slopes and fit covariance, whose
 * length is checked before any entry is read.
 */
#include "seeding/StraightSeed.hh"

#include <vector>

#include "seeding/SeedBuilding.hh"
#include "seeding/SeedSlots.hh"
#include "seeding/SmallMatrix.hh"

namespace KELM {

using namespace SeedSlot;

namespace {

// (x, px/pz, y, py/pz) of the track.
SmallMatrix<kStraightSize, 1> straight_state_vector(const SciFiStraightPRTrack& track) {
  const ThreeVector& position = track.position();
  const ThreeVector& momentum = track.momentum();
  SmallMatrix<kStraightSize, 1> state;
  state(kStraightX, 0) = position.x();
  // Only ratios enter, so the size of the momentum drops out: (2, 4, 200) gives gradients 0.01 and
  // 0.02.
  state(kGradientX, 0) = momentum.x() / momentum.z();
  state(kStraightY, 0) = position.y();
  state(kGradientY, 0) = momentum.y() / momentum.z();
  return state;
}

// The x block and the y block as stored (not symmetrised); the two blocks
// are uncorrelated.
SmallMatrix<kStraightSize, kStraightSize> straight_fit_covariance(const std::vector<double>& e) {
  SmallMatrix<kStraightSize, kStraightSize> covariance;
  // Each block is read in row order, e[1] above the diagonal and e[2] below it; the eight entries
  // not assigned here keep the +0 that SmallMatrix starts with.
  covariance(kStraightX, kStraightX) = e[0];
  covariance(kStraightX, kGradientX) = e[1];
  covariance(kGradientX, kStraightX) = e[2];
  covariance(kGradientX, kGradientX) = e[3];
  covariance(kStraightY, kStraightY) = e[4];
  covariance(kStraightY, kGradientY) = e[5];
  covariance(kGradientY, kStraightY) = e[6];
  covariance(kGradientY, kGradientY) = e[7];
  return covariance;
}

}  // namespace

SciFiSeed* MakeStraightSeed(SciFiStraightPRTrack* track, const SciFiGeometryHelper* geometry) {
  const int tracker = track->tracker_number();
  const std::vector<double>& e =
      CheckedFitCovariance(track->fit_covariance(), SciFiStraightPRTrack::kFitCovarianceSize, "straight", tracker,
                           "2x2 x fit, then 2x2 y fit", SeedingLocation::kStraight);
  const SmallMatrix<kStraightSize, kStraightSize> covariance = straight_fit_covariance(e);
  // A null geometry is accepted here and means no scaling. Factors (4, 1, 1, 1) multiply the x
  // variance by 4 and its covariance with the x gradient by 2.
  return NewSeed(
      tracker, straight_state_vector(*track),
      geometry ? InflatedCovariance(covariance, geometry->GetSeedCovariance().straight_inflation) : covariance, track,
      SciFiSeed::kStraight);
}

}  // namespace KELM
