// The seed table: its rows against a walk over the data model, padding of
// straight seeds, the track places, and several spills in one table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rootio/SeedTable.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

using ::testing::ElementsAre;

// Row `row` of a column with `width` values per row.
std::vector<double> row_of(const std::vector<double>& column, std::size_t row, std::size_t width) {
  // The offsets are signed because iterator arithmetic is. With a width of 5, row 2 is the
  // elements 10 to 14. The range is taken as it stands, so the column must hold at least (row + 1)
  // * width values.
  return std::vector<double>(column.begin() + static_cast<long>(row * width),
                             column.begin() + static_cast<long>((row + 1) * width));
}

// What the table should hold for `seed`: state, covariance and sigmas, each
// padded with NaN to the table's size.
struct PaddedSeed {
  std::vector<double> state, covariance, sigma;
};

// Works from the seed's own getters, so the expectation does not depend on the table. The state
// may have at most kStateSize rows, and the covariance must be at least as large as the state. A
// straight seed has 4 rows of the 5, so state[4] and the last row and column of its covariance
// stay NaN.
PaddedSeed padded(const SciFiSeed& seed) {
  constexpr std::size_t n = SeedTable::kStateSize;
  const double nan = std::nan("");
  PaddedSeed p{std::vector<double>(n, nan), std::vector<double>(n * n, nan), std::vector<double>(n, nan)};
  const TMatrixT<double>& state = seed.getStateVector();
  const TMatrixT<double>& covariance = seed.getCovariance();
  for (int i = 0; i < state.GetNrows(); ++i) {
    p.state[i] = state(i, 0);
    // The stride is the table's n, not the seed's own size: entry (1, 0) of a 4-row seed goes to
    // index 5, not 4.
    for (int j = 0; j < state.GetNrows(); ++j) p.covariance[i * n + j] = covariance(i, j);
    // A NaN variance fails the comparison too, so it gives NaN just as a negative one does.
    p.sigma[i] = covariance(i, i) >= 0 ? std::sqrt(covariance(i, i)) : nan;
  }
  return p;
}

// Compares by SameBits because NaN never equals NaN, so EXPECT_EQ would fail on each padded entry.
// The ASSERT on the sizes keeps the loop within both vectors, but it returns from this helper only
// and the calling test goes on.
void expect_same_bits(const std::vector<double>& expected, const std::vector<double>& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(testing::SameBits(expected[i], actual[i]))
        << what << "[" << i << "]: " << expected[i] << " vs " << actual[i];
  }
}

