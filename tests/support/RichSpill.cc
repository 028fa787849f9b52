/*
 * Builds a fixed spill full of hard-to-copy values and compares two data trees down to the bits of
 * their doubles. The builders work bottom up: tracks come first, then seeds that point at them,
 * then the events and spill that hold both. The comparison walks the same tree top down, handing a
 * growing label to each helper so that a failure names its spot. Because a copy has its own track
 * objects, seed references are compared by position in the spill, found by searching each spill
 * for the pointer.
 */
#include "tests/support/RichSpill.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace KELM {
namespace testing {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Values that print with 17 significant digits, or are awkward otherwise.
std::vector<double> awkward(std::size_t count, double offset) {
  // With offset 1 the values run 1/3, 2/3, 1, 4/3, so about two in three have no finite binary
  // form. A different offset gives a different series, which lets a mix-up between tracks or
  // matrices show.
  std::vector<double> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back((static_cast<double>(i) + offset) / 3.0);
  return values;
}

// The fixed numbers cover distinct hazards: 1e-310 is subnormal, -0.0 loses its sign if compared
// or printed carelessly, and 0.30000000000000004 becomes 0.3 when cut to 16 digits. The radius
// also seeds the covariance, so tracks of different radius differ there too.
SciFiHelicalPRTrack* helical(int tracker, int charge, double radius) {
  auto* track = new SciFiHelicalPRTrack();
  track->set_tracker_number(tracker);
  track->set_charge(charge);
  track->set_position(ThreeVector(0.1, -2.0 / 3.0, 1e-310));
  track->set_momentum(ThreeVector(-0.0, 1.0 / 7.0, 2.0e22));
  track->set_radius(radius);
  track->set_sz_slope(0.30000000000000004);
  track->set_sz_intercept(-123.456789012345678);
  track->set_fit_covariance(awkward(13, radius));
  return track;
}

// 5e-324 rounds to the smallest positive subnormal, so together with the largest double this track
// spans both ends of the finite range.
SciFiStraightPRTrack* straight(int tracker, double x) {
  auto* track = new SciFiStraightPRTrack();
  track->set_tracker_number(tracker);
  track->set_position(ThreeVector(x, 5e-324, -x));
  track->set_momentum(ThreeVector(0.0, 0.0, std::numeric_limits<double>::max()));
  track->set_fit_covariance(awkward(8, x));
  return track;
}

// TMatrixT reads the array row by row and copies it, so the local vector may go out of scope
// afterwards.
TMatrixT<double> matrix(int rows, int columns, double offset) {
  const std::vector<double> elements = awkward(static_cast<std::size_t>(rows * columns), offset);
  return TMatrixT<double>(rows, columns, elements.data());
}

// The half step in the covariance offset keeps its elements apart from the state vector's. The
// covariance is deliberately not symmetric, so a transposed copy is caught: for offset 1 and
// dimension 5, element (0,1) is 2.5/3 but (1,0) is 6.5/3. The track may be null or belong to
// another event.
SciFiSeed* seed(int tracker, int model, int dimension, double offset, TObject* track) {
  auto* s = new SciFiSeed();
  s->setTrackerNumber(tracker);
  s->setTrackModel(model);
  s->setStateVector(matrix(dimension, 1, offset));
  s->setCovariance(matrix(dimension, dimension, offset + 0.5));
  s->setPRTrackRef(track);
  return s;
}

ReconEvent* event_with(SciFiEvent* scifi) {
  auto* event = new ReconEvent();
  event->SetSciFiEvent(scifi);
  return event;
}

SciFiEvent* first_tracker_event() {
  auto* scifi = new SciFiEvent();
  SciFiHelicalPRTrack* a = helical(0, 1, 85.25);
  SciFiHelicalPRTrack* b = helical(1, -1, 120.125);
  SciFiStraightPRTrack* c = straight(1, 12.2);
  scifi->add_helical_track(a);
  scifi->add_helical_track(b);
  scifi->add_straight_track(c);
  SciFiSeed* degenerate = seed(1, 1, 5, 2.0, b);
  // The state is a local copy, so the changed matrix has to be set back on the seed; the
  // covariance below is handled the same way.
  TMatrixT<double> state = degenerate->getStateVector();
  state(4, 0) = kNaN;
  state(2, 0) = -kInf;
  degenerate->setStateVector(state);
  TMatrixT<double> covariance = degenerate->getCovariance();
  covariance(4, 4) = kInf;
  degenerate->setCovariance(covariance);
  // The seeds are not in track order: the third belongs to the straight track and the last has no
  // track, so a reference cannot be inferred from a seed's index.
  scifi->assign_seeds({seed(0, 1, 5, 1.0, a), degenerate, seed(1, 0, 4, 3.0, c), seed(0, 0, 4, 4.0, nullptr)});
  return scifi;
}

// `elsewhere`: a track of another event, which one seed refers to.
SciFiEvent* second_tracker_event(TObject* elsewhere) {
  auto* scifi = new SciFiEvent();
  SciFiStraightPRTrack* d = straight(0, -7.75);
  scifi->add_straight_track(d);
  scifi->assign_seeds({seed(0, 0, 4, 5.0, d), seed(0, 1, 5, 6.0, elsewhere)});
  return scifi;
}

void expect_same_numbers(const std::vector<double>& expected, const std::vector<double>& actual,
                         const std::string& what) {
  // Equal sizes are required before indexing. A fatal failure leaves only this helper, so the
  // caller goes on to compare its remaining fields.
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(SameBits(expected[i], actual[i])) << what << "[" << i << "]: " << expected[i] << " vs " << actual[i];
  }
}

