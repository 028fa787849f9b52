/*
 * Flattens each spill into parallel columns in one pass. Append writes the spill row first, then
 * one row per event, and hands each non-null seed to append_seed, which finishes its row through
 * append_track_fit. Row numbers are read back from column lengths, so the columns of one kind must
 * grow together and in this order. Seeds are tied to their tracks through an index of track places
 * built per spill, and whatever has no value is filled with NaN or -1 to keep the strides fixed.
 */
#include "rootio/SeedTable.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "TMatrixT.h"

#include "event/TrackPlaces.hh"
#include "rootio/SeedFlags.hh"
#include "services/Globals.hh"

namespace KELM {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The square root of a variance; NaN for a negative or NaN one.
double sigma_of(double variance) { return variance >= 0. ? std::sqrt(variance) : kNaN; }

// How many of a track's fit covariance `values` the track fit columns take:
// all the columns when it holds that many (a helical track with the block
// between its circle and s-z fits), else no more than the 13 of the two
// blocks, as the seeding reads them.
std::size_t track_fit_covariance_values(const std::vector<double>& values) {
  // With 19 values or more, 19 are taken; 15 values give 13, since a partial cross block is
  // dropped; a straight track's 8 stay 8.
  if (values.size() >= SeedTable::kTrackFitCovarianceSize) return SeedTable::kTrackFitCovarianceSize;
  return std::min(values.size(), SciFiHelicalPRTrack::kFitCovarianceSize);
}

}  // namespace

// The flag is cleared even for a null geometry, so such a table has no tracker records instead of
// falling back to the globals.
SeedTable::SeedTable(const SciFiGeometryHelper* geometry) : _records_of_globals(false) {
  if (geometry) _records = geometry->GetTrackerRecords();
}

const std::map<int, TrackerRecord>* SeedTable::tracker_records() const {
  if (_records_of_globals) {
    // Looked up on each call, because the globals may change between two Appends; the pointer
    // returned is not stored.
    const SciFiGeometryHelper* geometry = Globals::GetSciFiGeometryHelper();
    return geometry ? &geometry->GetTrackerRecords() : nullptr;
  }
  return _records ? &*_records : nullptr;
}

void SeedTable::Append(const Data& data) {
  const Spill* spill = data.GetSpill();
  if (!spill) return;
  const std::vector<ReconEvent*>* events = spill->GetReconEvents();
  _spill_run.push_back(spill->GetRunNumber());
  _spill_number.push_back(spill->GetSpillNumber());
  _spill_daq_event_type.push_back(spill->GetDaqEventType());
  _spill_has_events.push_back(events ? 1 : 0);
  // Both counts are taken before this spill adds events or seeds, so they are the index of its
  // first row: after spills with 3 events in all, the next one starts at 3. A spill without events
  // gets the same start as its successor.
  _spill_first_event.push_back(GetEventCount());
  _spill_first_seed.push_back(GetSeedCount());
  std::vector<std::string>& errors = _spill_errors.emplace_back();
  for (const auto& [module, messages] : spill->GetErrors()) {
    for (const std::string& message : messages) errors.push_back(module + ": " + message);
  }
  // The spill row is complete by now, so a spill without an event list still counts and keeps its
  // errors.
  if (!events) return;

  const TrackPlaces places(*events);
  const std::map<int, TrackerRecord>* records = tracker_records();
  for (std::size_t e = 0; e < events->size(); ++e) {
    const SciFiEvent* scifi = (*events)[e] ? (*events)[e]->GetSciFiEvent() : nullptr;
    _event_has_tracker.push_back(scifi ? 1 : 0);
    _event_helical.push_back(scifi ? static_cast<int>(scifi->helical_tracks().size()) : 0);
    _event_straight.push_back(scifi ? static_cast<int>(scifi->straight_tracks().size()) : 0);
    int seeds = 0;
    if (scifi) {
      for (const SciFiSeed* seed : scifi->seeds()) {
        // Skipped before counting, so the event's seed count equals the seed rows it added.
        if (!seed) continue;
        append_seed(*seed, static_cast<int>(e), places, records);
        ++seeds;
      }
    }
    _event_seeds.push_back(seeds);
  }
}