// Walks events and seeds in the order the table is expected to use, with one row counter running
// through all events.
TEST(SeedTableTest, SeedRowsHoldEverySeedOfTheSpillInOrder) {
  const std::unique_ptr<Data> data = testing::MakeRichData();
  SeedTable table;
  table.Append(*data);
  const Spill& spill = *data->GetSpill();

  std::size_t row = 0;
  const std::vector<ReconEvent*>& events = *spill.GetReconEvents();
  for (std::size_t e = 0; e < events.size(); ++e) {
    const SciFiEvent* scifi = events[e]->GetSciFiEvent();
    // An event without a tracker event adds no seed row, yet e still advances, so SeedEvent is the
    // position in the spill's whole event list.
    if (!scifi) continue;
    for (const SciFiSeed* seed : scifi->seeds()) {
      const std::string what = "seed row " + std::to_string(row);
      // Ends the test when the table has too few rows, before the columns are indexed past their
      // end. The count check after the loops catches too many.
      ASSERT_LT(row, table.GetSeedCount()) << what;
      EXPECT_EQ(table.SeedEvent()[row], static_cast<int>(e)) << what;
      EXPECT_EQ(table.SeedRunNumber()[row], 7) << what;
      EXPECT_EQ(table.SeedSpillNumber()[row], 3) << what;
      EXPECT_EQ(table.SeedTracker()[row], seed->getTrackerNumber()) << what;
      EXPECT_EQ(table.SeedTrackModel()[row], seed->getTrackModel()) << what;
      EXPECT_EQ(table.SeedStateSize()[row], seed->getStateVector().GetNrows()) << what;
      const PaddedSeed expected = padded(*seed);
      expect_same_bits(expected.state, row_of(table.SeedState(), row, SeedTable::kStateSize), what + " state");
      expect_same_bits(expected.covariance, row_of(table.SeedCovariance(), row, SeedTable::kCovarianceSize),
                       what + " covariance");
      expect_same_bits(expected.sigma, row_of(table.SeedSigma(), row, SeedTable::kStateSize), what + " sigma");
      // Empty for a seed without a track. The three track columns must then hold kNoTrack, -1 and
      // -1.
      const auto place = seed->getPRTrack() ? testing::PlaceOf(spill, seed->getPRTrack()) : std::nullopt;
      EXPECT_EQ(table.SeedTrackList()[row], place ? static_cast<int>(place->list) : SeedTable::kNoTrack) << what;
      // The event that holds the track, which need not be the seed's own: row 5 is a seed of event
      // 1 whose track is in event 0.
      EXPECT_EQ(table.SeedTrackEvent()[row], place ? static_cast<int>(place->event) : -1) << what;
      EXPECT_EQ(table.SeedTrackIndex()[row], place ? static_cast<int>(place->index) : -1) << what;
      ++row;
    }
  }
  EXPECT_EQ(table.GetSeedCount(), row);
  // The rich spill refers across events and has a seed without a track.
  EXPECT_THAT(table.SeedTrackEvent(), ElementsAre(0, 0, 0, -1, 1, 0));
  // Lists are numbered as track models, 1 helical and 0 straight, so that a
  // seed of a track gives the same number twice.
  EXPECT_THAT(table.SeedTrackList(), ElementsAre(1, 1, 0, SeedTable::kNoTrack, 0, 1));
  // The fourth seed has model 0 although it has no track, so the model must come from the seed and
  // not from its track.
  EXPECT_THAT(table.SeedTrackModel(), ElementsAre(1, 1, 0, 0, 0, 1));
}

// What the table should hold of the fit of the track at `place`: its fit
// parameters and its fit covariance, NaN-padded.
std::pair<std::vector<double>, std::vector<double>> track_fit(const Spill& spill, const testing::TrackPlace& place) {
  const double nan = std::nan("");
  std::vector<double> fit(SeedTable::kStateSize, nan);
  std::vector<double> covariance(SeedTable::kTrackFitCovarianceSize, nan);
  // Follows the place's event, not the seed's. The place must come from this same spill, since
  // neither the event nor its tracker event is tested for null.
  const SciFiEvent& scifi = *(*spill.GetReconEvents())[place.event]->GetSciFiEvent();
  const std::vector<double>* given = nullptr;
  if (place.list == TrackList::helical) {
    const SciFiHelicalPRTrack& track = *scifi.helical_tracks()[place.index];
    // The order is that of the helix fit: position x and y, radius, then intercept and slope in
    // s-z.
    fit = {track.position().x(), track.position().y(), track.radius(), track.sz_intercept(), track.sz_slope()};
    given = &track.fit_covariance();
  } else {
    const SciFiStraightPRTrack& track = *scifi.straight_tracks()[place.index];
    const ThreeVector& p = track.momentum();
    // A straight track has four parameters, x, dx/dz, y and dy/dz, with the gradients taken from
    // the momentum ratios. The fifth place stays NaN.
    fit = {track.position().x(), p.x() / p.z(), track.position().y(), p.y() / p.z(), nan};
    given = &track.fit_covariance();
  }
  // Copies all the track's values, so there may be no more than kTrackFitCovarianceSize of them. A
  // shorter list leaves NaN at the end.
  std::copy(given->begin(), given->end(), covariance.begin());
  return {fit, covariance};
}

