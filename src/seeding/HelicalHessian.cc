#include "seeding/HelicalHessian.hh"

#include <cmath>

#include "core/Units.hh"

namespace KELM {

using namespace SeedSlot;

namespace {

// The phase phi = (c0 + m d) / R and its derivatives by the fit parameters
// (only R, c0 and m enter).
struct Phase {
  double sin_phi;
  double cos_phi;
  std::array<double, kHelicalFitSize> first{};  // d phi / d p_k
  HelicalFitMatrix second;                      // d^2 phi / d p_k d p_l
};

Phase phase_of(const HelixParameters& h) {
  const double s = h.c0 + h.m * h.d;
  const double R = h.R;
  Phase phase;
  ::sincos(s / R, &phase.sin_phi, &phase.cos_phi);
  phase.first[kR] = -s / (R * R);
  phase.first[kC0] = 1. / R;
  phase.first[kM] = h.d / R;
  phase.second(kR, kR) = 2. * s / (R * R * R);
  phase.second(kR, kC0) = phase.second(kC0, kR) = -1. / (R * R);
  phase.second(kR, kM) = phase.second(kM, kR) = -h.d / (R * R);
  return phase;
}

// d^2 (R u(phi)) / dp_k dp_l, u' and u'' the first two derivatives of u by
// phi at the phase.
HelicalFitMatrix radius_times_hessian(double R, double u_first, double u_second, const Phase& phase) {
  HelicalFitMatrix H;
  for (int k = kR; k <= kM; ++k) {
    for (int l = kR; l <= kM; ++l) {
      const double radius_terms = (k == kR ? u_first * phase.first[l] : 0.) + (l == kR ? u_first * phase.first[k] : 0.);
      H(k, l) = radius_terms + R * u_second * phase.first[k] * phase.first[l] + R * u_first * phase.second(k, l);
    }
  }
  return H;
}

HelicalFitMatrix scaled(const HelicalFitMatrix& m, double factor) {
  HelicalFitMatrix result;
  for (int k = 0; k < kHelicalFitSize; ++k) {
    for (int l = 0; l < kHelicalFitSize; ++l) result(k, l) = factor * m(k, l);
  }
  return result;
}

}  // namespace

HelicalHessians HelicalStateHessians(const HelixParameters& helix) {
  const Phase phase = phase_of(helix);
  const double q = static_cast<double>(helix.q);
  const double qcB = q * Units::kSpeedOfLight * helix.B;
  const double P = -qcB * helix.R;
  // R cos phi: u' = -sin phi, u'' = -cos phi; R sin phi: u' = cos phi,
  // u'' = -sin phi.
  const HelicalFitMatrix x = radius_times_hessian(helix.R, -phase.sin_phi, -phase.cos_phi, phase);
  const HelicalFitMatrix y = radius_times_hessian(helix.R, phase.cos_phi, -phase.sin_phi, phase);
  HelicalHessians H;
  H[kX] = x;
  H[kY] = y;
  H[kPx] = scaled(y, qcB);
  H[kPy] = scaled(x, -qcB);
  H[kKappa](kR, kR) = 2. * q * helix.m / (P * helix.R * helix.R);
  H[kKappa](kR, kM) = H[kKappa](kM, kR) = -q / (P * helix.R);
  return H;
}

HelicalFitMatrix SecondOrderCovarianceTerm(const HelicalHessians& hessians, const HelicalFitMatrix& C) {
  std::array<HelicalFitMatrix, kHelicalSize> HC;
  for (int a = 0; a < kHelicalSize; ++a) HC[a] = product(hessians[a], C);
  HelicalFitMatrix T;
  for (int a = 0; a < kHelicalSize; ++a) {
    for (int b = 0; b < kHelicalSize; ++b) {
      // tr(A B) = sum_kl A(k, l) B(l, k)
      double trace = 0.;
      for (int k = 0; k < kHelicalFitSize; ++k) {
        for (int l = 0; l < kHelicalFitSize; ++l) trace += HC[a](k, l) * HC[b](l, k);
      }
      T(a, b) = 0.5 * trace;
    }
  }
  return T;
}

}  // namespace KELM
