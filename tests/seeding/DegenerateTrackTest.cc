// Tracks the seed arithmetic cannot make sense of (zero charge, zero field,
// zero radius, zero pz) still get a seed: the divisions give infinities and
// NaNs where the formulas put them, and nothing else is disturbed. Their
// seeds, made with either Jacobian, carry the flags that say why.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "rootio/SeedFlags.hh"
#include "seeding/SeedSlots.hh"
#include "tests/seeding/SeedBuilderAccess.hh"
#include "tests/seeding/SeedingFixtures.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

using namespace SeedSlot;

// Tracker 3 has tracker 0's seed distance and no field.
const char kWithFieldlessTracker[] = R"({"trackers": [
  {"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 3.0},
  {"tracker_number": 3, "seed_distance": 1100.0, "axial_field": 0.0}]})";

class DegenerateTrackTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseGlobals(kWithFieldlessTracker); }
  MapCppTrackerPRFullSeed map;
};

// P = -q c B R is zero: the curvature row of the Jacobian divides by it.
struct ZeroMomentumCase {
  const char* name;
  int tracker;
  int charge;
};

void PrintTo(const ZeroMomentumCase& c, std::ostream* os) { *os << c.name; }

class ZeroTransverseMomentumTest : public DegenerateTrackTest,
                                   public ::testing::WithParamInterface<ZeroMomentumCase> {};

// The x and y rows of the Jacobian depend on neither charge nor field, so
// the position block must be that of a regular track with the same circle;
// the px and py rows are zero (P = K = 0) and the kappa row is NaN.
TEST_P(ZeroTransverseMomentumTest, KappaRowAndColumnAreNaNMomentumRowsZeroPositionBlockRegular) {
  auto track = testing::NewTypicalHelicalTrack(GetParam().tracker, GetParam().charge);
  auto regular_track = testing::NewTypicalHelicalTrack(0, 1);
  const auto seed = SeedBuilderAccess::Helical(map, track.get());
  const auto regular = SeedBuilderAccess::Helical(map, regular_track.get());
  const TMatrixT<double>& C = seed->getCovariance();
  ASSERT_EQ(C.GetNrows(), 5);
  ASSERT_EQ(C.GetNcols(), 5);

  for (int i = kX; i <= kKappa; ++i) {
    EXPECT_TRUE(std::isnan(C(kKappa, i))) << "entry (kappa, " << i << ")";
    EXPECT_TRUE(std::isnan(C(i, kKappa))) << "entry (" << i << ", kappa)";
  }
  for (int momentum : {kPx, kPy}) {
    for (int i = kX; i < kKappa; ++i) {
      EXPECT_EQ(C(momentum, i), 0.0) << "entry (" << momentum << ", " << i << ")";
      EXPECT_EQ(C(i, momentum), 0.0) << "entry (" << i << ", " << momentum << ")";
    }
  }
  for (int i : {kX, kY}) {
    for (int j : {kX, kY}) EXPECT_EQ(C(i, j), regular->getCovariance()(i, j)) << "entry (" << i << ", " << j << ")";
  }
  EXPECT_EQ(seed->getStateVector()(kPx, 0), track->momentum().x());
  EXPECT_EQ(seed->getTrackModel(), SciFiSeed::kHelical);
  EXPECT_EQ(seed->getPRTrack(), track.get());
}