TEST(SeedTableTest, TrackFitColumnsHoldWhatEachSeedsTrackFound) {
  const std::unique_ptr<Data> data = testing::MakeRichData();
  SeedTable table;
  table.Append(*data);
  const Spill& spill = *data->GetSpill();
  const double nan = std::nan("");
  std::size_t row = 0;
  for (const ReconEvent* event : *spill.GetReconEvents()) {
    const SciFiEvent* scifi = event->GetSciFiEvent();
    if (!scifi) continue;
    for (const SciFiSeed* seed : scifi->seeds()) {
      const std::string what = "seed row " + std::to_string(row);
      const auto place = seed->getPRTrack() ? testing::PlaceOf(spill, seed->getPRTrack()) : std::nullopt;
      // A seed without a track is expected to have a full row of NaN rather than no row, which
      // keeps the row number valid in these columns too.
      const auto [fit, covariance] = place ? track_fit(spill, *place)
                                           : std::pair{std::vector<double>(SeedTable::kStateSize, nan),
                                                       std::vector<double>(SeedTable::kTrackFitCovarianceSize, nan)};
      expect_same_bits(fit, row_of(table.SeedTrackFit(), row, SeedTable::kStateSize), what + " fit");
      expect_same_bits(covariance, row_of(table.SeedTrackFitCovariance(), row, SeedTable::kTrackFitCovarianceSize),
                       what + " fit covariance");
      ++row;
    }
  }
  ASSERT_EQ(row, table.GetSeedCount());
  EXPECT_EQ(table.SeedTrackFit().size(), row * SeedTable::kStateSize);
}

// (values a helical track's fit covariance holds, how many of them the
// table takes)
using FitCovarianceLength = std::pair<std::size_t, std::size_t>;

class SeedTableFitCovarianceLength : public ::testing::TestWithParam<FitCovarianceLength> {};

// The two blocks as the track gives them, the block between them only when
// the track carries all of it (as the seeding reads it), nothing past it.
TEST_P(SeedTableFitCovarianceLength, TakesTheBlocksAndOnlyAWholeBlockBetweenThem) {
  const auto [length, taken] = GetParam();
  const std::unique_ptr<Data> data = testing::MakeRichData();
  const SciFiSeed& seed = *(*data->GetSpill()->GetReconEvents())[0]->GetSciFiEvent()->seeds()[0];
  // The cast below is unchecked, so the seed has to be helical for it to be valid.
  ASSERT_EQ(seed.getTrackModel(), SciFiSeed::kHelical);
  auto* track = static_cast<SciFiHelicalPRTrack*>(seed.getPRTrack());
  std::vector<double> values;
  // The values all differ, 1.5, 1.642..., 1.785... and so on, so a shifted or swapped entry shows
  // up in the comparison.
  for (std::size_t i = 0; i < length; ++i) values.push_back(1.5 + static_cast<double>(i) / 7.0);
  // Has to come before Append, which is when the table is given the data.
  track->set_fit_covariance(values);
  SeedTable table;
  table.Append(*data);
  std::vector<double> expected(SeedTable::kTrackFitCovarianceSize, std::nan(""));
  // For 16 values of which 13 are taken, indices 0 to 12 are copied and the rest of the row stays
  // NaN, including where values 13 to 15 would have gone.
  std::copy_n(values.begin(), taken, expected.begin());
  expect_same_bits(expected, row_of(table.SeedTrackFitCovariance(), 0, SeedTable::kTrackFitCovarianceSize),
                   std::to_string(length) + " values");
}

// The two blocks are 13 values and the block between them 6 more. So 12 falls short of the blocks,
// 16 and 18 cut the block between, 19 is whole and 22 has three values too many.
INSTANTIATE_TEST_SUITE_P(Lengths, SeedTableFitCovarianceLength,
                         ::testing::Values(FitCovarianceLength{12, 12}, FitCovarianceLength{13, 13},
                                           FitCovarianceLength{16, 13}, FitCovarianceLength{18, 13},
                                           FitCovarianceLength{19, 19}, FitCovarianceLength{22, 19}),
                         [](const ::testing::TestParamInfo<FitCovarianceLength>& length) {
                           // Test names must be unique and made of letters, digits or underscores;
                           // {16, 13} gives Holds16Takes13.
                           return "Holds" + std::to_string(length.param.first) + "Takes" +
                                  std::to_string(length.param.second);
                         });

