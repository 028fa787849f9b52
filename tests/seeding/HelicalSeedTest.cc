// The helical seed of the seed convention (the default) against a helix
// model evaluated here, independently of the map: finite-difference
// derivatives of the model for the Jacobian, closed forms for the two
// entries of the R column that take +K, and the closed-form reductions at
// zero arc length.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <ostream>
#include <vector>

#include "seeding/HelicalSeed.hh"
#include "seeding/SeedSlots.hh"
#include "tests/seeding/HelixModel.hh"
#include "tests/seeding/SeedingFixtures.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

using namespace SeedSlot;
using namespace testing::helix;

struct HelicalCase {
  const char* name;
  int tracker;
  int charge;
  double radius;
  double sz_slope;
  double sz_intercept;
};

void PrintTo(const HelicalCase& c, std::ostream* os) { *os << c.name; }

// Trackers as in ThreeTrackerGeometry: 0 (B > 0), 1 (B < 0), 2 (B > 0, d < 0).
const HelicalCase kArcCases[] = {
    {"PositiveChargePositiveField", 0, 1, 60.0, 0.15, 12.5}, {"NegativeChargePositiveField", 0, -1, 60.0, 0.15, 12.5},
    {"PositiveChargeNegativeField", 1, 1, 45.0, 0.3, -30.0}, {"NegativeChargeNegativeField", 1, -1, 45.0, 0.3, -30.0},
    {"NegativeSeedDistance", 2, 1, 80.0, -0.12, 20.0},
};
// c0 = -m d exactly, so s = c0 + m d = 0.
const HelicalCase kZeroArcCases[] = {
    {"ZeroArcPositiveChargePositiveField", 0, 1, 60.0, 0.25, -275.0},
    {"ZeroArcNegativeChargeNegativeField", 1, -1, 45.0, 0.25, -275.0},
    {"ZeroArcNegativeSeedDistance", 2, -1, 80.0, 0.25, 162.625},
};

// The seed the map's builder makes of `track` when the globals hold
// ThreeTrackerGeometry, which no configuration gives (tracker 2's d < 0).
std::unique_ptr<SciFiSeed> HelicalSeedOf(SciFiHelicalPRTrack* track) {
  return std::unique_ptr<SciFiSeed>(MakeHelicalSeed(track, &testing::ThreeTrackerGeometry()));
}

Vector5 FitParametersOf(const HelicalCase& c) { return {3.5, -7.25, c.radius, c.sz_intercept, c.sz_slope}; }

// The seed convention's Jacobian: the derivative of the stored state,
// except that the first term of (px, R) and (py, R) takes +K = +q c B where
// dP/dR is -K, and that the kappa row is the derivative of m / P, which for
// |q| = 1 is the stored kappa's row (of q m / P) times q.
Matrix5 ExpectedJacobian(const HelicalCase& c) {
  const TrackerField f = FieldOf(testing::ThreeTrackerGeometry(), c.tracker);
  const Vector5 p = FitParametersOf(c);
  Matrix5 J = FiniteDifferenceJacobian(p, c.charge, f);
  for (Real& entry : J[kKappa]) entry *= c.charge;
  const Real R = c.radius;
  const Real K = c.charge * kC * f.B;
  const Real P = -K * R;
  const Real s = c.sz_intercept + c.sz_slope * f.d;
  const Real phi = s / R;
  J[kPx][kR] = -K * std::sin(phi) + P * std::cos(phi) * s / (R * R);
  J[kPy][kR] = K * std::cos(phi) + P * std::sin(phi) * s / (R * R);
  return J;
}

// The reductions at s = 0 (phi = 0).
Matrix5 ZeroArcJacobian(const HelicalCase& c) {
  const TrackerField f = FieldOf(testing::ThreeTrackerGeometry(), c.tracker);
  const Real R = c.radius, m = c.sz_slope, d = f.d;
  const Real K = c.charge * kC * f.B;
  const Real P = -K * R;
  return {{{1, 0, 1, 0, 0},
           {0, 0, 0, -P / R, -P * d / R},
           {0, 1, 0, 1, d},
           {0, 0, K, 0, 0},
           {0, 0, m * K / (P * P), 0, 1 / P}}};
}

std::unique_ptr<SciFiHelicalPRTrack> TrackFor(const HelicalCase& c, const std::vector<double>& fit_covariance) {
  return testing::NewHelicalTrack({c.tracker, c.charge, c.radius, c.sz_slope, c.sz_intercept,
                                   ThreeVector(21.5, -13.25, 1100.0), ThreeVector(-17.0, 29.5, 180.0), fit_covariance});
}

