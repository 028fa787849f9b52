#include "seeding/HelicalSeed.hh"

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/Units.hh"
#include "seeding/HelicalHessian.hh"
#include "seeding/SeedBuilding.hh"
#include "seeding/SeedSlots.hh"
#include "seeding/SmallMatrix.hh"
#include "seeding/TrackerSeedGeometry.hh"

namespace KELM {

using namespace SeedSlot;

namespace {

using HelicalMatrix = SmallMatrix<kHelicalSize, kHelicalFitSize>;

// (x, px, y, py, q/pz) as stored on the track.
SmallMatrix<kHelicalSize, 1> helical_state_vector(const SciFiHelicalPRTrack& track) {
  const ThreeVector& position = track.position();
  const ThreeVector& momentum = track.momentum();
  SmallMatrix<kHelicalSize, 1> state;
  state(kX, 0) = position.x();
  state(kPx, 0) = momentum.x();
  state(kY, 0) = position.y();
  state(kPy, 0) = momentum.y();
  state(kKappa, 0) = static_cast<double>(track.charge()) / momentum.z();
  return state;
}

// The circle-fit block (centre x, centre y, R) and the s-z block (c0, m),
// from e0..e12; with `cross_block`, the block between them from e13..e18
// (circle parameter i against s-z parameter j at e[13 + 2 i + j]), which is
// otherwise taken as 0.
HelicalMatrix helical_fit_covariance(const std::vector<double>& e, bool cross_block) {
  HelicalMatrix covariance;
  for (int i = kCentreX; i <= kR; ++i) {
    for (int j = kCentreX; j <= kR; ++j) covariance(i, j) = e[3 * i + j];
  }
  covariance(kC0, kC0) = e[9];
  covariance(kC0, kM) = e[10];
  covariance(kM, kC0) = e[11];
  covariance(kM, kM) = e[12];
  if (cross_block) {
    const std::size_t first = SciFiHelicalPRTrack::kFitCovarianceSize;
    for (int i = kCentreX; i <= kR; ++i) {
      for (int j = kC0; j <= kM; ++j) {
        covariance(i, j) = covariance(j, i) = e[first + static_cast<std::size_t>(2 * i + (j - kC0))];
      }
    }
  }
  return covariance;
}

// What the Jacobian is made of: the helix evaluated at the seed distance,
// with phi = s / R and s = c0 + m d.
struct HelixAtSeed {
  double q;    // charge
  double R;    // circle radius
  double m;    // s-z slope
  double P;    // transverse momentum, signed by -q and by B
  double K;    // +q c B
  double P_R;  // d P / d R = -q c B
  double sin_phi;
  double cos_phi;
  double phi_R;  // d phi / d R
  double phi_c;  // d phi / d c0
  double phi_m;  // d phi / d m
};

HelixAtSeed helix_at_seed(const SciFiHelicalPRTrack& track, const TrackerSeedGeometry& geometry) {
  const int q = track.charge();
  const int minus_q = -q;
  const double B = geometry.axial_field;
  const double d = geometry.seed_distance;
  const double R = track.radius();
  const double m = track.sz_slope();
  const double c0 = track.sz_intercept();

  HelixAtSeed helix;
  helix.q = static_cast<double>(q);
  helix.R = R;
  helix.m = m;
  helix.P = static_cast<double>(minus_q) * Units::kSpeedOfLight * B * R;
  helix.K = static_cast<double>(q) * Units::kSpeedOfLight * B;
  helix.P_R = static_cast<double>(minus_q) * Units::kSpeedOfLight * B;
  const double s = c0 - d * (-m);
  const double phi = s / R;
  ::sincos(phi, &helix.sin_phi, &helix.cos_phi);
  helix.phi_R = -s / (R * R);
  helix.phi_c = 1. / R;
  helix.phi_m = d / R;
  return helix;
}

// d(x, px, y, py, kappa) / d(centre x, centre y, R, c0, m), every entry with
// its own grouping of the factors. The state is x = centre x + R cos phi,
// px = -P sin phi, y = centre y + R sin phi, py = P cos phi and kappa =
// q / pz = q m / P.
//
// The seed convention differs from the derivative in two places, kept as
// the system's definition: the first term of (px, R) and (py, R) takes
// K = +q c B where d P / d R is -q c B, and the kappa row is the derivative
// of m / P = 1 / pz, without the charge.
HelicalMatrix helical_jacobian(const HelixAtSeed& h, HelicalJacobian kind) {
  const bool derivative = kind == HelicalJacobian::kDerivative;
  const double R = h.R;
  const double m = h.m;
  const double P = h.P;
  const double K = h.K;
  const double radius_factor = derivative ? h.P_R : K;
  const double sin_phi = h.sin_phi;
  const double cos_phi = h.cos_phi;

  HelicalMatrix J;
  J(kX, kCentreX) = 1.;
  J(kX, kR) = cos_phi - (R * sin_phi) * h.phi_R;
  J(kX, kC0) = (-R * sin_phi) * h.phi_c;
  J(kX, kM) = (-R * sin_phi) * h.phi_m;

  J(kPx, kR) = radius_factor * (-sin_phi) - (P * cos_phi) * h.phi_R;
  J(kPx, kC0) = (-P * cos_phi) * h.phi_c;
  J(kPx, kM) = (-P * cos_phi) * h.phi_m;

  J(kY, kCentreY) = 1.;
  J(kY, kR) = (R * cos_phi) * h.phi_R + sin_phi;
  J(kY, kC0) = (R * cos_phi) * h.phi_c;
  J(kY, kM) = (R * cos_phi) * h.phi_m;

  J(kPy, kR) = radius_factor * cos_phi - (P * sin_phi) * h.phi_R;
  J(kPy, kC0) = (-P * sin_phi) * h.phi_c;
  J(kPy, kM) = (-P * sin_phi) * h.phi_m;

  // d (m / P) / d R = m K / P^2 and d (m / P) / d m = 1 / P.
  J(kKappa, kR) = -((-m) / (P * P)) * K;
  J(kKappa, kM) = 1. / P;
  if (derivative) {
    J(kKappa, kR) *= h.q;
    J(kKappa, kM) *= h.q;
  }
  return J;
}

// (J C) J^T, J C first.
HelicalMatrix propagated_covariance(const HelicalMatrix& J, const HelicalMatrix& C) {
  const HelicalMatrix J_transposed = transposed(J);
  return product(product(J, C), J_transposed);
}

// (J C) J^T + 1/2 tr(H_a C H_b C): the propagation to second order, the
// Hessians those of the state of `track` (see HelicalStateHessians).
HelicalMatrix second_order_covariance(const HelicalMatrix& J, const HelicalMatrix& C, const SciFiHelicalPRTrack& track,
                                      const TrackerSeedGeometry& geometry) {
  const HelicalHessians hessians =
      HelicalStateHessians({track.charge(), track.radius(), track.sz_intercept(), track.sz_slope(),
                            geometry.seed_distance, geometry.axial_field});
  const HelicalMatrix linear = propagated_covariance(J, C);
  const HelicalMatrix curvature = SecondOrderCovarianceTerm(hessians, C);
  HelicalMatrix V;
  for (int a = 0; a < kHelicalSize; ++a) {
    for (int b = 0; b < kHelicalSize; ++b) V(a, b) = linear(a, b) + curvature(a, b);
  }
  return V;
}

}  // namespace

SciFiSeed* MakeHelicalSeed(SciFiHelicalPRTrack* track, const SciFiGeometryHelper* geometry) {
  const int tracker = track->tracker_number();
  const std::vector<double>& e =
      CheckedFitCovariance(track->fit_covariance(), SciFiHelicalPRTrack::kFitCovarianceSize, "helical", tracker,
                           "3x3 circle fit, then 2x2 s-z fit", SeedingLocation::kHelical);
  const SmallMatrix<kHelicalSize, 1> state = helical_state_vector(*track);
  const TrackerSeedGeometry seed_geometry = LookUpTrackerSeedGeometry(geometry, tracker, SeedingLocation::kHelical);
  const HelicalMatrix jacobian = helical_jacobian(helix_at_seed(*track, seed_geometry), geometry->GetHelicalJacobian());
  const SeedCovariance& settings = geometry->GetSeedCovariance();
  // The linear propagation takes the two blocks as uncorrelated whatever
  // the track holds; the second order reads the block between them when
  // the track carries it.
  const bool second_order = settings.helical == HelicalCovariance::kSecondOrder;
  const HelicalMatrix fit_covariance =
      helical_fit_covariance(e, second_order && e.size() >= SciFiHelicalPRTrack::kWholeFitCovarianceSize);
  const HelicalMatrix covariance = second_order
                                       ? second_order_covariance(jacobian, fit_covariance, *track, seed_geometry)
                                       : propagated_covariance(jacobian, fit_covariance);
  return NewSeed(tracker, state, InflatedCovariance(covariance, settings.helical_inflation), track,
                 SciFiSeed::kHelical);
}

}  // namespace KELM