TEST(SeedTableTest, SpillAndEventRowsCountWhatTheListingNeeds) {
  const std::unique_ptr<Data> data = testing::MakeRichData();
  SeedTable table;
  table.Append(*data);
  ASSERT_EQ(table.GetSpillCount(), 1u);
  EXPECT_EQ(table.SpillDaqEventType()[0], data->GetSpill()->GetDaqEventType());
  EXPECT_EQ(table.SpillHasEventList()[0], 1);
  std::vector<std::string> errors;
  for (const auto& [module, messages] : data->GetSpill()->GetErrors()) {
    // One entry for each message, so a module with two messages gives two. The order follows the
    // error map and matters, as whole vectors are compared.
    for (const std::string& message : messages) errors.push_back(module + ": " + message);
  }
  EXPECT_EQ(table.SpillErrors()[0], errors);
  // The third event has no tracker data but keeps its row, with zero counts in the columns below,
  // so event rows stay aligned with the spill's list.
  EXPECT_THAT(table.EventHasTracker(), ElementsAre(1, 1, 0));
  EXPECT_THAT(table.EventHelicalTracks(), ElementsAre(2, 0, 0));
  EXPECT_THAT(table.EventStraightTracks(), ElementsAre(1, 1, 0));
  EXPECT_THAT(table.EventSeeds(), ElementsAre(4, 2, 0));
}

TEST(SeedTableTest, SeveralSpillsKeepTheirRowsApart) {
  const std::unique_ptr<Data> rich = testing::MakeRichData();
  Data no_events;
  no_events.SetSpill(new Spill());
  no_events.GetSpill()->SetSpillNumber(9);
  // Without a spill, Append is expected to add no row at all, so four calls give three spill rows.
  const Data no_spill;

  SeedTable table;
  table.Append(*rich);
  table.Append(no_spill);
  table.Append(no_events);
  table.Append(*rich);
  EXPECT_THAT(table.SpillNumber(), ElementsAre(3, 9, 3));
  EXPECT_THAT(table.SpillHasEventList(), ElementsAre(1, 0, 1));
  // Each entry is the number of event rows before that spill. The rich spill has 3 events and the
  // one numbered 9 has none, so the second and third spills both start at 3. The seed offsets
  // below go the same way with 6.
  EXPECT_THAT(table.SpillFirstEvent(), ElementsAre(0u, 3u, 3u));
  EXPECT_THAT(table.SpillFirstSeed(), ElementsAre(0u, 6u, 6u));
  EXPECT_EQ(table.GetSeedCount(), 12u);
  // Row 6 is the first seed of the second rich spill. The column holds the spill's row, 2, and not
  // its number, which is 3 for both rich spills.
  EXPECT_EQ(table.SeedSpill()[6], 2u);
  table.Clear();
  EXPECT_EQ(table.GetSpillCount() + table.GetEventCount() + table.GetSeedCount(), 0u);
}

// Seeds that no map makes: a covariance of the wrong shape gives NaN, a
// negative variance a NaN sigma, a null seed no row.
TEST(SeedTableTest, OddSeedsGivePaddedRowsAndNullSeedsNone) {
  auto* scifi = new SciFiEvent();
  auto* odd = new SciFiSeed();
  odd->setStateVector(TMatrixT<double>(2, 1));
  odd->setCovariance(TMatrixT<double>(3, 3));
  auto* negative = new SciFiSeed();
  negative->setStateVector(TMatrixT<double>(1, 1));
  TMatrixT<double> variance(1, 1);
  variance(0, 0) = -4.0;
  negative->setCovariance(variance);
  // The null stands between two real seeds, so the test also shows that the later one moves up to
  // row 1.
  scifi->assign_seeds({odd, nullptr, negative});
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  Data data;
  data.SetSpill(new Spill());
  // The null event still gets a row of its own, with no tracker and no seeds.
  data.GetSpill()->SetReconEvents(new std::vector<ReconEvent*>{event, nullptr});

  SeedTable table;
  table.Append(data);
  ASSERT_EQ(table.GetSeedCount(), 2u);
  EXPECT_THAT(table.SeedStateSize(), ElementsAre(2, 1));
  // The matrix given was all zeros, so NaN here means that the mismatched covariance was not
  // copied, even in part.
  EXPECT_TRUE(std::isnan(table.SeedCovariance()[0]));
  EXPECT_TRUE(std::isnan(table.SeedSigma()[SeedTable::kStateSize]));
  // Index kStateSize is the first entry of row 1. Its state is kept although its variance is
  // negative.
  EXPECT_EQ(table.SeedState()[SeedTable::kStateSize], 0.0);
  EXPECT_THAT(table.EventHasTracker(), ElementsAre(1, 0));
  EXPECT_THAT(table.EventSeeds(), ElementsAre(2, 0));
}

}  // namespace
}  // namespace KELM
