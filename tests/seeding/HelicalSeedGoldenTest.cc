// Golden covariances of the helical seed, bit for bit, as hex-float
// literals: the seed arithmetic sums every entry of its matrix products from
// +0 over the inner index in increasing order, and these pin that order (and
// every other rounding) whatever the compiler makes of the loops. Entries
// that are NaN are only checked to be NaN: which of two NaN operands an
// operation passes on is not pinned.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "seeding/HelicalSeed.hh"
#include "tests/seeding/SeedingFixtures.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Trackers 0 (d = 1100 mm, B = +3 T), 1 (B = -2 T), 2 (d = -650.5 mm,
// B = +4 T) and 3 (no field). Made here, not configured: a configuration
// refuses tracker 2's seed distance, whose arithmetic the builder defines.
const SciFiGeometryHelper kGoldenGeometry =
    testing::GeometryOf({{0, 1100.0, 3.0}, {1, 1100.0, -2.0}, {2, -650.5, 4.0}, {3, 1100.0, 0.0}});

// The thirteen values are the 3 by 3 block of centre x, centre y and R, row after row, then the 2
// by 2 block of c0 and m. Values 10 and 11, counted from 0, are the two couplings of c0 with m and
// differ, so the seed's covariance is not symmetric either: SeventeenDigitFitNegativeField has
// 0x1.d4b5...p-9 at (0, 4) but 0x1.d16a...p-9 at (4, 0). Swapping the two would miss these
// goldens.
const std::vector<double> kSeventeenDigitFit = {0.2718281828459045,
                                                0.012345678901234567,
                                                -0.045678901234567891,
                                                0.012345678901234567,
                                                0.3141592653589793,
                                                0.078901234567890123,
                                                -0.045678901234567891,
                                                0.078901234567890123,
                                                0.57721566490153286,
                                                3.3000000000000003,
                                                -0.011223344556677889,
                                                -0.013322114455667788,
                                                2.5e-4};
// Same layout, with equal couplings. Magnitudes from 1e-12 to 4e6 make the rounding of a sum
// sensitive to the order of its terms.
const std::vector<double> kWideRangeFit = {1e6, -2e3, 5e-3, -2e3, 4e6, 1e-9, 5e-3, 1e-9, 1e-12, 1e4, -3.5, -3.5, 1e-8};

