#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TMatrixT.h"

#include "MapCppTrackerPRFullSeed/SeedSlots.hh"
#include "MapCppTrackerPRFullSeed/TrackerSeedGeometry.hh"
#include "core/Exception.hh"
#include "core/Units.hh"
#include "host/Globals.hh"

namespace KELM {

using namespace SeedSlot;

namespace {

const char kProcessLocation[] = "MapCppTrackerPRFullSeed::_process";
const char kHelicalLocation[] = "MapCppTrackerPRFullSeed::_make_helical_seed";
const char kStraightLocation[] = "MapCppTrackerPRFullSeed::_make_straight_seed";

[[noreturn]] void fail(const std::string& message, const char* location) {
  throw Exceptions::Exception(Exceptions::recoverable, message, location);
}

// Owns the seeds built for one tracker event until they are handed to it,
// so that a failure half-way through the event deletes them.
class OwnedSeeds {
 public:
  explicit OwnedSeeds(std::size_t expected) { _seeds.reserve(expected); }
  OwnedSeeds(const OwnedSeeds&) = delete;
  OwnedSeeds& operator=(const OwnedSeeds&) = delete;
  ~OwnedSeeds() {
    for (SciFiSeed* seed : _seeds) delete seed;
  }

  // Takes ownership of `seed`; it is deleted if it cannot be stored.
  void add(SciFiSeed* seed) {
    std::unique_ptr<SciFiSeed> owned(seed);
    _seeds.push_back(owned.get());
    owned.release();
  }

  // Hands every seed over, in the order added; this then owns none.
  std::vector<SciFiSeed*> release() { return std::exchange(_seeds, std::vector<SciFiSeed*>()); }

 private:
  std::vector<SciFiSeed*> _seeds;
};

// Track `index` of `tracks`, the list of `track_kind` tracks of the tracker
// event of recon event `event`; a null entry has no seed to give.
template <typename Track>
Track* present_track(const std::vector<Track*>& tracks, std::size_t index, const char* track_kind,
                     std::size_t event) {
  Track* track = tracks[index];
  if (!track) {
    fail("The tracker event of recon event " + std::to_string(event) + " holds a null " + track_kind +
             " track at index " + std::to_string(index),
         kProcessLocation);
  }
  return track;
}

// The fit covariance of a track, if it holds at least `needed` values.
// The texts are plain pointers: nothing is built unless the check fails.
const std::vector<double>& checked_fit_covariance(const std::vector<double>& values, std::size_t needed,
                                                  const char* track_kind, int tracker, const char* layout,
                                                  const char* location) {
  if (values.size() < needed) {
    fail(std::string("The ") + track_kind + " track of tracker " + std::to_string(tracker) +
             " has a fit covariance of " + std::to_string(values.size()) + " values; its seed needs " +
             std::to_string(needed) + " (" + layout + ")",
         location);
  }
  return values;
}

// Two doubles side by side, as one vector register holds them (SSE2 on
// x86-64): arithmetic on pairs is lane by lane, each lane rounded exactly as
// the same operation on a lone double.
using DoublePair = double __attribute__((vector_size(2 * sizeof(double))));

// A small dense matrix in row order, every entry +0 to begin with, like a
// new TMatrixT. The seed arithmetic runs on these: a TMatrixT is a TObject
// whose every element access is range-checked, and the seed needs only the
// two it stores.
template <int Rows, int Columns>
class SmallMatrix {
 public:
  double& operator()(int row, int column) { return _entries[row * Columns + column]; }
  double operator()(int row, int column) const { return _entries[row * Columns + column]; }

  // Entries (row, column) and (row, column + 1).
  DoublePair pair(int row, int column) const {
    DoublePair entries;
    std::memcpy(&entries, &_entries[row * Columns + column], sizeof entries);
    return entries;
  }
  void set_pair(int row, int column, DoublePair entries) {
    std::memcpy(&_entries[row * Columns + column], &entries, sizeof entries);
  }

  // Filled through the array: the constructor that takes the entries
  // parses an option text on every call.
  TMatrixT<double> ToTMatrix() const {
    TMatrixT<double> m(Rows, Columns);
    std::copy(_entries.begin(), _entries.end(), m.GetMatrixArray());
    return m;
  }

