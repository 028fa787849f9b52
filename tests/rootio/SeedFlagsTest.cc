// The flags of degenerate seeds: each bit of a track and of a covariance on
// its own, and the tracker fields the seed table reads the zero-field bit
// from (the geometry it is given, or the framework globals').
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rootio/SeedFlags.hh"
#include "rootio/SeedTable.hh"
#include "services/Globals.hh"
#include "tests/support/CaseName.hh"

namespace KELM {
namespace {

using namespace SeedFlag;
using ::testing::ElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Trackers 0 (3 T) and 3 (no field).
const char kConfig[] = R"({"trackers": [
  {"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 3.0},
  {"tracker_number": 3, "seed_distance": 1100.0, "axial_field": 0.0}]})";

// TMatrixT's constructor zero-fills the elements, so only the diagonal is set here. The result is
// finite and positive definite, so as a covariance of the matching size it adds no flag of its
// own.
TMatrixT<double> identity(int n) {
  TMatrixT<double> m(n, n);
  for (int i = 0; i < n; ++i) m(i, i) = 1.;
  return m;
}

// The state size is separate from the covariance so that a test can make the two disagree. The
// state vector is left at zeros. `track` may be null for a seed without a track; otherwise the
// caller keeps hold of it.
std::unique_ptr<SciFiSeed> seed_with(const TMatrixT<double>& covariance, int state_size, TObject* track) {
  auto seed = std::make_unique<SciFiSeed>();
  seed->setStateVector(TMatrixT<double>(state_size, 1));
  seed->setCovariance(covariance);
  seed->setPRTrackRef(track);
  return seed;
}

// ---- the bits of a track ---------------------------------------------------