// One fit parameter at a time, then couplings whose sign shows the
// relative sign of two Jacobian columns, then a full fit.
struct FitCovarianceCase {
  const char* name;
  std::vector<double> values;
};

void PrintTo(const FitCovarianceCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> Only(int index, double value) {
  std::vector<double> e(13, 0.);
  e[index] = value;
  return e;
}

std::vector<double> WithTrailingValues(std::vector<double> e) {
  e.insert(e.end(), {1.0e3, -2.0e3, 3.0e3, 5.0, 7.0, 11.0});
  return e;
}

const FitCovarianceCase kFitCovarianceCases[] = {
    {"OnlyCentreX", Only(0, 0.09)},
    {"OnlyCentreY", Only(4, 0.16)},
    {"OnlyRadius", Only(8, 0.25)},
    {"OnlyIntercept", Only(9, 4.0)},
    {"OnlySlope", Only(12, 1.0e-4)},
    {"RadiusWithCentreX", {0, 0, 0.03, 0, 0, 0, -0.02, 0, 0, 0, 0, 0, 0}},
    {"RadiusWithCentreY", {0, 0, 0, 0, 0, 0.04, 0, 0.01, 0, 0, 0, 0, 0}},
    {"CentreXWithCentreY", {0, 0.05, 0, -0.07, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"InterceptWithSlope", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.012, 0.007, 0}},
    {"FullFit", testing::TypicalHelicalFitCovariance()},
    {"FullFitWithTrailingValues", WithTrailingValues(testing::TypicalHelicalFitCovariance())},
};

class HelicalSeedTest : public ::testing::Test {};

class HelicalSeedCaseTest : public HelicalSeedTest, public ::testing::WithParamInterface<HelicalCase> {};

TEST_P(HelicalSeedCaseTest, StateIsTheStoredPositionMomentumAndChargeOverPz) {
  const HelicalCase& c = GetParam();
  auto track = TrackFor(c, testing::TypicalHelicalFitCovariance());
  const auto seed = HelicalSeedOf(track.get());
  const TMatrixT<double>& S = seed->getStateVector();
  ASSERT_EQ(S.GetNrows(), 5);
  ASSERT_EQ(S.GetNcols(), 1);
  EXPECT_EQ(S(kX, 0), 21.5);
  EXPECT_EQ(S(kPx, 0), -17.0);
  EXPECT_EQ(S(kY, 0), -13.25);
  EXPECT_EQ(S(kPy, 0), 29.5);
  EXPECT_DOUBLE_EQ(S(kKappa, 0), c.charge / 180.0);
}

TEST_P(HelicalSeedCaseTest, CarriesItsTrackTrackerNumberAndHelicalFlag) {
  const HelicalCase& c = GetParam();
  auto track = TrackFor(c, testing::TypicalHelicalFitCovariance());
  const auto seed = HelicalSeedOf(track.get());
  EXPECT_EQ(seed->getTrackModel(), SciFiSeed::kHelical);
  EXPECT_EQ(seed->getTrackerNumber(), c.tracker);
  EXPECT_EQ(seed->getPRTrack(), track.get());
}

// Reversing q reverses P, K and kappa: the px, py and kappa rows of J change
// sign, the x and y rows do not.
TEST_P(HelicalSeedCaseTest, ReversedChargeReversesTheMomentumAndCurvatureRows) {
  const HelicalCase& c = GetParam();
  HelicalCase reversed = c;
  reversed.charge = -c.charge;
  auto track = TrackFor(c, testing::TypicalHelicalFitCovariance());
  auto reversed_track = TrackFor(reversed, testing::TypicalHelicalFitCovariance());
  const auto seed = HelicalSeedOf(track.get());
  const auto reversed_seed = HelicalSeedOf(reversed_track.get());
  const double sign[] = {1, -1, 1, -1, -1};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(reversed_seed->getCovariance()(i, j), sign[i] * sign[j] * seed->getCovariance()(i, j))
          << "covariance entry (" << kStateNames[i] << ", " << kStateNames[j] << ")";
    }
  }
  EXPECT_EQ(reversed_seed->getStateVector()(kKappa, 0), -seed->getStateVector()(kKappa, 0));
}

INSTANTIATE_TEST_SUITE_P(ArcCases, HelicalSeedCaseTest, ::testing::ValuesIn(kArcCases), testing::CaseName<HelicalCase>);
INSTANTIATE_TEST_SUITE_P(ZeroArcCases, HelicalSeedCaseTest, ::testing::ValuesIn(kZeroArcCases),
                         testing::CaseName<HelicalCase>);

