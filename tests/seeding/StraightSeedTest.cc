/*
 * Checks the straight seed that SeedBuilderAccess builds from a straight track: its state vector,
 * its link back to the track, and its covariance. The map is a fixture member, so each test builds
 * its seed with a fresh one. The state and covariance share the order x, x gradient, y, y
 * gradient, which the expected matrix relies on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "seeding/SeedSlots.hh"
#include "tests/seeding/SeedBuilderAccess.hh"
#include "tests/seeding/SeedingFixtures.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

using namespace SeedSlot;

class StraightSeedTest : public ::testing::Test {
 protected:
  MapCppTrackerPRFullSeed map;
};

TEST_F(StraightSeedTest, StateIsPositionAndGradients) {
  // The gradients are the direction's x and y over its z: 1/4 = 0.25 and 2/4 = 0.5, exact in
  // binary, so exact comparison holds. The position is taken as it stands: x stays 10 and is not
  // carried from z = 30 back to 0.
  auto track = testing::NewStraightTrack(0, ThreeVector(10, 20, 30), ThreeVector(1, 2, 4), {1, 0, 0, 1, 1, 0, 0, 1});
  const auto seed = SeedBuilderAccess::Straight(map, track.get());
  const TMatrixT<double>& S = seed->getStateVector();
  ASSERT_EQ(S.GetNrows(), 4);
  ASSERT_EQ(S.GetNcols(), 1);
  EXPECT_EQ(S(kStraightX, 0), 10.0);
  EXPECT_EQ(S(kGradientX, 0), 0.25);
  EXPECT_EQ(S(kStraightY, 0), 20.0);
  EXPECT_EQ(S(kGradientY, 0), 0.5);
}

TEST_F(StraightSeedTest, CarriesItsTrackTrackerNumberAndStraightFlag) {
  auto track = testing::NewTypicalStraightTrack(1);
  const auto seed = SeedBuilderAccess::Straight(map, track.get());
  EXPECT_EQ(seed->getTrackModel(), SciFiSeed::kStraight);
  EXPECT_EQ(seed->getTrackerNumber(), 1);
  EXPECT_EQ(seed->getPRTrack(), track.get());
}

struct StraightCovarianceCase {
  const char* name;
  std::vector<double> values;
};

void PrintTo(const StraightCovarianceCase& c, std::ostream* os) { *os << c.name; }

class StraightCovarianceTest : public StraightSeedTest, public ::testing::WithParamInterface<StraightCovarianceCase> {};

// The fit covariance as stored, e1 at (x, x') and e2 at (x', x): not
// symmetrised; the x-y coupling blocks are zero whatever else the list holds.
TEST_P(StraightCovarianceTest, IsTheFitCovarianceInTwoBlocks) {
  auto track = testing::NewStraightTrack(0, ThreeVector(1, 2, 3), ThreeVector(0.1, 0.2, 200), GetParam().values);
  const auto seed = SeedBuilderAccess::Straight(map, track.get());
  const std::vector<double>& e = GetParam().values;
  // Values 0-3 fill the x block and 4-7 the y block, row by row. In "Asymmetric", 2 belongs at (0,
  // 1) and 3 at (1, 0), so a transposed or averaged block fails.
  const double expected[4][4] = {{e[0], e[1], 0, 0}, {e[2], e[3], 0, 0}, {0, 0, e[4], e[5]}, {0, 0, e[6], e[7]}};
  const TMatrixT<double>& C = seed->getCovariance();
  ASSERT_EQ(C.GetNrows(), 4);
  ASSERT_EQ(C.GetNcols(), 4);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ(C(i, j), expected[i][j]) << "covariance entry (" << i << ", " << j << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StraightCovarianceTest,
    ::testing::Values(StraightCovarianceCase{"Asymmetric", {1, 2, 3, 4, 5, 6, 7, 8}},
                      StraightCovarianceCase{"Typical", {0.3, 0.001, 0.001, 1.0e-5, 0.4, -0.003, -0.003, 2.0e-5}},
                      StraightCovarianceCase{"TrailingValuesIgnored", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}),
    testing::CaseName<StraightCovarianceCase>);

}  // namespace
}  // namespace KELM