struct TrackCase {
  const char* name;
  bool helical;
  int tracker;
  // Read for helical cases only, like the radius; straight cases leave both at 0 and expect no
  // flag for it.
  int charge;
  double radius;
  double pz;
  // The flags expected when both the track and the tracker fields are given.
  int flags;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the raw bytes of the case.
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

// Most cases change one value of the regular track. A charge of 0 sets two bits, being zero and
// also not ±1, while -2 sets only the second. Tracker 7 is absent from kConfig, and a missing
// record does not count as zero field. StraightRegular is in field-free tracker 3 with no charge
// or radius and still expects 0. EverythingAtOnce uses -0. to check that negative zero counts as
// zero pz.
const TrackCase kTrackCases[] = {
    {"RegularPositive", true, 0, 1, 60., 180., 0},
    {"RegularNegative", true, 0, -1, 60., 180., 0},
    {"ZeroCharge", true, 0, 0, 60., 180., kZeroCharge | kChargeNotUnit},
    {"DoubleCharge", true, 0, -2, 60., 180., kChargeNotUnit},
    {"ZeroRadius", true, 0, 1, 0., 180., kBadRadius},
    {"NegativeRadius", true, 0, 1, -5., 180., kBadRadius},
    {"NaNRadius", true, 0, 1, kNaN, 180., kBadRadius},
    {"InfiniteRadius", true, 0, 1, kInf, 180., kBadRadius},
    {"ZeroField", true, 3, 1, 60., 180., kZeroField},
    {"TrackerWithoutRecord", true, 7, 1, 60., 180., 0},
    {"HelicalZeroPz", true, 0, 1, 60., 0., kZeroPz},
    {"EverythingAtOnce", true, 3, 0, 0., -0., kZeroCharge | kChargeNotUnit | kBadRadius | kZeroField | kZeroPz},
    {"StraightRegular", false, 3, 0, 0., 180., 0},
    {"StraightZeroPz", false, 0, 0, 0., 0., kZeroPz},
};

class SeedTrackFlagsTest : public ::testing::TestWithParam<TrackCase> {};

TEST_P(SeedTrackFlagsTest, AreTheBitsOfWhatTheTrackHolds) {
  const TrackCase& c = GetParam();
  const SciFiGeometryHelper geometry = GlobalsManager::GeometryOf(kConfig);
  std::unique_ptr<TObject> track;
  if (c.helical) {
    auto helical = std::make_unique<SciFiHelicalPRTrack>();
    helical->set_tracker_number(c.tracker);
    helical->set_charge(c.charge);
    helical->set_radius(c.radius);
    helical->set_momentum(ThreeVector(10., -20., c.pz));
    track = std::move(helical);
  } else {
    auto straight = std::make_unique<SciFiStraightPRTrack>();
    straight->set_tracker_number(c.tracker);
    straight->set_momentum(ThreeVector(10., -20., c.pz));
    track = std::move(straight);
  }
  // Five state parameters for a helix, four for a straight line. The covariance gets the same
  // size, as a mismatch would set covariance bits and hide what the track contributes.
  const int size = c.helical ? 5 : 4;
  const auto seed = seed_with(identity(size), size, track.get());
  EXPECT_EQ(SeedFlagsOf(*seed, track.get(), &geometry.GetTrackerRecords()), c.flags);
  // Without its track or the fields, only the covariance speaks.
  EXPECT_EQ(SeedFlagsOf(*seed, nullptr, &geometry.GetTrackerRecords()), 0);
  // Only the field bit depends on the records: ZeroField drops to 0 here, while EverythingAtOnce
  // keeps its other four bits.
  EXPECT_EQ(SeedFlagsOf(*seed, track.get(), nullptr), c.flags & ~kZeroField);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeedTrackFlagsTest, ::testing::ValuesIn(kTrackCases), testing::CaseName<TrackCase>);

// ---- the bits of a covariance ----------------------------------------------

struct CovarianceCase {
  const char* name;
  std::vector<double> entries;  // n×n, row after row
  int flags;
};

void PrintTo(const CovarianceCase& c, std::ostream* os) { *os << c.name; }

// The n×n diagonal matrix of ones but for its last variance, `last`: larger
// than any seed's, whose factor does not fit where a seed's is made.
std::vector<double> unit_diagonal_but_last(std::size_t n, double last) {
  // The odd variance comes last, so a factorization going row by row meets it only at the end.
  // With n = 9 and last = -1, entry 8 * 9 + 8 = 80 is -1.
  std::vector<double> entries(n * n, 0.);
  for (std::size_t i = 0; i < n; ++i) entries[i * n + i] = i + 1 == n ? last : 1.;
  return entries;
}

// The 2×2 cases can be checked by determinant: Correlated has 4 - 1.9 * 1.9 = 0.39 and passes,
// FullyCorrelated has 4 - 4 = 0 and fails, NegativeEigenvalue has 1 - 4 = -3. The two bits are
// separate: an infinite variance is not finite but still expects no kNotPositiveDefinite, whereas
// a NaN sets both.
const CovarianceCase kCovarianceCases[] = {
    {"Identity", {1, 0, 0, 1}, 0},
    {"Correlated", {4, 1.9, 1.9, 1}, 0},
    {"OneByOne", {2.5}, 0},
    {"FullyCorrelated", {4, 2, 2, 1}, kNotPositiveDefinite},
    {"ZeroVariance", {1, 0, 0, 0}, kNotPositiveDefinite},
    {"NegativeVariance", {1, 0, 0, -1}, kNotPositiveDefinite},
    {"NegativeEigenvalue", {1, 2, 2, 1}, kNotPositiveDefinite},
    // Only the symmetric part makes a quadratic form: (1, 0; 0, 1) here,
    // although the lower triangle alone, (1, 1.5; 1.5, 1), has no factor.
    {"AntisymmetricPartIgnored", {1, -1.5, 1.5, 1}, 0},
    {"NaNOffDiagonal", {1, kNaN, 0, 1}, kNonFiniteCovariance | kNotPositiveDefinite},
    {"NaNVariance", {1, 0, 0, kNaN}, kNonFiniteCovariance | kNotPositiveDefinite},
    {"InfiniteVariance", {kInf, 0, 0, 1}, kNonFiniteCovariance},
    {"InfiniteCorrelation", {1, -kInf, -kInf, 1}, kNonFiniteCovariance | kNotPositiveDefinite},
    {"LargeIdentity", unit_diagonal_but_last(9, 1), 0},
    {"LargeWithNegativeLastVariance", unit_diagonal_but_last(9, -1), kNotPositiveDefinite},
    {"LargestOnTheStackWithZeroLastVariance", unit_diagonal_but_last(8, 0), kNotPositiveDefinite},
};

class CovarianceFlagsTest : public ::testing::TestWithParam<CovarianceCase> {};

TEST_P(CovarianceFlagsTest, AreTheBitsOfTheMatrix) {
  const CovarianceCase& c = GetParam();
  // The dimension comes from the entry count, 81 entries giving 9. A table row that is not square
  // stops at the assertion below: 3 entries round to n = 2, and 4 is not 3.
  const auto n = static_cast<std::size_t>(std::lround(std::sqrt(c.entries.size())));
  ASSERT_EQ(n * n, c.entries.size());
  EXPECT_EQ(CovarianceFlags(c.entries.data(), n), c.flags);
  // The same matrix again, now through a seed. The state has size n, and track and fields are
  // null, so the result must equal that of the raw array.
  TMatrixT<double> covariance(static_cast<int>(n), static_cast<int>(n), c.entries.data());
  EXPECT_EQ(SeedFlagsOf(*seed_with(covariance, static_cast<int>(n), nullptr), nullptr, nullptr), c.flags);
}

INSTANTIATE_TEST_SUITE_P(Cases, CovarianceFlagsTest, ::testing::ValuesIn(kCovarianceCases),
                         testing::CaseName<CovarianceCase>);

// The 4×4 identity has no flag by itself; the five-parameter state alone makes both bits expected.
TEST(SeedFlagsTest, ACovarianceNotOfTheStateSizeIsNeitherFiniteNorPositiveDefinite) {
  const auto seed = seed_with(identity(4), 5, nullptr);
  EXPECT_EQ(SeedFlagsOf(*seed, nullptr, nullptr), kNonFiniteCovariance | kNotPositiveDefinite);
}

// ---- where the seed table takes the fields from ----------------------------

// A spill of one tracker event: a helical seed of tracker 3 (no field in
// kConfig) and a regular one of tracker 0.
std::unique_ptr<Data> spill_with_fieldless_seed() {
  auto* scifi = new SciFiEvent();
  for (const int tracker : {3, 0}) {
    auto* track = new SciFiHelicalPRTrack();
    track->set_tracker_number(tracker);
    // Charge, radius and momentum are regular for both tracks, so the field bit is the only one
    // that can differ between their seeds.
    track->set_charge(1);
    track->set_radius(60.);
    track->set_momentum(ThreeVector(10., -20., 180.));
    scifi->add_helical_track(track);
  }
  std::vector<SciFiSeed*> seeds;
  // Seeds follow the order of the tracks, tracker 3 first. The expected flag lists below rely on
  // this order.
  for (SciFiHelicalPRTrack* track : scifi->helical_tracks())
    seeds.push_back(seed_with(identity(5), 5, track).release());
  scifi->assign_seeds(seeds);
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  auto data = std::make_unique<Data>();
  data->SetSpill(new Spill());
  data->GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{event});
  return data;
}