void SeedTable::append_seed(const SciFiSeed& seed, int event, const TrackPlaces& places,
                            const std::map<int, TrackerRecord>* records) {
  // Relies on Append having pushed the spill row already; the same holds for the back() calls
  // below.
  _seed_spill.push_back(GetSpillCount() - 1);
  _seed_run.push_back(_spill_run.back());
  _seed_spill_number.push_back(_spill_number.back());
  _seed_event.push_back(event);
  _seed_tracker.push_back(seed.getTrackerNumber());
  _seed_model.push_back(seed.getTrackModel());

  const TObject* track = seed.getPRTrack();
  const TrackPlace* place = track ? places.find(track) : nullptr;
  _seed_track_event.push_back(place ? static_cast<int>(place->event) : -1);
  _seed_track_list.push_back(place ? static_cast<int>(place->list) : kNoTrack);
  _seed_track_index.push_back(place ? static_cast<int>(place->index) : -1);

  // The state is n×1 and the covariance n×n; only what fits the padded
  // columns is kept, and the real size is recorded.
  const TMatrixT<double>& state = seed.getStateVector();
  const TMatrixT<double>& covariance = seed.getCovariance();
  const std::size_t n = static_cast<std::size_t>(state.GetNoElements());
  _seed_state_size.push_back(static_cast<int>(n));
  const std::size_t kept = std::min(n, kStateSize);
  const double* values = state.GetMatrixArray();
  for (std::size_t i = 0; i < kStateSize; ++i) _seed_state.push_back(i < kept ? values[i] : kNaN);

  // Guards the indexing below, which strides by n and not by kStateSize: for a straight seed with
  // n = 4, entry (1, 2) is element 6 of the matrix but lands at 1 * 5 + 2 = 7 in the padded row.
  const bool square =
      static_cast<std::size_t>(covariance.GetNrows()) == n && static_cast<std::size_t>(covariance.GetNcols()) == n;
  const double* entries = covariance.GetMatrixArray();
  const auto entry = [&](std::size_t row, std::size_t column) {
    return square && row < kept && column < kept ? entries[row * n + column] : kNaN;
  };
  for (std::size_t row = 0; row < kStateSize; ++row) {
    for (std::size_t column = 0; column < kStateSize; ++column) _seed_covariance.push_back(entry(row, column));
  }
  for (std::size_t i = 0; i < kStateSize; ++i) _seed_sigma.push_back(sigma_of(entry(i, i)));
  // A track not found in this spill is passed as null, so it contributes no flag bits and its
  // contents are not read here.
  _seed_flags.push_back(SeedFlagsOf(seed, place ? track : nullptr, records));
  append_track_fit(place ? track : nullptr, place);
}

void SeedTable::append_track_fit(const TObject* track, const TrackPlace* place) {
  // All five are spelled out because entries left out of the list would become 0, not NaN; the
  // straight branch leaves the fifth untouched.
  double fit[kStateSize] = {kNaN, kNaN, kNaN, kNaN, kNaN};
  const std::vector<double>* covariance = nullptr;
  // The list the track was found in decides the cast, which has no runtime check of its own. The
  // caller passes a non-null track only together with its place.
  if (track && place->list == TrackList::helical) {
    const auto& helical = static_cast<const SciFiHelicalPRTrack&>(*track);
    fit[0] = helical.position().x();
    fit[1] = helical.position().y();
    fit[2] = helical.radius();
    fit[3] = helical.sz_intercept();
    fit[4] = helical.sz_slope();
    covariance = &helical.fit_covariance();
  } else if (track) {
    const auto& straight = static_cast<const SciFiStraightPRTrack&>(*track);
    const ThreeVector& momentum = straight.momentum();
    fit[0] = straight.position().x();
    fit[1] = momentum.x() / momentum.z();
    fit[2] = straight.position().y();
    fit[3] = momentum.y() / momentum.z();
    covariance = &straight.fit_covariance();
  }
  _seed_track_fit.insert(_seed_track_fit.end(), fit, fit + kStateSize);
  const std::size_t given = covariance ? track_fit_covariance_values(*covariance) : 0;
  for (std::size_t i = 0; i < kTrackFitCovarianceSize; ++i) {
    _seed_track_fit_covariance.push_back(i < given ? (*covariance)[i] : kNaN);
  }
}

void SeedTable::Clear() {
  SeedTable empty;
  // Carried over by hand, since a default-constructed table reads the globals; the move assignment
  // then replaces every column at once.
  empty._records_of_globals = _records_of_globals;
  empty._records = std::move(_records);
  *this = std::move(empty);
}

}  // namespace KELM