const ZeroMomentumCase kZeroMomentumCases[] = {
    {"ZeroCharge", 0, 0},
    {"ZeroField", 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZeroTransverseMomentumTest, ::testing::ValuesIn(kZeroMomentumCases),
                         testing::CaseName<ZeroMomentumCase>);

// phi = s / R is infinite, its sine and cosine NaN, and every Jacobian row
// takes one of them; the stored state is still the seed's state.
TEST_F(DegenerateTrackTest, ZeroRadiusGivesANaNCovarianceAndTheStoredState) {
  auto track = testing::NewTypicalHelicalTrack(0, 1);
  track->set_radius(0.0);
  const auto seed = SeedBuilderAccess::Helical(map, track.get());
  const TMatrixT<double>& C = seed->getCovariance();
  ASSERT_EQ(C.GetNoElements(), 25);
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(std::isnan(C.GetMatrixArray()[i])) << "entry " << i;
  const TMatrixT<double>& S = seed->getStateVector();
  EXPECT_EQ(S(kX, 0), track->position().x());
  EXPECT_EQ(S(kY, 0), track->position().y());
  EXPECT_EQ(S(kKappa, 0), 1.0 / track->momentum().z());
}

TEST_F(DegenerateTrackTest, ZeroPzGivesInfiniteGradientsAndTheStoredCovariance) {
  auto track = testing::NewStraightTrack(0, ThreeVector(10, 20, 30), ThreeVector(3, -5, 0), {1, 2, 3, 4, 5, 6, 7, 8});
  const auto seed = SeedBuilderAccess::Straight(map, track.get());
  const TMatrixT<double>& S = seed->getStateVector();
  EXPECT_EQ(S(kStraightX, 0), 10.0);
  EXPECT_EQ(S(kGradientX, 0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(S(kStraightY, 0), 20.0);
  EXPECT_EQ(S(kGradientY, 0), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(seed->getCovariance()(kGradientY, kGradientY), 8.0);
}

// A track of tracker 0 or 3 with one thing changed, and the flags of its
// seed.
struct FlaggedCase {
  const char* name;
  int tracker;
  int charge;
  double radius;
  double pz;
  int flags;
  double x = 35.0;   // position
  double py = 31.0;  // momentum
};

void PrintTo(const FlaggedCase& c, std::ostream* os) { *os << c.name; }

const int kMeaningless = SeedFlag::kNonFiniteCovariance | SeedFlag::kNotPositiveDefinite;

const FlaggedCase kFlaggedCases[] = {
    {"Regular", 0, 1, 62.5, 190.0, 0},
    {"RegularNegative", 0, -1, 62.5, 190.0, 0},
    {"ZeroCharge", 0, 0, 62.5, 190.0, SeedFlag::kZeroCharge | SeedFlag::kChargeNotUnit | kMeaningless},
    {"DoubleCharge", 0, 2, 62.5, 190.0, SeedFlag::kChargeNotUnit},
    {"ZeroField", 3, 1, 62.5, 190.0, SeedFlag::kZeroField | kMeaningless},
    {"ZeroRadius", 0, 1, 0.0, 190.0, SeedFlag::kBadRadius | kMeaningless},
    {"ZeroPz", 0, 1, 62.5, 0.0, SeedFlag::kZeroPz | SeedFlag::kNonFiniteState},
    // Only the state sees a position or momentum that is not finite.
    {"NaNPositionX", 0, 1, 62.5, 190.0, SeedFlag::kNonFiniteState, std::nan("")},
    {"InfiniteMomentumY", 0, -1, 62.5, 190.0, SeedFlag::kNonFiniteState, 35.0,
     -std::numeric_limits<double>::infinity()},
};

class FlaggedSeedTest : public ::testing::TestWithParam<std::tuple<FlaggedCase, const char*>> {
 protected:
  void TearDown() override { GlobalsManager::DeleteGlobals(); }
  MapCppTrackerPRFullSeed map;
};

TEST_P(FlaggedSeedTest, IsBuiltAndFlaggedWithEitherJacobian) {
  const auto& [c, jacobian] = GetParam();
  testing::UseGlobals(R"({"helical_jacobian": ")" + std::string(jacobian) + R"(", "trackers": [
    {"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 3.0},
    {"tracker_number": 3, "seed_distance": 1100.0, "axial_field": 0.0}]})");
  auto track = testing::NewTypicalHelicalTrack(c.tracker, c.charge);
  track->set_radius(c.radius);
  track->set_momentum(ThreeVector(-24.0, c.py, c.pz));
  track->set_position(ThreeVector(c.x, -18.0, 1100.0));
  const auto seed = SeedBuilderAccess::Helical(map, track.get());
  ASSERT_EQ(seed->getTrackModel(), SciFiSeed::kHelical);
  EXPECT_EQ(SeedFlagsOf(*seed, track.get(), &Globals::GetSciFiGeometryHelper()->GetTrackerRecords()), c.flags);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlaggedSeedTest,
                         ::testing::Combine(::testing::ValuesIn(kFlaggedCases),
                                            ::testing::Values("convention", "derivative")),
                         [](const ::testing::TestParamInfo<std::tuple<FlaggedCase, const char*>>& case_info) {
                           return std::string(std::get<0>(case_info.param).name) + "_" + std::get<1>(case_info.param);
                         });

}  // namespace
}  // namespace KELM