class SeedTableFieldsTest : public ::testing::Test {
 protected:
  // The globals are shared by the whole process: a geometry left by another test would change what
  // a default table reads.
  void SetUp() override { GlobalsManager::DeleteGlobals(); }
  void TearDown() override { GlobalsManager::DeleteGlobals(); }
};

TEST_F(SeedTableFieldsTest, AGivenGeometryIsKeptThroughClearAndWithoutGlobals) {
  const std::unique_ptr<Data> data = spill_with_fieldless_seed();
  SeedTable table;
  {
    const SciFiGeometryHelper geometry = GlobalsManager::GeometryOf(kConfig);
    table = SeedTable(&geometry);
  }  // a copy is kept
  table.Append(*data);
  EXPECT_THAT(table.SeedFlags(), ElementsAre(kZeroField, 0));
  // Clear drops the rows but not the geometry: the next append gives two flags again, not four,
  // with the field bit still set.
  table.Clear();
  table.Append(*data);
  EXPECT_THAT(table.SeedFlags(), ElementsAre(kZeroField, 0));
  // An explicit null is not the same as no argument: this table ignores the globals even though
  // they are initialised before it appends.
  SeedTable without(nullptr);
  GlobalsManager::InitialiseGlobals(kConfig);
  without.Append(*data);
  EXPECT_THAT(without.SeedFlags(), ElementsAre(0, 0));
}

TEST_F(SeedTableFieldsTest, ADefaultTableReadsTheGlobalsAsEachSpillIsAppended) {
  const std::unique_ptr<Data> data = spill_with_fieldless_seed();
  SeedTable table;
  table.Append(*data);
  GlobalsManager::InitialiseGlobals(kConfig);
  // The same spill now gets the field bit, while the two rows appended before the globals existed
  // keep their 0.
  table.Append(*data);
  EXPECT_THAT(table.SeedFlags(), ElementsAre(0, 0, kZeroField, 0));
}

}  // namespace
}  // namespace KELM