struct GoldenCase {
  const char* name;
  testing::HelicalTrackParameters track;
  // Indices follow the state (x, px, y, py, q/pz), so element 7 is (px, y). A list that is too
  // short still compiles and is filled up with 0.0, so a new case needs its 25 values counted.
  std::array<double, 25> covariance;  // row after row
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside
// GoldenCase; without it a case would be printed as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* out) { *out << c.name; }

// Regular tracks in each field sign and with wide-ranging fits, and the
// degenerate ones: no charge and no field (P = 0), no radius, no arc.
const GoldenCase kGoldenCases[] = {
    {"TypicalPositiveField",
     {0, 1, 62.5, 0.21, 14.0, ThreeVector(35.0, -18.0, 1100.0), ThreeVector(-24.0, 31.0, 190.0),
      testing::TypicalHelicalFitCovariance()},
     {0x1.aa9529a9946b9p+5,   -0x1.823b1cd174a5dp+5, -0x1.9b429704b8e5ep+5, -0x1.6b6942047332cp+5,
      -0x1.5bf8ca28aea3bp-10, -0x1.823b1cd174a5dp+5, 0x1.5f59a09be9f4bp+5,  0x1.769ef2217e80cp+5,
      0x1.4aea533916ec4p+5,   0x1.3ccc5d08f784ep-10, -0x1.9b429704b8e5ep+5, 0x1.769ef2217e80dp+5,
      0x1.983011e0288b3p+5,   0x1.66920d8005633p+5,  0x1.563e33ea5d986p-10, -0x1.6b6942047332cp+5,
      0x1.4aea533916ec3p+5,   0x1.66920d8005632p+5,  0x1.3d3c05c3ee1c8p+5,  0x1.2eb389da8d207p-10,
      -0x1.5225f86ffa1dcp-10, 0x1.33d6bed8c48dfp-10, 0x1.4c47f963433cap-10, 0x1.25ddc458d9acdp-10,
      0x1.1ee640d6ac028p-25}},
    {"SeventeenDigitFitNegativeField",
     {1, -1, 47.123456789, 0.3125, -31.4159, ThreeVector(-12.5, 40.25, 1100.0), ThreeVector(18.5, -7.75, 150.0),
      kSeventeenDigitFit},
     {0x1.2d6dc2f82e928p+5, -0x1.e1ea2b6ddc6d6p+5, -0x1.8bfa494e4d9a8p+6, -0x1.47ea1ccb84e79p+4,
      0x1.d4b520e81d095p-9, -0x1.e1ea2b6ddc6d6p+5, 0x1.87008bd6e34eep+6,  0x1.425c8377eda56p+7,
      0x1.0d43c8b26d655p+5, -0x1.7c4186f71f5fcp-8, -0x1.8bfa494e4d9a8p+6, 0x1.425c8377eda56p+7,
      0x1.0a6b931ce417dp+8, 0x1.be29665b436ffp+5,  -0x1.397dcc6246f72p-7, -0x1.47ea1ccb84e79p+4,
      0x1.0d43c8b26d656p+5, 0x1.be29665b437p+5,    0x1.79ab2f21efa0cp+3,  -0x1.05d5025f5ce9ap-9,
      0x1.d16aa1f37402ep-9, -0x1.79824a60ca924p-8, -0x1.37335cb3add42p-7, -0x1.03dbdc8623129p-9,
      0x1.7264b6370cba8p-22}},
    {"WideRangeNegativeSeedDistance",
     {2, 1, 1.5e3, -0.125, 1.0e3, ThreeVector(700.0, -650.0, -650.5), ThreeVector(1e3, -2e3, 400.0), kWideRangeFit},
     {0x1.eb608a9275fb6p+19,  -0x1.0e6c190fe6fdp+13, -0x1.2001f77fa4f87p+13, -0x1.db31dd62b3d3ap+12,
      -0x1.50ac5b45e46dap-10, -0x1.0e6c190fe6fdp+13, 0x1.7115099ff8f05p+13,  0x1.33c80a49df4d5p+13,
      0x1.44482d6ad88b7p+13,  0x1.cb811853cdf32p-10, -0x1.2001f77fa4f86p+13, 0x1.33c80a49df4d4p+13,
      0x1.e948a97d2e3c4p+21,  0x1.0e6c0a4ea924ap+13, 0x1.7f2f7138b57a9p-10,  -0x1.db31dd62b3d39p+12,
      0x1.44482d6ad88b6p+13,  0x1.0e6c0a4ea924ap+13, 0x1.1ceb7096e08bap+13,  0x1.93ba7558bdfa1p-10,
      -0x1.50ac5b45e46dap-10, 0x1.cb811853cdf33p-10, 0x1.7f2f7138b57a9p-10,  0x1.93ba7558bdfa2p-10,
      0x1.bd6a812d5513p-49}},
    {"ZeroCharge",
     {0, 0, 62.5, 0.21, 14.0, ThreeVector(35.0, -18.0, 1100.0), ThreeVector(-24.0, 31.0, 190.0),
      testing::TypicalHelicalFitCovariance()},
     {0x1.aa9529a9946b9p+5,
      0x0p+0,
      -0x1.9b429704b8e5ep+5,
      0x0p+0,
      kNaN,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      kNaN,
      -0x1.9b429704b8e5ep+5,
      0x0p+0,
      0x1.983011e0288b3p+5,
      0x0p+0,
      kNaN,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      kNaN,
      kNaN,
      kNaN,
      kNaN,
      kNaN,
      kNaN}},
    {"ZeroField",
     {3, -1, 47.123456789, 0.3125, -31.4159, ThreeVector(-12.5, 40.25, 1100.0), ThreeVector(18.5, -7.75, 150.0),
      kSeventeenDigitFit},
     {0x1.2d6dc2f82e928p+5,
      0x0p+0,
      -0x1.8bfa494e4d9a8p+6,
      0x0p+0,
      kNaN,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      kNaN,
      -0x1.8bfa494e4d9a8p+6,
      0x0p+0,
      0x1.0a6b931ce417dp+8,
      0x0p+0,
      kNaN,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      0x0p+0,
      kNaN,
      kNaN,
      kNaN,
      kNaN,
      kNaN,
      kNaN}},
    {"ZeroRadius",
     {0, 1, 0.0, 0.21, 14.0, ThreeVector(35.0, -18.0, 1100.0), ThreeVector(-24.0, 31.0, 190.0),
      testing::TypicalHelicalFitCovariance()},
     {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN,
      kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
    {"ZeroArc",
     {0, -1, 60.0, 0.25, -275.0, ThreeVector(35.0, -18.0, 1100.0), ThreeVector(-24.0, 31.0, 190.0), kSeventeenDigitFit},
     {0x1.83ef6ce23636p-1,
      0x0p+0,
      0x1.75bf52d35f91ep-4,
      -0x1.e9867ff5d8dfap-2,
      -0x1.584917e231d8dp-15,
      0x0p+0,
      0x1.c30802aeff95bp+7,
      -0x1.f57e291e17faep+7,
      0x0p+0,
      -0x1.201d4c79ee105p-8,
      0x1.75bf52d35f91ep-4,
      -0x1.f57e291e17fbp+7,
      0x1.171d39383795fp+8,
      -0x1.22a908d7b9f41p-4,
      0x1.3ff313ccdfe67p-8,
      -0x1.e9867ff5d8df9p-2,
      0x0p+0,
      -0x1.22a908d7b9f41p-4,
      0x1.de1a8323e55c7p-2,
      0x1.5040a3962a881p-15,
      -0x1.584917e231d8cp-15,
      -0x1.1dd270accc13bp-8,
      0x1.3d668f91e2e3p-8,
      0x1.5040a3962a881p-15,
      0x1.7f83c52159d44p-24}},
};

// Comparing these integers is stricter than comparing doubles: +0 and -0 are equal as doubles but
// differ here in the sign bit. memcpy is used because reading a double through an integer pointer
// would break the aliasing rules.
std::uint64_t bits(double value) {
  std::uint64_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

class HelicalSeedGolden : public ::testing::TestWithParam<GoldenCase> {};

// The seed the map's builder makes when the globals hold kGoldenGeometry.
TEST_P(HelicalSeedGolden, CovarianceIsTheGoldenOneBitForBit) {
  // Declared before the seed, which refers to it, so that it is destroyed after the seed.
  const auto track = testing::NewHelicalTrack(GetParam().track);
  const std::unique_ptr<SciFiSeed> seed(MakeHelicalSeed(track.get(), &kGoldenGeometry));
  const TMatrixT<double>& covariance = seed->getCovariance();
  // Fatal, because the loop reads 25 elements through a bare pointer. It fixes the number of
  // elements, not the 5 by 5 shape.
  ASSERT_EQ(covariance.GetNoElements(), 25);
  for (int i = 0; i < 25; ++i) {
    // ROOT stores a matrix row by row, as the golden array does, so one index serves both: i = 7
    // is row 7 / 5 = 1, column 7 % 5 = 2.
    const double expected = GetParam().covariance[i];
    const double actual = covariance.GetMatrixArray()[i];
    // The golden value chooses the branch, not the computed one, so a NaN that turns up where a
    // number is expected goes to the bit comparison and fails there.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(actual)) << "entry (" << i / 5 << ", " << i % 5 << "): " << actual;
    } else {
      // There is no tolerance and no symmetry taken for granted: in TypicalPositiveField (1, 2)
      // ends in 80c and (2, 1) in 80d. The golden zeros are +0, which a sum started from +0 keeps
      // even when its terms are -0; a sum started from its first product could give -0 and fail.
      EXPECT_EQ(bits(actual), bits(expected))
          << "entry (" << i / 5 << ", " << i % 5 << "): " << std::hexfloat << actual << ", not " << expected;
    }
  }
}

// GoogleTest requires the generated names to be unique within the suite and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tracks, HelicalSeedGolden, ::testing::ValuesIn(kGoldenCases), testing::CaseName<GoldenCase>);

}  // namespace
}  // namespace KELM
