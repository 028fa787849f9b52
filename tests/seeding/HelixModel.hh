#ifndef KELM_TESTS_SEEDING_HELIXMODEL_HH
#define KELM_TESTS_SEEDING_HELIXMODEL_HH

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "TMatrixT.h"

#include "seeding/SeedSlots.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {
namespace testing {

/** The helix of a helical track evaluated here, independently of the seed
 *  builder, in long double: the seed state as a function of the fit
 *  parameters, its finite-difference derivative, and the propagated
 *  covariance that a seed is checked against. */
namespace helix {

using Real = long double;
using Vector5 = std::array<Real, 5>;
using Matrix5 = std::array<Vector5, 5>;

constexpr Real kC = 299.792458L;  // mm/ns
inline const char* const kStateNames[] = {"x", "px", "y", "py", "kappa"};
inline const char* const kFitNames[] = {"centre x", "centre y", "R", "c0", "m"};

/** Seed distance and field of a tracker, as the geometry holds them. */
struct TrackerField {
  Real d;
  Real B;
};

/** d and B of `tracker` in `geometry`. */
inline TrackerField FieldOf(const SciFiGeometryHelper& geometry, int tracker) {
  return {geometry.GetSeedDistance(tracker), geometry.GetTrackerRecords().at(tracker).axial_field};
}

/** The stored state of the helix with fit parameters `p` (centre x,
 *  centre y, R, c0, m): x = xc + R cos phi, px = -P sin phi, y = yc +
 *  R sin phi, py = P cos phi, kappa = q / pz = q m / P, with P = -q c B R
 *  and phi = (c0 + m d) / R. */
inline Vector5 StoredState(const Vector5& p, int q, const TrackerField& f) {
  using namespace SeedSlot;
  const Real R = p[kR];
  const Real P = -q * kC * f.B * R;
  const Real phi = (p[kC0] + p[kM] * f.d) / R;
  return {p[kCentreX] + R * std::cos(phi), -P * std::sin(phi), p[kCentreY] + R * std::sin(phi), P * std::cos(phi),
          q * p[kM] / P};
}

/** Five-point central differences of StoredState at `p`. */
inline Matrix5 FiniteDifferenceJacobian(const Vector5& p, int q, const TrackerField& f) {
  Matrix5 J{};
  for (int k = 0; k < 5; ++k) {
    const Real h = 1e-4L * std::max<Real>(1, std::fabs(p[k]));
    auto shifted = [&](Real offset) {
      Vector5 moved = p;
      moved[k] += offset;
      return StoredState(moved, q, f);
    };
    const Vector5 f1 = shifted(h), b1 = shifted(-h), f2 = shifted(2 * h), b2 = shifted(-2 * h);
    for (int i = 0; i < 5; ++i) J[i][k] = (8 * (f1[i] - b1[i]) - (f2[i] - b2[i])) / (12 * h);
  }
  return J;
}

/** The 5x5 fit covariance laid out from the first 13 values. */
inline Matrix5 FitCovarianceOf(const std::vector<double>& e) {
  using namespace SeedSlot;
  Matrix5 C{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) C[i][j] = e[3 * i + j];
  }
  C[kC0][kC0] = e[9];
  C[kC0][kM] = e[10];
  C[kM][kC0] = e[11];
  C[kM][kM] = e[12];
  return C;
}

/** The 5x5 fit covariance laid out from the first 19 values: the two
 *  blocks of FitCovarianceOf and the block between them, e[13 + 2 i + j]
 *  the covariance of circle parameter i (centre x, centre y, R) with s-z
 *  parameter j (c0, m). */
inline Matrix5 WholeFitCovarianceOf(const std::vector<double>& e) {
  using namespace SeedSlot;
  Matrix5 C = FitCovarianceOf(e);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 2; ++j) C[i][kC0 + j] = C[kC0 + j][i] = e[13 + 2 * i + j];
  }
  return C;
}

/** actual == J C J^T, entry by entry, within the rounding that the sum of
 *  the entry's terms allows. */
inline void ExpectPropagated(const TMatrixT<double>& actual, const Matrix5& J, const Matrix5& C) {
  ASSERT_EQ(actual.GetNrows(), 5);
  ASSERT_EQ(actual.GetNcols(), 5);
  Real largest_input = 0;
  Vector5 row_size{};
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 5; ++k) {
      largest_input = std::max(largest_input, std::fabs(C[i][k]));
      row_size[i] += std::fabs(J[i][k]);
    }
  }
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      Real expected = 0, terms = 0;
      for (int k = 0; k < 5; ++k) {
        for (int l = 0; l < 5; ++l) {
          expected += J[i][k] * C[k][l] * J[j][l];
          terms += std::fabs(J[i][k] * C[k][l] * J[j][l]);
        }
      }
      const Real tolerance = 1e-9L * terms + 1e-13L * row_size[i] * row_size[j] * largest_input;
      EXPECT_NEAR(actual(i, j), static_cast<double>(expected), static_cast<double>(tolerance))
          << "covariance entry (" << kStateNames[i] << ", " << kStateNames[j] << ")";
    }
  }
}

}  // namespace helix
}  // namespace testing
}  // namespace KELM

#endif
