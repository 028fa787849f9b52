// The helical seed with "helical_covariance": "second_order": the Hessians
// of the state against second differences of the helix, the covariance
// against a Monte Carlo of the helix model (Gaussian fit parameters carried
// through the exact helix), and the variance factors of
// "covariance_inflation" on both track models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TMatrixT.h"

#include "seeding/HelicalHessian.hh"
#include "seeding/HelicalSeed.hh"
#include "seeding/SeedSlots.hh"
#include "seeding/StraightSeed.hh"
#include "tests/seeding/HelixModel.hh"
#include "tests/seeding/SeedingFixtures.hh"

namespace KELM {
namespace {

using namespace SeedSlot;
using namespace testing::helix;

// Tracker 0: d = 1100 mm, B = +3 T; tracker 1: d = -650.5 mm, B = -2 T.
SciFiGeometryHelper GeometryWith(HelicalJacobian jacobian, SeedCovariance covariance) {
  return testing::GeometryOf({{0, 1100.0, 3.0}, {1, -650.5, -2.0}}, jacobian, std::move(covariance));
}

const SciFiGeometryHelper& SecondOrderGeometry() {
  static const SciFiGeometryHelper geometry =
      GeometryWith(HelicalJacobian::kDerivative, {HelicalCovariance::kSecondOrder, {}, {}});
  return geometry;
}

const SciFiGeometryHelper& LinearGeometry() {
  static const SciFiGeometryHelper geometry = GeometryWith(HelicalJacobian::kDerivative, {});
  return geometry;
}

// The fit parameters (centre x, centre y, R, c0, m) of a helix of radius R,
// phase phi at the seed plane and pz > 0: P = -q c B R, m = P / pz and c0
// such that (c0 + m d) / R = phi.
Vector5 FitParameters(Real R, Real phi, Real pz, int q, const TrackerField& f) {
  const Real m = -q * kC * f.B * R / pz;
  return {3.5L, -7.25L, R, phi * R - m * f.d, m};
}

// Second differences of StoredState: H[a][k][l] = d^2 state_a / dp_k dp_l.
std::array<Matrix5, 5> FiniteDifferenceHessians(const Vector5& p, int q, const TrackerField& f) {
  std::array<Matrix5, 5> H{};
  auto step = [&](int k) { return 1e-4L * std::max<Real>(1, std::fabs(p[k])); };
  auto at = [&](int k, Real dk, int l, Real dl) {
    Vector5 moved = p;
    moved[k] += dk;
    moved[l] += dl;
    return StoredState(moved, q, f);
  };
  for (int k = 0; k < 5; ++k) {
    for (int l = 0; l < 5; ++l) {
      const Real hk = step(k), hl = step(l);
      const Vector5 pp = at(k, hk, l, hl), pm = at(k, hk, l, -hl), mp = at(k, -hk, l, hl), mm = at(k, -hk, l, -hl);
      for (int a = 0; a < 5; ++a) H[a][k][l] = (pp[a] - pm[a] - mp[a] + mm[a]) / (4 * hk * hl);
    }
  }
  return H;
}

using HessianCase = std::tuple<int, int, double>;  // tracker, charge, phase

std::string CaseName(const ::testing::TestParamInfo<HessianCase>& info) {
  const auto& [tracker, charge, phase] = info.param;
  return "Tracker" + std::to_string(tracker) + (charge > 0 ? "_Positive" : "_Negative") + "_Phase" +
         (phase < 0 ? "Minus" : "") + std::to_string(std::lround(10 * std::fabs(phase))) + "Tenths";
}

class HelicalHessianTest : public ::testing::TestWithParam<HessianCase> {};

TEST_P(HelicalHessianTest, IsTheSecondDerivativeOfTheStoredState) {
  const auto& [tracker, charge, phase] = GetParam();
  const TrackerField f = FieldOf(LinearGeometry(), tracker);
  const Vector5 p = FitParameters(75.0L, phase, 160.0L, charge, f);
  const HelicalHessians H =
      HelicalStateHessians({charge, static_cast<double>(p[kR]), static_cast<double>(p[kC0]), static_cast<double>(p[kM]),
                            static_cast<double>(f.d), static_cast<double>(f.B)});
  const std::array<Matrix5, 5> expected = FiniteDifferenceHessians(p, charge, f);
  // The size of a second derivative of each row: its amplitude (R, |P| or
  // |q/pz|) times the square of the largest rate of phi or of ln R; where
  // the phase makes an entry vanish, its second differences keep a
  // truncation error far below this.
  const Vector5 state = StoredState(p, charge, f);
  const Real R = p[kR];
  const Real P = std::hypot(state[kPx], state[kPy]);
  const Real rate = std::max({std::fabs((p[kC0] + p[kM] * f.d) / (R * R)), 1 / R, std::fabs(f.d) / R}) + 1 / R;
  const Real amplitude[] = {R, P, R, P, std::fabs(state[kKappa])};
  for (int a = 0; a < 5; ++a) {
    const Real tolerance = 1e-6L * amplitude[a] * rate * rate;
    for (int k = 0; k < 5; ++k) {
      for (int l = 0; l < 5; ++l) {
        EXPECT_NEAR(H[a](k, l), static_cast<double>(expected[a][k][l]), static_cast<double>(tolerance))
            << "d2 " << kStateNames[a] << " / d " << kFitNames[k] << " d " << kFitNames[l];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HelicalHessianTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(1, -1),
                                            ::testing::Values(0.0, 1.2, -2.6)),
                         CaseName);

// A symmetric fit covariance with the resolutions of a fit of a few
// stations: sigma(R) 0.7 mm, sigma(c0) 2 mm, sigma(m) 0.01.
const std::vector<double> kFitCovariance = {0.25, 0.02, -0.03, 0.02,   0.36,   0.05,  -0.03,
                                            0.05, 0.49, 4.0,   -0.012, -0.012, 1.0e-4};

// The sample covariance of the stored state of `samples` draws of the fit
// parameters from N(p, C), through C's Cholesky factor, seeded.
Matrix5 MonteCarloCovariance(const Vector5& p, int q, const TrackerField& f, const Matrix5& C, int samples) {
  Matrix5 L{};
  for (int j = 0; j < 5; ++j) {
    for (int i = j; i < 5; ++i) {
      Real sum = C[i][j];
      for (int k = 0; k < j; ++k) sum -= L[i][k] * L[j][k];
      L[i][j] = i == j ? std::sqrt(sum) : sum / L[j][j];
    }
  }
  std::mt19937_64 generator(20270103);
  std::normal_distribution<double> normal;
  Vector5 mean{};
  Matrix5 second{};
  for (int n = 0; n < samples; ++n) {
    Vector5 z{}, drawn = p;
    for (Real& each : z) each = normal(generator);
    for (int i = 0; i < 5; ++i) {
      for (int k = 0; k <= i; ++k) drawn[i] += L[i][k] * z[k];
    }
    const Vector5 state = StoredState(drawn, q, f);
    for (int a = 0; a < 5; ++a) {
      mean[a] += state[a];
      for (int b = 0; b < 5; ++b) second[a][b] += state[a] * state[b];
    }
  }
  Matrix5 covariance{};
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      covariance[a][b] = (second[a][b] - mean[a] * mean[b] / samples) / (samples - 1);
    }
  }
  return covariance;
}

// tr(V^-1 S) / 5: the mean chi^2 / ndf that residuals of covariance S give
// against the seed covariance V (1 when V is S).
double ChiSquarePerDegree(const TMatrixT<double>& V, const Matrix5& S) {
  TMatrixT<double> inverse(V);
  inverse.Invert();
  double trace = 0;
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) trace += inverse(a, b) * static_cast<double>(S[b][a]);
  }
  return trace / 5;
}