void expect_same_vector(const ThreeVector& expected, const ThreeVector& actual, const std::string& what) {
  expect_same_numbers({expected.x(), expected.y(), expected.z()}, {actual.x(), actual.y(), actual.z()}, what);
}

void expect_same_matrix(const TMatrixT<double>& expected, const TMatrixT<double>& actual, const std::string& what) {
  // The shape is checked apart from the elements, since a 2x3 and a 3x2 matrix could hold the same
  // six numbers.
  ASSERT_EQ(expected.GetNrows(), actual.GetNrows()) << what;
  ASSERT_EQ(expected.GetNcols(), actual.GetNcols()) << what;
  const double* e = expected.GetMatrixArray();
  const double* a = actual.GetMatrixArray();
  expect_same_numbers(std::vector<double>(e, e + expected.GetNoElements()),
                      std::vector<double>(a, a + actual.GetNoElements()), what);
}

void expect_same_helical(const SciFiHelicalPRTrack& e, const SciFiHelicalPRTrack& a, const std::string& what) {
  EXPECT_EQ(e.tracker_number(), a.tracker_number()) << what;
  EXPECT_EQ(e.charge(), a.charge()) << what;
  expect_same_vector(e.position(), a.position(), what + " position");
  expect_same_vector(e.momentum(), a.momentum(), what + " momentum");
  expect_same_numbers({e.radius(), e.sz_slope(), e.sz_intercept()}, {a.radius(), a.sz_slope(), a.sz_intercept()},
                      what + " radius, sz_slope, sz_intercept");
  expect_same_numbers(e.fit_covariance(), a.fit_covariance(), what + " fit_covariance");
}

void expect_same_straight(const SciFiStraightPRTrack& e, const SciFiStraightPRTrack& a, const std::string& what) {
  EXPECT_EQ(e.tracker_number(), a.tracker_number()) << what;
  expect_same_vector(e.position(), a.position(), what + " position");
  expect_same_vector(e.momentum(), a.momentum(), what + " momentum");
  expect_same_numbers(e.fit_covariance(), a.fit_covariance(), what + " fit_covariance");
}

void expect_same_seed(const Spill& expected_spill, const SciFiSeed& e, const Spill& actual_spill, const SciFiSeed& a,
                      const std::string& what) {
  EXPECT_EQ(e.getTrackerNumber(), a.getTrackerNumber()) << what;
  EXPECT_EQ(e.getTrackModel(), a.getTrackModel()) << what;
  expect_same_matrix(e.getStateVector(), a.getStateVector(), what + " state vector");
  expect_same_matrix(e.getCovariance(), a.getCovariance(), what + " covariance");
  EXPECT_EQ(e.getPRTrack() == nullptr, a.getPRTrack() == nullptr) << what << " track reference";
  if (e.getPRTrack() && a.getPRTrack()) {
    const std::optional<TrackPlace> actual_place = PlaceOf(actual_spill, a.getPRTrack());
    // Without this check, two tracks that are both absent from their spills would give two empty
    // places and compare equal. It also catches a copied seed that still points into the expected
    // spill.
    ASSERT_TRUE(actual_place.has_value()) << what << ": its track is not one of the spill's own";
    EXPECT_EQ(PlaceOf(expected_spill, e.getPRTrack()), actual_place) << what;
  }
}

template <typename Track, typename Compare>
void expect_same_tracks(const std::vector<Track*>& e, const std::vector<Track*>& a, const std::string& what,
                        Compare compare) {
  ASSERT_EQ(e.size(), a.size()) << what;
  for (std::size_t i = 0; i < e.size(); ++i) {
    // A null entry fails even if both sides have it, because the comparison below dereferences
    // both pointers.
    ASSERT_TRUE(e[i] && a[i]) << what << " " << i;
    // Equal content is not enough: the copy must have track objects of its own.
    EXPECT_NE(e[i], a[i]) << what << " " << i << " is shared";
    compare(*e[i], *a[i], what + " " + std::to_string(i));
  }
}

void expect_same_scifi(const Spill& expected_spill, const SciFiEvent& e, const Spill& actual_spill, const SciFiEvent& a,
                       const std::string& what) {
  // A fatal failure inside a track comparison returns only from that helper, so the straight
  // tracks and seeds are still compared.
  expect_same_tracks(e.helical_tracks(), a.helical_tracks(), what + " helical track", expect_same_helical);
  expect_same_tracks(e.straight_tracks(), a.straight_tracks(), what + " straight track", expect_same_straight);
  ASSERT_EQ(e.seeds().size(), a.seeds().size()) << what;
  for (std::size_t i = 0; i < e.seeds().size(); ++i) {
    expect_same_seed(expected_spill, *e.seeds()[i], actual_spill, *a.seeds()[i], what + " seed " + std::to_string(i));
  }
}

