#ifndef KELM_ROOTIO_SEEDTABLE_HH
#define KELM_ROOTIO_SEEDTABLE_HH

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "event/Data.hh"
#include "event/SciFiHelicalPRTrack.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {

class TrackPlaces;
struct TrackPlace;

/** The seeds of one or more spills as flat columns, made in one pass over
 *  the native spills: one row per seed, one per reconstructed event and one
 *  per spill. What a ROOT tree, a numpy array or a run summary needs reads
 *  these plain columns instead of walking the data model.
 *
 *  Seed states are padded to kStateSize entries and covariances to
 *  kStateSize × kStateSize (row after row) with NaN: a straight seed's
 *  four entries come first, its fifth is NaN, as are the covariance's last
 *  row and column. The real size is in SeedStateSize(). A seed's sigmas are
 *  the square roots of its covariance diagonal (NaN where negative or
 *  padded). Units: mm, MeV/c (helical), mm and dx/dz (straight). Each
 *  seed's flags are its SeedFlag bits (rootio/SeedFlags.hh). */
class SeedTable {
 public:
  /** A table whose zero-field flag takes the tracker fields of the
   *  framework globals, as they are when a spill is appended (none while
   *  there are no globals). */
  SeedTable() = default;
  /** A table whose zero-field flag takes the tracker fields of `geometry`
   *  (copied; null: none), such as the geometry a file was seeded with. */
  explicit SeedTable(const SciFiGeometryHelper* geometry);

  /** The most entries a seed state holds: a helical seed's
   *  (x, px, y, py, q/pz); a straight seed holds (x, dx/dz, y, dy/dz). */
  static constexpr std::size_t kStateSize = 5;
  static constexpr std::size_t kCovarianceSize = kStateSize * kStateSize;
  /** The most values of a track's fit covariance the table holds: a
   *  helical track's with the block between its circle and s-z fits. */
  static constexpr std::size_t kTrackFitCovarianceSize = SciFiHelicalPRTrack::kWholeFitCovarianceSize;
  /** The track list of a seed whose track is not a track of its spill
   *  (otherwise a TrackList value: helical 1, straight 0). */
  static constexpr int kNoTrack = -1;

  /** Appends a spill row for `data`'s spill, an event row for each of its
   *  reconstructed events and a seed row for each seed, in event order and
   *  then seed order. A Data without a spill adds nothing. Null events and
   *  null seeds add no seed row; a null event counts as an event without a
   *  tracker record. */
  void Append(const Data& data);
  /** Empties every column; the tracker fields stay. */
  void Clear();

  // ---- one row per spill ----------------------------------------------
  std::size_t GetSpillCount() const { return _spill_run.size(); }
  const std::vector<int>& SpillRunNumber() const { return _spill_run; }
  const std::vector<int>& SpillNumber() const { return _spill_number; }
  const std::vector<std::string>& SpillDaqEventType() const { return _spill_daq_event_type; }
  /** 1 if the spill has a list of reconstructed events, else 0. */
  const std::vector<int>& SpillHasEventList() const { return _spill_has_events; }
  /** Index of the spill's first row in the event and seed columns. */
  const std::vector<std::size_t>& SpillFirstEvent() const { return _spill_first_event; }
  const std::vector<std::size_t>& SpillFirstSeed() const { return _spill_first_seed; }
  /** The messages of the spill's error record, each as "module: message",
   *  modules in name order. */
  const std::vector<std::vector<std::string>>& SpillErrors() const { return _spill_errors; }

  // ---- one row per reconstructed event --------------------------------
  std::size_t GetEventCount() const { return _event_has_tracker.size(); }
  /** 1 if the event has a tracker record, else 0. */
  const std::vector<int>& EventHasTracker() const { return _event_has_tracker; }
  const std::vector<int>& EventHelicalTracks() const { return _event_helical; }
  const std::vector<int>& EventStraightTracks() const { return _event_straight; }
  const std::vector<int>& EventSeeds() const { return _event_seeds; }