class HelicalSecondOrderMonteCarloTest : public ::testing::TestWithParam<HessianCase> {};

// The linear propagation misses how the curvature of the helix spreads the
// state where its near-degenerate directions (x against py, y against px)
// meet the spread of phi: its chi^2 / ndf is several times 1. The second
// order gives the Monte Carlo's covariance to within the fourth-order terms
// it leaves out (here up to 4% of a variance, sigma(phi) being 0.18 at
// tracker 0), and keeps the track's state.
TEST_P(HelicalSecondOrderMonteCarloTest, CovarianceIsTheSpreadOfTheHelixOfGaussianFitParameters) {
  const auto& [tracker, charge, phase] = GetParam();
  const TrackerField f = FieldOf(SecondOrderGeometry(), tracker);
  const Vector5 p = FitParameters(60.0L, phase, 180.0L, charge, f);
  const Vector5 state = StoredState(p, charge, f);
  auto track = testing::NewHelicalTrack(
      {tracker, charge, static_cast<double>(p[kR]), static_cast<double>(p[kM]), static_cast<double>(p[kC0]),
       ThreeVector(static_cast<double>(state[kX]), static_cast<double>(state[kY]), static_cast<double>(f.d)),
       ThreeVector(static_cast<double>(state[kPx]), static_cast<double>(state[kPy]), 180.0), kFitCovariance});
  const std::unique_ptr<SciFiSeed> second(MakeHelicalSeed(track.get(), &SecondOrderGeometry()));
  const std::unique_ptr<SciFiSeed> linear(MakeHelicalSeed(track.get(), &LinearGeometry()));
  const Matrix5 S = MonteCarloCovariance(p, charge, f, FitCovarianceOf(kFitCovariance), 200000);

  const TMatrixT<double>& V = second->getCovariance();
  const double second_order_chi2 = ChiSquarePerDegree(V, S);
  const double linear_chi2 = ChiSquarePerDegree(linear->getCovariance(), S);
  EXPECT_NEAR(second_order_chi2, 1.0, 0.03);
  EXPECT_GT(linear_chi2, 1.2);
  EXPECT_GT(std::fabs(linear_chi2 - 1), 5 * std::fabs(second_order_chi2 - 1));
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      EXPECT_NEAR(V(a, b), static_cast<double>(S[a][b]), static_cast<double>(0.05L * std::sqrt(S[a][a] * S[b][b])))
          << "covariance entry (" << kStateNames[a] << ", " << kStateNames[b] << ")";
    }
  }
  for (int a = 0; a < 5; ++a) EXPECT_EQ(second->getStateVector()(a, 0), linear->getStateVector()(a, 0));
  EXPECT_EQ(second->getStateVector()(kX, 0), track->position().x());
}

