// The helical seed with "helical_jacobian": "derivative": its covariance is
// J C J^T with J the finite-difference derivative of the state the seed
// carries, (x, px, y, py, q/pz), by the fit parameters (centre x, centre y,
// R, c0, m), for both charges, phases from -2.5 to 2.5, several radii and
// pz, and two trackers of different seed distance and field sign.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "seeding/HelicalSeed.hh"
#include "seeding/SeedSlots.hh"
#include "tests/seeding/HelixModel.hh"
#include "tests/seeding/SeedingFixtures.hh"

namespace KELM {
namespace {

using namespace SeedSlot;
using namespace testing::helix;

// Tracker 0: d = 1100 mm, B = +3 T; tracker 1: d = -650.5 mm, B = -2 T,
// a seed plane no configuration gives but whose arithmetic the builder
// defines, so the geometry is made here rather than configured.
const SciFiGeometryHelper& DerivativeGeometry() {
  static const SciFiGeometryHelper geometry =
      testing::GeometryOf({{0, 1100.0, 3.0}, {1, -650.5, -2.0}}, HelicalJacobian::kDerivative);
  return geometry;
}

struct Shape {
  double radius;  // mm
  double pz;      // MeV/c, > 0
};

void PrintTo(const Shape& shape, std::ostream* os) {
  *os << "R " << shape.radius << " mm, pz " << shape.pz << " MeV/c";
}

const Shape kShapes[] = {{60.0, 180.0}, {150.0, 250.0}, {25.0, 90.0}};
const double kPhases[] = {0.0, 1.0, -1.0, 2.5, -2.5};

using DerivativeCase = std::tuple<int, int, double, Shape>;  // tracker, charge, phase, shape

std::string CaseName(const ::testing::TestParamInfo<DerivativeCase>& info) {
  const auto& [tracker, charge, phase, shape] = info.param;
  std::string phase_text = std::to_string(static_cast<int>(std::lround(10 * std::fabs(phase))));
  return "Tracker" + std::to_string(tracker) + (charge > 0 ? "_PositiveCharge" : "_NegativeCharge") + "_Phase" +
         (phase < 0 ? "Minus" : "") + phase_text + "Tenths_R" + std::to_string(static_cast<int>(shape.radius)) + "_Pz" +
         std::to_string(static_cast<int>(shape.pz));
}

class HelicalDerivativeTest : public ::testing::TestWithParam<DerivativeCase> {};

TEST_P(HelicalDerivativeTest, CovarianceIsTheFitCovarianceThroughTheDerivativeOfTheStoredState) {
  const auto& [tracker, charge, phase, shape] = GetParam();
  const TrackerField f = FieldOf(DerivativeGeometry(), tracker);
  // The helix of the case: P = -q c B R, m = P / pz (so that pz > 0), and
  // c0 such that phi = (c0 + m d) / R is the phase.
  const Real R = shape.radius;
  const Real P = -charge * kC * f.B * R;
  const Real m = P / shape.pz;
  const Real c0 = phase * R - m * f.d;
  const Vector5 fit = {3.5, -7.25, R, c0, m};
  const Vector5 state = StoredState(fit, charge, f);

  auto track = testing::NewHelicalTrack(
      {tracker, charge, shape.radius, static_cast<double>(m), static_cast<double>(c0),
       ThreeVector(static_cast<double>(state[kX]), static_cast<double>(state[kY]), static_cast<double>(f.d)),
       ThreeVector(static_cast<double>(state[kPx]), static_cast<double>(state[kPy]), shape.pz),
       testing::TypicalHelicalFitCovariance()});
  const std::unique_ptr<SciFiSeed> seed(MakeHelicalSeed(track.get(), &DerivativeGeometry()));
  EXPECT_NEAR(seed->getStateVector()(kKappa, 0), static_cast<double>(state[kKappa]), 1e-12 / shape.pz);
  ExpectPropagated(seed->getCovariance(), FiniteDifferenceJacobian(fit, charge, f),
                   FitCovarianceOf(testing::TypicalHelicalFitCovariance()));
}

INSTANTIATE_TEST_SUITE_P(Cases, HelicalDerivativeTest,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Values(1, -1),
                                            ::testing::ValuesIn(kPhases), ::testing::ValuesIn(kShapes)),
                         CaseName);

}  // namespace
}  // namespace KELM