template <typename Track>
std::optional<TrackPlace> place_in(const std::vector<Track*>& tracks, std::size_t event, TrackList list,
                                   const TObject* track) {
  // Matches by address, not by content, so two tracks with equal values keep separate places.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i] == track) return TrackPlace{event, list, i};
  }
  return std::nullopt;
}

}  // namespace

bool SameBits(double a, double b) {
  // NaNs are matched before the byte comparison because their sign and payload bits may differ.
  // Infinities need no special case, while 0.0 and -0.0 differ in the sign bit.
  if (std::isnan(a) && std::isnan(b)) return true;
  // The object representation is what is compared: the bits of the doubles.
  return std::memcmp(&a, &b, sizeof a) == 0;  // NOLINT(bugprone-suspicious-memory-comparison)
}

std::unique_ptr<Data> MakeRichData() {
  auto spill = std::make_unique<Spill>();
  spill->SetDaqEventType("physics_event");
  spill->SetRunNumber(7);
  spill->SetSpillNumber(3);
  // Kept in a variable because the second event needs a pointer to this event's first helical
  // track, giving a reference that crosses events.
  SciFiEvent* first = first_tracker_event();
  spill->SetReconEvents(new std::vector<ReconEvent*>{
      event_with(first), event_with(second_tracker_event(first->helical_tracks()[0])), new ReconEvent()});
  // The quotes and newline need escaping in JSON, and the two escaped bytes are the UTF-8 form of
  // an accented e.
  spill->SetErrors({{"MapCppTrackerPRFullSeed", {"first failure", "second \"quoted\" failure\n"}},
                    {"OtherMap", {"caf\xc3\xa9 au lait"}}});
  auto data = std::make_unique<Data>();
  data->SetSpill(spill.release());
  return data;
}

std::ostream& operator<<(std::ostream& out, const TrackPlace& place) {
  return out << "event " << place.event << " " << TrackListKey(place.list) << " " << place.index;
}

std::optional<TrackPlace> PlaceOf(const Spill& spill, const TObject* track) {
  const std::vector<ReconEvent*>* events = spill.GetReconEvents();
  if (!events) return std::nullopt;
  // The index counts null events and those without a tracker record, although both are skipped, so
  // a place refers to the spill's full event list.
  for (std::size_t e = 0; e < events->size(); ++e) {
    const SciFiEvent* scifi = (*events)[e] ? (*events)[e]->GetSciFiEvent() : nullptr;
    if (!scifi) continue;
    if (auto place = place_in(scifi->helical_tracks(), e, TrackList::helical, track)) return place;
    if (auto place = place_in(scifi->straight_tracks(), e, TrackList::straight, track)) return place;
  }
  return std::nullopt;
}

void ExpectSameData(const Data& expected, const Data& actual) {
  // Both sides must have a spill or both lack one; after this, testing the expected side alone is
  // enough. The same pattern guards the event list, its entries and the tracker records below.
  ASSERT_EQ(expected.GetSpill() == nullptr, actual.GetSpill() == nullptr);
  if (!expected.GetSpill()) return;
  const Spill& e = *expected.GetSpill();
  const Spill& a = *actual.GetSpill();
  // Comparing an object with itself therefore fails: the function is meant for a separate copy.
  EXPECT_NE(&e, &a) << "the spill is shared";
  EXPECT_EQ(e.GetDaqEventType(), a.GetDaqEventType());
  EXPECT_EQ(e.GetRunNumber(), a.GetRunNumber());
  EXPECT_EQ(e.GetSpillNumber(), a.GetSpillNumber());
  EXPECT_EQ(e.GetErrors(), a.GetErrors());
  // A missing event list and an empty one count as different.
  ASSERT_EQ(e.GetReconEvents() == nullptr, a.GetReconEvents() == nullptr);
  if (!e.GetReconEvents()) return;
  const std::vector<ReconEvent*>& e_events = *e.GetReconEvents();
  const std::vector<ReconEvent*>& a_events = *a.GetReconEvents();
  ASSERT_EQ(e_events.size(), a_events.size());
  for (std::size_t i = 0; i < e_events.size(); ++i) {
    const std::string what = "event " + std::to_string(i);
    ASSERT_EQ(e_events[i] == nullptr, a_events[i] == nullptr) << what << " entry";
    if (!e_events[i]) continue;
    const SciFiEvent* e_scifi = e_events[i]->GetSciFiEvent();
    const SciFiEvent* a_scifi = a_events[i]->GetSciFiEvent();
    ASSERT_EQ(e_scifi == nullptr, a_scifi == nullptr) << what;
    if (e_scifi) expect_same_scifi(e, *e_scifi, a, *a_scifi, what);
  }
}

}  // namespace testing
}  // namespace KELM