INSTANTIATE_TEST_SUITE_P(Cases, HelicalSecondOrderMonteCarloTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(1, -1),
                                            ::testing::Values(1.0, -2.5)),
                         CaseName);

// kFitCovariance with the block between the circle and the s-z fit, as a
// fit of both to the same points has it: correlations of 0.2, -0.1, -0.15,
// 0.1 (centre x, centre y against c0, m), 0.7 (R against c0) and -0.5 (R
// against m).
const std::vector<double> kWholeFitCovariance = [] {
  std::vector<double> e = kFitCovariance;
  e.insert(e.end(), {0.2, -5e-4, -0.18, 6e-4, 0.98, -0.0035});
  return e;
}();

// The largest |V(a, b) - S(a, b)| / sqrt(S(a, a) S(b, b)).
double LargestDeviation(const TMatrixT<double>& V, const Matrix5& S) {
  double largest = 0;
  for (int a = 0; a < 5; ++a) {
    for (int b = 0; b < 5; ++b) {
      const double size = static_cast<double>(std::sqrt(S[a][a] * S[b][b]));
      largest = std::max(largest, std::fabs(V(a, b) - static_cast<double>(S[a][b])) / size);
    }
  }
  return largest;
}

std::unique_ptr<SciFiHelicalPRTrack> TrackOfHelix(int tracker, const Vector5& p, int q, Real pz,
                                                  const std::vector<double>& fit_covariance) {
  const TrackerField f = FieldOf(SecondOrderGeometry(), tracker);
  const Vector5 state = StoredState(p, q, f);
  return testing::NewHelicalTrack(
      {tracker, q, static_cast<double>(p[kR]), static_cast<double>(p[kM]), static_cast<double>(p[kC0]),
       ThreeVector(static_cast<double>(state[kX]), static_cast<double>(state[kY]), static_cast<double>(f.d)),
       ThreeVector(static_cast<double>(state[kPx]), static_cast<double>(state[kPy]), static_cast<double>(pz)),
       fit_covariance});
}

class HelicalBlockBetweenMonteCarloTest : public ::testing::TestWithParam<HessianCase> {};