 private:
  std::array<double, Rows * Columns> _entries{};
};

using HelicalMatrix = SmallMatrix<kHelicalSize, kHelicalFitSize>;

template <int Rows, int Columns>
SmallMatrix<Columns, Rows> transposed(const SmallMatrix<Rows, Columns>& m) {
  SmallMatrix<Columns, Rows> t;
  for (int i = 0; i < Rows; ++i) {
    for (int j = 0; j < Columns; ++j) t(j, i) = m(i, j);
  }
  return t;
}

// The products a b below: each entry summed from +0 over the inner index in
// increasing order, one rounding per multiplication and per addition, which
// is the order of TMatrixT's product, so every number comes out as the
// matrix library gives it. Only which of two NaN operands an operation
// passes on is left to the compiler.
//
// A row is held in pairs of columns, so that each step of k adds one
// product to every pair at once; two rows are worked on together. The sums
// of the entries are independent, so they proceed side by side instead of
// as one chain of additions, each waiting on the one before. The helpers
// are declared inline: GCC keeps them out of line otherwise, and the
// arithmetic then loses more than the pairs gain.

// Rows `upper` and `lower` of a b into `ab`; the last column of an odd
// count is summed as one more pair, across the two rows.
template <int Rows, int Inner, int Columns>
inline void product_rows(const SmallMatrix<Rows, Inner>& a, const SmallMatrix<Inner, Columns>& b, int upper,
                         int lower, SmallMatrix<Rows, Columns>& ab) {
  constexpr int kPairs = Columns / 2;
  std::array<DoublePair, kPairs> upper_sums{};  // +0
  std::array<DoublePair, kPairs> lower_sums{};
  DoublePair last_column_sums{};  // (upper, Columns - 1) and (lower, Columns - 1)
  for (int k = 0; k < Inner; ++k) {
    const DoublePair upper_a = {a(upper, k), a(upper, k)};
    const DoublePair lower_a = {a(lower, k), a(lower, k)};
    for (int p = 0; p < kPairs; ++p) {
      const DoublePair b_pair = b.pair(k, 2 * p);
      upper_sums[p] += upper_a * b_pair;
      lower_sums[p] += lower_a * b_pair;
    }
    if constexpr (Columns % 2 == 1) {
      const DoublePair a_column = {a(upper, k), a(lower, k)};
      const DoublePair b_last = {b(k, Columns - 1), b(k, Columns - 1)};
      last_column_sums += a_column * b_last;
    }
  }
  for (int p = 0; p < kPairs; ++p) {
    ab.set_pair(upper, 2 * p, upper_sums[p]);
    ab.set_pair(lower, 2 * p, lower_sums[p]);
  }
  if constexpr (Columns % 2 == 1) {
    ab(upper, Columns - 1) = last_column_sums[0];
    ab(lower, Columns - 1) = last_column_sums[1];
  }
}

// Row `row` of a b into `ab`, for the last row of an odd count.
template <int Rows, int Inner, int Columns>
inline void product_row(const SmallMatrix<Rows, Inner>& a, const SmallMatrix<Inner, Columns>& b, int row,
                        SmallMatrix<Rows, Columns>& ab) {
  constexpr int kPairs = Columns / 2;
  std::array<DoublePair, kPairs> sums{};  // +0
  double last_column_sum = 0.;
  for (int k = 0; k < Inner; ++k) {
    const DoublePair row_a = {a(row, k), a(row, k)};
    for (int p = 0; p < kPairs; ++p) sums[p] += row_a * b.pair(k, 2 * p);
    if constexpr (Columns % 2 == 1) last_column_sum += a(row, k) * b(k, Columns - 1);
  }
  for (int p = 0; p < kPairs; ++p) ab.set_pair(row, 2 * p, sums[p]);
  if constexpr (Columns % 2 == 1) ab(row, Columns - 1) = last_column_sum;
}

// a b.
template <int Rows, int Inner, int Columns>
inline SmallMatrix<Rows, Columns> product(const SmallMatrix<Rows, Inner>& a, const SmallMatrix<Inner, Columns>& b) {
  SmallMatrix<Rows, Columns> ab;
  int row = 0;
  for (; row + 1 < Rows; row += 2) product_rows(a, b, row, row + 1, ab);
  if (row < Rows) product_row(a, b, row, ab);
  return ab;
}

// A new seed with the given contents, the setters called in a fixed order.
// Each TMatrixT is built right in the setter's by-value parameter.
template <int Size>
SciFiSeed* new_seed(int tracker, const SmallMatrix<Size, 1>& state, const SmallMatrix<Size, Size>& covariance,
                    TObject* track, int model) {
  auto seed = std::make_unique<SciFiSeed>();
  seed->setTrackerNumber(tracker);
  seed->setStateVector(state.ToTMatrix());
  seed->setCovariance(covariance.ToTMatrix());
  seed->setPRTrackRef(track);
  seed->setTrackModel(model);
  return seed.release();
}

// (x, px, y, py, q/pz) as stored on the track.
SmallMatrix<kHelicalSize, 1> helical_state_vector(const SciFiHelicalPRTrack& track) {
  const ThreeVector& position = track.position();
  const ThreeVector& momentum = track.momentum();
  SmallMatrix<kHelicalSize, 1> state;
  state(kX, 0) = position.x();
  state(kPx, 0) = momentum.x();
  state(kY, 0) = position.y();
  state(kPy, 0) = momentum.y();
  state(kKappa, 0) = static_cast<double>(track.charge()) / momentum.z();
  return state;
}

// The circle-fit block (centre x, centre y, R) and the s-z block (c0, m);
// the two blocks are uncorrelated.
HelicalMatrix helical_fit_covariance(const std::vector<double>& e) {
  HelicalMatrix covariance;
  for (int i = kCentreX; i <= kR; ++i) {
    for (int j = kCentreX; j <= kR; ++j) covariance(i, j) = e[3 * i + j];
  }
  covariance(kC0, kC0) = e[9];
  covariance(kC0, kM) = e[10];
  covariance(kM, kC0) = e[11];
  covariance(kM, kM) = e[12];
  return covariance;
}

// What the Jacobian is made of: the helix evaluated at the seed distance,
// with phi = s / R and s = c0 + m d.
struct HelixAtSeed {
  double R;        // circle radius
  double m;        // s-z slope
  double P;        // transverse momentum, signed by -q and by B
  double K;        // +q c B
  double sin_phi;
  double cos_phi;
  double phi_R;    // d phi / d R
  double phi_c;    // d phi / d c0
  double phi_m;    // d phi / d m
};

HelixAtSeed helix_at_seed(const SciFiHelicalPRTrack& track, const TrackerSeedGeometry& geometry) {
  const int q = track.charge();
  const int minus_q = -q;
  const double B = geometry.axial_field;
  const double d = geometry.seed_distance;
  const double R = track.radius();
  const double m = track.sz_slope();
  const double c0 = track.sz_intercept();

  HelixAtSeed helix;
  helix.R = R;
  helix.m = m;
  helix.P = static_cast<double>(minus_q) * Units::kSpeedOfLight * B * R;
  helix.K = static_cast<double>(q) * Units::kSpeedOfLight * B;
  const double s = c0 - d * (-m);
  const double phi = s / R;
  ::sincos(phi, &helix.sin_phi, &helix.cos_phi);
  helix.phi_R = -s / (R * R);
  helix.phi_c = 1. / R;
  helix.phi_m = d / R;
  return helix;
}

// d(x, px, y, py, kappa) / d(centre x, centre y, R, c0, m), every entry with
// its own grouping of the factors.
HelicalMatrix helical_jacobian(const HelixAtSeed& h) {
  const double R = h.R;
  const double m = h.m;
  const double P = h.P;
  const double K = h.K;
  const double sin_phi = h.sin_phi;
  const double cos_phi = h.cos_phi;

  HelicalMatrix J;
  J(kX, kCentreX) = 1.;
  J(kX, kR) = cos_phi - (R * sin_phi) * h.phi_R;
  J(kX, kC0) = (-R * sin_phi) * h.phi_c;
  J(kX, kM) = (-R * sin_phi) * h.phi_m;

  // The first term of (px, R) and (py, R) takes K = +q c B, although d P / d R
  // is -q c B: this is the seed convention, deliberately kept.
  J(kPx, kR) = K * (-sin_phi) - (P * cos_phi) * h.phi_R;
  J(kPx, kC0) = (-P * cos_phi) * h.phi_c;
  J(kPx, kM) = (-P * cos_phi) * h.phi_m;

  J(kY, kCentreY) = 1.;
  J(kY, kR) = (R * cos_phi) * h.phi_R + sin_phi;
  J(kY, kC0) = (R * cos_phi) * h.phi_c;
  J(kY, kM) = (R * cos_phi) * h.phi_m;

  J(kPy, kR) = K * cos_phi - (P * sin_phi) * h.phi_R;
  J(kPy, kC0) = (-P * sin_phi) * h.phi_c;
  J(kPy, kM) = (-P * sin_phi) * h.phi_m;

  J(kKappa, kR) = -((-m) / (P * P)) * K;
  J(kKappa, kM) = 1. / P;
  return J;
}

// (J C) J^T, J C first.
HelicalMatrix propagated_covariance(const HelicalMatrix& J, const HelicalMatrix& C) {
  const HelicalMatrix J_transposed = transposed(J);
  return product(product(J, C), J_transposed);
}

// (x, px/pz, y, py/pz) of the track.
SmallMatrix<kStraightSize, 1> straight_state_vector(const SciFiStraightPRTrack& track) {
  const ThreeVector& position = track.position();
  const ThreeVector& momentum = track.momentum();
  SmallMatrix<kStraightSize, 1> state;
  state(kStraightX, 0) = position.x();
  state(kGradientX, 0) = momentum.x() / momentum.z();
  state(kStraightY, 0) = position.y();
  state(kGradientY, 0) = momentum.y() / momentum.z();
  return state;
}

// The x block and the y block as stored (not symmetrised); the two blocks
// are uncorrelated.
SmallMatrix<kStraightSize, kStraightSize> straight_fit_covariance(const std::vector<double>& e) {
  SmallMatrix<kStraightSize, kStraightSize> covariance;
  covariance(kStraightX, kStraightX) = e[0];
  covariance(kStraightX, kGradientX) = e[1];
  covariance(kGradientX, kStraightX) = e[2];
  covariance(kGradientX, kGradientX) = e[3];
  covariance(kStraightY, kStraightY) = e[4];
  covariance(kStraightY, kGradientY) = e[5];
  covariance(kGradientY, kStraightY) = e[6];
  covariance(kGradientY, kGradientY) = e[7];
  return covariance;
}

}  // namespace

MapCppTrackerPRFullSeed::MapCppTrackerPRFullSeed()
    : MapBase<Data>("MapCppTrackerPRFullSeed"), _configJSON(), _jsonReader() {}

MapCppTrackerPRFullSeed::~MapCppTrackerPRFullSeed() = default;

void MapCppTrackerPRFullSeed::_birth(const std::string& config) {
  if (!Globals::HasInstance()) GlobalsManager::InitialiseGlobals(config);
}

void MapCppTrackerPRFullSeed::_death() {}

void MapCppTrackerPRFullSeed::_process(Data* data) const {
  Spill* spill = data ? data->GetSpill() : nullptr;
  if (!spill) fail("The data handed to the seeding holds no spill", kProcessLocation);
  if (spill->GetDaqEventType() != "physics_event") return;

  const std::vector<ReconEvent*>* events = spill->GetReconEvents();
  if (!events) {
    std::cout << "No recon events found\n";
    return;
  }
  for (std::size_t i = 0; i < events->size(); ++i) {
    const ReconEvent* event = (*events)[i];
    SciFiEvent* tracker_event = event ? event->GetSciFiEvent() : nullptr;
    if (!tracker_event) continue;

    tracker_event->clear_seeds();
    const std::vector<SciFiHelicalPRTrack*> helical = tracker_event->helical_tracks();
    const std::vector<SciFiStraightPRTrack*> straight = tracker_event->straight_tracks();
    OwnedSeeds seeds(helical.size() + straight.size());
    for (std::size_t t = 0; t < helical.size(); ++t) {
      seeds.add(_make_helical_seed(present_track(helical, t, "helical", i)));
    }
    for (std::size_t t = 0; t < straight.size(); ++t) {
      seeds.add(_make_straight_seed(present_track(straight, t, "straight", i)));
    }
    tracker_event->assign_seeds(seeds.release());
  }
}

SciFiSeed* MapCppTrackerPRFullSeed::_make_helical_seed(SciFiHelicalPRTrack* track) const {
  const int tracker = track->tracker_number();
  const std::vector<double>& e =
      checked_fit_covariance(track->fit_covariance(), SciFiHelicalPRTrack::kFitCovarianceSize, "helical", tracker,
                             "3x3 circle fit, then 2x2 s-z fit", kHelicalLocation);
  const SmallMatrix<kHelicalSize, 1> state = helical_state_vector(*track);
  const HelicalMatrix fit_covariance = helical_fit_covariance(e);
  const TrackerSeedGeometry geometry =
      LookUpTrackerSeedGeometry(Globals::GetSciFiGeometryHelper(), tracker, kHelicalLocation);
  const HelicalMatrix jacobian = helical_jacobian(helix_at_seed(*track, geometry));
  return new_seed(tracker, state, propagated_covariance(jacobian, fit_covariance), track, SciFiSeed::kHelical);
}

SciFiSeed* MapCppTrackerPRFullSeed::_make_straight_seed(SciFiStraightPRTrack* track) const {
  const int tracker = track->tracker_number();
  const std::vector<double>& e =
      checked_fit_covariance(track->fit_covariance(), SciFiStraightPRTrack::kFitCovarianceSize, "straight", tracker,
                             "2x2 x fit, then 2x2 y fit", kStraightLocation);
  return new_seed(tracker, straight_state_vector(*track), straight_fit_covariance(e), track, SciFiSeed::kStraight);
}

}  // namespace KELM