class HelicalCovarianceTest : public HelicalSeedTest,
                              public ::testing::WithParamInterface<std::tuple<HelicalCase, FitCovarianceCase>> {};

TEST_P(HelicalCovarianceTest, IsTheFitCovarianceCarriedThroughTheJacobian) {
  const HelicalCase& c = std::get<0>(GetParam());
  const FitCovarianceCase& input = std::get<1>(GetParam());
  auto track = TrackFor(c, input.values);
  const auto seed = HelicalSeedOf(track.get());
  ExpectPropagated(seed->getCovariance(), ExpectedJacobian(c), FitCovarianceOf(input.values));
}

std::string CovarianceCaseName(const ::testing::TestParamInfo<std::tuple<HelicalCase, FitCovarianceCase>>& param_info) {
  return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param).name;
}

INSTANTIATE_TEST_SUITE_P(ArcCases, HelicalCovarianceTest,
                         ::testing::Combine(::testing::ValuesIn(kArcCases), ::testing::ValuesIn(kFitCovarianceCases)),
                         CovarianceCaseName);
INSTANTIATE_TEST_SUITE_P(ZeroArcCases, HelicalCovarianceTest,
                         ::testing::Combine(::testing::ValuesIn(kZeroArcCases),
                                            ::testing::ValuesIn(kFitCovarianceCases)),
                         CovarianceCaseName);

// At s = 0 every Jacobian column has a closed form; a unit variance of one
// fit parameter shows its column on its own.
class ZeroArcJacobianTest : public HelicalSeedTest,
                            public ::testing::WithParamInterface<std::tuple<HelicalCase, int>> {};

std::string ZeroArcColumnName(const ::testing::TestParamInfo<std::tuple<HelicalCase, int>>& param_info) {
  const char* const columns[] = {"CentreX", "CentreY", "R", "C0", "M"};
  return std::string(std::get<0>(param_info.param).name) + "_" + columns[std::get<1>(param_info.param)];
}

TEST_P(ZeroArcJacobianTest, ColumnIsTheClosedFormReduction) {
  const HelicalCase& c = std::get<0>(GetParam());
  const int column = std::get<1>(GetParam());
  const int diagonal_index[] = {0, 4, 8, 9, 12};
  const std::vector<double> values = Only(diagonal_index[column], 1.0);
  auto track = TrackFor(c, values);
  const auto seed = HelicalSeedOf(track.get());
  SCOPED_TRACE(std::string("column ") + kFitNames[column]);
  ExpectPropagated(seed->getCovariance(), ZeroArcJacobian(c), FitCovarianceOf(values));
}

INSTANTIATE_TEST_SUITE_P(ZeroArcCases, ZeroArcJacobianTest,
                         ::testing::Combine(::testing::ValuesIn(kZeroArcCases),
                                            ::testing::Values(kCentreX, kCentreY, kR, kC0, kM)),
                         ZeroArcColumnName);

// For q = +1, B > 0 and s = 0: P < 0 < K, so (py, R) = +K, (px, c0) = -P/R
// = +K and (kappa, m) = 1/P < 0. Their signs relative to the unit entries of
// the x and y rows show in the couplings of one fit parameter's variance.
TEST_F(HelicalSeedTest, ZeroArcSignsForPositiveChargeInPositiveField) {
  const HelicalCase& c = kZeroArcCases[0];
  const TrackerField f = FieldOf(testing::ThreeTrackerGeometry(), c.tracker);
  ASSERT_EQ(c.charge, 1);
  ASSERT_GT(f.B, 0);
  const double K = static_cast<double>(kC * f.B);

  auto radius_only = TrackFor(c, Only(8, 1.0));
  const auto radius_seed = HelicalSeedOf(radius_only.get());
  EXPECT_NEAR(radius_seed->getCovariance()(kX, kPy), K, 1e-12 * K);  // (x, R) = 1 times (py, R) = +K

  auto intercept_only = TrackFor(c, Only(9, 1.0));
  const auto intercept_seed = HelicalSeedOf(intercept_only.get());
  EXPECT_NEAR(intercept_seed->getCovariance()(kY, kPx), K, 1e-12 * K);  // (y, c0) = 1 times (px, c0) = +K

  auto slope_only = TrackFor(c, Only(12, 1.0));
  const auto slope_seed = HelicalSeedOf(slope_only.get());
  EXPECT_LT(slope_seed->getCovariance()(kY, kKappa), 0.);  // (y, m) = d > 0 times (kappa, m) = 1/P < 0
  EXPECT_GT(slope_seed->getCovariance()(kPx, kY), 0.);     // (px, m) = K d times (y, m) = d
}

}  // namespace
}  // namespace KELM