// With the block between the circle and the s-z fit, the second order gives
// the spread of the helix of fit parameters of the whole covariance; the
// seed of the two blocks alone misses it in some entry by 0.24 to 0.29 of
// the entry's size here, five times the tolerance, so the block is read,
// and read where it goes.
TEST_P(HelicalBlockBetweenMonteCarloTest, SecondOrderIsTheSpreadOfTheHelixOfTheWholeCovariance) {
  const auto& [tracker, charge, phase] = GetParam();
  const TrackerField f = FieldOf(SecondOrderGeometry(), tracker);
  const Vector5 p = FitParameters(60.0L, phase, 180.0L, charge, f);
  const auto whole = TrackOfHelix(tracker, p, charge, 180.0L, kWholeFitCovariance);
  const auto blocks = TrackOfHelix(tracker, p, charge, 180.0L, kFitCovariance);
  const std::unique_ptr<SciFiSeed> with(MakeHelicalSeed(whole.get(), &SecondOrderGeometry()));
  const std::unique_ptr<SciFiSeed> without(MakeHelicalSeed(blocks.get(), &SecondOrderGeometry()));
  const Matrix5 S = MonteCarloCovariance(p, charge, f, WholeFitCovarianceOf(kWholeFitCovariance), 200000);

  EXPECT_NEAR(ChiSquarePerDegree(with->getCovariance(), S), 1.0, 0.03);
  EXPECT_LT(LargestDeviation(with->getCovariance(), S), 0.05);
  EXPECT_GT(LargestDeviation(without->getCovariance(), S), 0.2);
  for (int a = 0; a < 5; ++a) EXPECT_EQ(with->getStateVector()(a, 0), without->getStateVector()(a, 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, HelicalBlockBetweenMonteCarloTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(1, -1),
                                            ::testing::Values(1.0, -2.5)),
                         CaseName);

// The 25 entries of two covariances are the same bits.
void ExpectSameBits(const TMatrixT<double>& expected, const TMatrixT<double>& actual) {
  ASSERT_EQ(expected.GetNoElements(), actual.GetNoElements());
  EXPECT_EQ(std::memcmp(expected.GetMatrixArray(), actual.GetMatrixArray(),
                        sizeof(double) * static_cast<std::size_t>(expected.GetNoElements())),
            0);
}

using LinearCase = std::tuple<HelicalJacobian, int, int>;  // Jacobian, tracker, charge

class HelicalLinearBlockBetweenTest : public ::testing::TestWithParam<LinearCase> {};

// Both Jacobians to linear order take the two blocks as uncorrelated
// whatever the track holds: a track of 19 values gives the seed of its 13,
// bit for bit.
TEST_P(HelicalLinearBlockBetweenTest, SeedIsThatOfTheTwoBlocksBitForBit) {
  const auto& [jacobian, tracker, charge] = GetParam();
  const SciFiGeometryHelper geometry = GeometryWith(jacobian, {});
  const Vector5 p = FitParameters(60.0L, -2.5L, 180.0L, charge, FieldOf(geometry, tracker));
  const auto whole = TrackOfHelix(tracker, p, charge, 180.0L, kWholeFitCovariance);
  const auto blocks = TrackOfHelix(tracker, p, charge, 180.0L, kFitCovariance);
  const std::unique_ptr<SciFiSeed> with(MakeHelicalSeed(whole.get(), &geometry));
  const std::unique_ptr<SciFiSeed> without(MakeHelicalSeed(blocks.get(), &geometry));
  ExpectSameBits(without->getCovariance(), with->getCovariance());
  ExpectSameBits(without->getStateVector(), with->getStateVector());
}

INSTANTIATE_TEST_SUITE_P(Cases, HelicalLinearBlockBetweenTest,
                         ::testing::Combine(::testing::Values(HelicalJacobian::kConvention,
                                                              HelicalJacobian::kDerivative),
                                            ::testing::Values(0, 1), ::testing::Values(1, -1)));

// (values the track carries, values the second order reads: 13 or 19)
using LengthCase = std::pair<std::size_t, std::size_t>;

class HelicalSecondOrderLengthTest : public ::testing::TestWithParam<LengthCase> {};

// A block between cut short is not read (the seed of the two blocks), and
// values past the 19th are ignored.
TEST_P(HelicalSecondOrderLengthTest, ReadsTheBlockBetweenOnlyWhenItIsWhole) {
  const auto& [length, read] = GetParam();
  std::vector<double> carried(kWholeFitCovariance.begin(),
                              kWholeFitCovariance.begin() + static_cast<long>(std::min(length, std::size_t{19})));
  carried.resize(length, 1.0e3);
  const std::vector<double> reference(kWholeFitCovariance.begin(),
                                      kWholeFitCovariance.begin() + static_cast<long>(read));
  const Vector5 p = FitParameters(60.0L, -2.5L, 180.0L, 1, FieldOf(SecondOrderGeometry(), 0));
  const auto track = TrackOfHelix(0, p, 1, 180.0L, carried);
  const auto expected = TrackOfHelix(0, p, 1, 180.0L, reference);
  const std::unique_ptr<SciFiSeed> seed(MakeHelicalSeed(track.get(), &SecondOrderGeometry()));
  const std::unique_ptr<SciFiSeed> same(MakeHelicalSeed(expected.get(), &SecondOrderGeometry()));
  ExpectSameBits(same->getCovariance(), seed->getCovariance());
}

INSTANTIATE_TEST_SUITE_P(Lengths, HelicalSecondOrderLengthTest,
                         ::testing::Values(LengthCase{14, 13}, LengthCase{18, 13}, LengthCase{20, 19},
                                           LengthCase{25, 19}),
                         [](const ::testing::TestParamInfo<LengthCase>& length) {
                           return "Carries" + std::to_string(length.param.first) + "Reads" +
                                  std::to_string(length.param.second);
                         });

// D V D with D = diag(sqrt(f)): each entry (i, j) of the seed made without
// factors times sqrt(f_i f_j), for both models and both helical orders.
TEST(CovarianceInflationTest, MultipliesEachVarianceByItsFactorAndKeepsTheCorrelations) {
  const std::vector<double> helical_factors = {1.0, 4.0, 2.25, 0.5, 9.0};
  const std::vector<double> straight_factors = {2.0, 1.0, 16.0, 0.25};
  for (const HelicalCovariance order : {HelicalCovariance::kLinear, HelicalCovariance::kSecondOrder}) {
    const SciFiGeometryHelper plain = GeometryWith(HelicalJacobian::kDerivative, {order, {}, {}});
    const SciFiGeometryHelper inflated =
        GeometryWith(HelicalJacobian::kDerivative, {order, helical_factors, straight_factors});
    auto helical = testing::NewTypicalHelicalTrack(1, -1);
    auto straight = testing::NewTypicalStraightTrack(0);
    const std::pair<std::unique_ptr<SciFiSeed>, std::unique_ptr<SciFiSeed>> pairs[] = {
        {std::unique_ptr<SciFiSeed>(MakeHelicalSeed(helical.get(), &plain)),
         std::unique_ptr<SciFiSeed>(MakeHelicalSeed(helical.get(), &inflated))},
        {std::unique_ptr<SciFiSeed>(MakeStraightSeed(straight.get(), &plain)),
         std::unique_ptr<SciFiSeed>(MakeStraightSeed(straight.get(), &inflated))},
    };
    for (const auto& [before, after] : pairs) {
      const std::vector<double>& factors =
          before->getTrackModel() == SciFiSeed::kHelical ? helical_factors : straight_factors;
      const TMatrixT<double>& V = before->getCovariance();
      const TMatrixT<double>& W = after->getCovariance();
      const int n = V.GetNrows();
      ASSERT_EQ(W.GetNrows(), n);
      for (int i = 0; i < n; ++i) {
        EXPECT_DOUBLE_EQ(W(i, i), factors[i] * V(i, i)) << "variance " << i;
        for (int j = 0; j < n; ++j) {
          EXPECT_DOUBLE_EQ(W(i, j), std::sqrt(factors[i] * factors[j]) * V(i, j)) << "entry " << i << ", " << j;
        }
        EXPECT_EQ(after->getStateVector()(i, 0), before->getStateVector()(i, 0));
      }
    }
  }
}

// Without factors, a straight seed made with a geometry or without one is
// the same, bit for bit.
TEST(CovarianceInflationTest, WithoutFactorsTheStraightSeedIsTheStoredCovariance) {
  auto straight = testing::NewTypicalStraightTrack(0);
  const std::unique_ptr<SciFiSeed> with(MakeStraightSeed(straight.get(), &LinearGeometry()));
  const std::unique_ptr<SciFiSeed> without(MakeStraightSeed(straight.get(), nullptr));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(with->getCovariance().GetMatrixArray()[i], without->getCovariance().GetMatrixArray()[i]);
  }
}

}  // namespace
}  // namespace KELM