  // ---- one row per seed -----------------------------------------------
  std::size_t GetSeedCount() const { return _seed_spill.size(); }
  /** Row of the seed's spill, and its run and spill number. */
  const std::vector<std::size_t>& SeedSpill() const { return _seed_spill; }
  const std::vector<int>& SeedRunNumber() const { return _seed_run; }
  const std::vector<int>& SeedSpillNumber() const { return _seed_spill_number; }
  /** Index of the seed's reconstructed event in its spill. */
  const std::vector<int>& SeedEvent() const { return _seed_event; }
  const std::vector<int>& SeedTracker() const { return _seed_tracker; }
  /** SciFiSeed::TrackModel. */
  const std::vector<int>& SeedTrackModel() const { return _seed_model; }
  /** Where the seed's track stands in the spill: event, TrackList (or
   *  kNoTrack; the values of SciFiSeed::TrackModel) and position in its
   *  list; event and position are -1 when the list is kNoTrack. */
  const std::vector<int>& SeedTrackEvent() const { return _seed_track_event; }
  const std::vector<int>& SeedTrackList() const { return _seed_track_list; }
  const std::vector<int>& SeedTrackIndex() const { return _seed_track_index; }
  /** The number of state entries the seed really has. */
  const std::vector<int>& SeedStateSize() const { return _seed_state_size; }
  /** kStateSize values per seed. */
  const std::vector<double>& SeedState() const { return _seed_state; }
  /** kCovarianceSize values per seed, row after row. */
  const std::vector<double>& SeedCovariance() const { return _seed_covariance; }
  /** kStateSize values per seed. */
  const std::vector<double>& SeedSigma() const { return _seed_sigma; }
  /** The seed's SeedFlag bits: 0 for a seed whose numbers can be used. */
  const std::vector<int>& SeedFlags() const { return _seed_flags; }
  /** kStateSize values per seed: what the fit of the seed's track found,
   *  as the track carries it. A helical track: position x, position y,
   *  radius, s-z intercept, s-z slope; a straight track: x, dx/dz, y,
   *  dy/dz (the gradients from the momentum) and NaN; NaN throughout for a
   *  seed without a track of its spill. */
  const std::vector<double>& SeedTrackFit() const { return _seed_track_fit; }
  /** kTrackFitCovarianceSize values per seed: the track's fit_covariance
   *  as it carries it, NaN-padded (8 values of a straight track; 13 of a
   *  helical one, and its values 13 to 18, the block between the circle
   *  and the s-z fits, when it carries 19 or more, as the seeding reads
   *  them; NaN throughout without a track). */
  const std::vector<double>& SeedTrackFitCovariance() const { return _seed_track_fit_covariance; }

 private:
  void append_seed(const SciFiSeed& seed, int event, const TrackPlaces& places,
                   const std::map<int, TrackerRecord>* records);
  /** Appends the track fit columns of a seed's track (null: none). */
  void append_track_fit(const TObject* track, const TrackPlace* place);
  /** The tracker records the zero-field flag reads, or null. */
  const std::map<int, TrackerRecord>* tracker_records() const;

  /** Whether the tracker records are the globals'; else those given at
   *  construction, if any. */
  bool _records_of_globals = true;
  std::optional<std::map<int, TrackerRecord>> _records;

  std::vector<int> _spill_run;
  std::vector<int> _spill_number;
  std::vector<std::string> _spill_daq_event_type;
  std::vector<int> _spill_has_events;
  std::vector<std::size_t> _spill_first_event;
  std::vector<std::size_t> _spill_first_seed;
  std::vector<std::vector<std::string>> _spill_errors;

  std::vector<int> _event_has_tracker;
  std::vector<int> _event_helical;
  std::vector<int> _event_straight;
  std::vector<int> _event_seeds;

  std::vector<std::size_t> _seed_spill;
  std::vector<int> _seed_run;
  std::vector<int> _seed_spill_number;
  std::vector<int> _seed_event;
  std::vector<int> _seed_tracker;
  std::vector<int> _seed_model;
  std::vector<int> _seed_track_event;
  std::vector<int> _seed_track_list;
  std::vector<int> _seed_track_index;
  std::vector<int> _seed_state_size;
  std::vector<double> _seed_state;
  std::vector<double> _seed_covariance;
  std::vector<double> _seed_sigma;
  std::vector<int> _seed_flags;
  std::vector<double> _seed_track_fit;
  std::vector<double> _seed_track_fit_covariance;
};

}  // namespace KELM

#endif
