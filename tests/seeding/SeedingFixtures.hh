#ifndef KELM_TESTS_SEEDING_SEEDINGFIXTURES_HH
#define KELM_TESTS_SEEDING_SEEDINGFIXTURES_HH

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Units.hh"
#include "event/Data.hh"
#include "services/Globals.hh"
#include "services/HelicalJacobian.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {
namespace testing {

/** Two trackers: 0 (d = 1100 mm, B = +3 T) and 1 (d = 1100 mm, B = -2 T). */
inline const char* const kTwoTrackerConfig = R"({"trackers": [
  {"tracker_number": 0, "seed_distance": 1100.0, "axial_field": 3.0},
  {"tracker_number": 1, "seed_distance": 1100.0, "axial_field": -2.0}]})";

/** A tracker of a geometry made here: its number, seed distance d (mm) and
 *  axial field B (tesla). */
struct TrackerGeometry {
  int tracker;
  double seed_distance;
  double axial_field;
};

/** The geometry of `trackers`, each field stored in the framework's unit as
 *  the globals store a configured one, its helical seeds made with
 *  `jacobian` and the seed covariance settings `covariance`. A geometry
 *  made here may hold what a configuration refuses, such as a seed plane at
 *  d <= 0, whose arithmetic the seed builders still define. */
inline SciFiGeometryHelper GeometryOf(std::initializer_list<TrackerGeometry> trackers,
                                      HelicalJacobian jacobian = HelicalJacobian::kConvention,
                                      SeedCovariance covariance = {}) {
  std::map<int, double> seed_distances;
  std::map<int, TrackerRecord> records;
  for (const TrackerGeometry& t : trackers) {
    seed_distances[t.tracker] = t.seed_distance;
    records[t.tracker].axial_field = t.axial_field * Units::kTesla;
  }
  return SciFiGeometryHelper(std::move(seed_distances), std::move(records), jacobian, std::move(covariance));
}

/** The trackers of kTwoTrackerConfig and 2 (d = -650.5 mm, B = +4 T). */
inline const SciFiGeometryHelper& ThreeTrackerGeometry() {
  static const SciFiGeometryHelper geometry = GeometryOf({{0, 1100.0, 3.0}, {1, 1100.0, -2.0}, {2, -650.5, 4.0}});
  return geometry;
}

/** Makes the framework globals afresh from `config`. */
inline void UseGlobals(const std::string& config) {
  GlobalsManager::DeleteGlobals();
  GlobalsManager::InitialiseGlobals(config);
}

/** Everything a helical track carries. */
struct HelicalTrackParameters {
  int tracker;
  int charge;
  double radius;
  double sz_slope;
  double sz_intercept;
  ThreeVector position;
  ThreeVector momentum;
  std::vector<double> fit_covariance;
};

inline std::unique_ptr<SciFiHelicalPRTrack> NewHelicalTrack(const HelicalTrackParameters& p) {
  auto track = std::make_unique<SciFiHelicalPRTrack>();
  track->set_tracker_number(p.tracker);
  track->set_charge(p.charge);
  track->set_radius(p.radius);
  track->set_sz_slope(p.sz_slope);
  track->set_sz_intercept(p.sz_intercept);
  track->set_position(p.position);
  track->set_momentum(p.momentum);
  track->set_fit_covariance(p.fit_covariance);
  return track;
}

/** A full 13-value helical fit covariance: a correlated circle block and a
 *  correlated (asymmetric) s-z block. */
inline std::vector<double> TypicalHelicalFitCovariance() {
  return {0.25, 0.02, -0.03, 0.02, 0.36, 0.05, -0.03, 0.05, 0.49, 4.0, -0.012, -0.015, 1.0e-4};
}

/** A helical track of `tracker` and `charge` with a typical fit. */
inline std::unique_ptr<SciFiHelicalPRTrack> NewTypicalHelicalTrack(int tracker, int charge) {
  return NewHelicalTrack({tracker, charge, 62.5, 0.21, 14.0, ThreeVector(35.0, -18.0, 1100.0),
                          ThreeVector(-24.0, 31.0, 190.0), TypicalHelicalFitCovariance()});
}

inline std::unique_ptr<SciFiStraightPRTrack> NewStraightTrack(int tracker, const ThreeVector& position,
                                                              const ThreeVector& momentum,
                                                              const std::vector<double>& fit_covariance) {
  auto track = std::make_unique<SciFiStraightPRTrack>();
  track->set_tracker_number(tracker);
  track->set_position(position);
  track->set_momentum(momentum);
  track->set_fit_covariance(fit_covariance);
  return track;
}

/** A straight track of `tracker` with a typical fit. */
inline std::unique_ptr<SciFiStraightPRTrack> NewTypicalStraightTrack(int tracker) {
  return NewStraightTrack(tracker, ThreeVector(-12.0, 40.0, 1100.0), ThreeVector(3.0, -5.0, 200.0),
                          {0.3, 0.001, 0.002, 1.0e-5, 0.4, -0.003, -0.004, 2.0e-5});
}

/** A tracker event holding two helical tracks (trackers 0 and 1), then one
 *  straight track (tracker 0). */
inline std::unique_ptr<SciFiEvent> NewTypicalTrackerEvent() {
  auto event = std::make_unique<SciFiEvent>();
  event->add_helical_track(NewTypicalHelicalTrack(0, 1).release());
  event->add_helical_track(NewTypicalHelicalTrack(1, -1).release());
  event->add_straight_track(NewTypicalStraightTrack(0).release());
  return event;
}

/** A spill of `daq_event_type` whose recon events hold `tracker_events` in
 *  order; a null entry gives a recon event without a tracker record. */
inline std::unique_ptr<Data> NewSpill(const std::string& daq_event_type,
                                      std::vector<std::unique_ptr<SciFiEvent>> tracker_events) {
  auto spill = std::make_unique<Spill>();
  spill->SetDaqEventType(daq_event_type);
  auto events = std::make_unique<std::vector<ReconEvent*>>();
  Spill* owner = spill.get();
  owner->SetReconEvents(events.release());
  for (auto& tracker_event : tracker_events) {
    auto event = std::make_unique<ReconEvent>();
    event->SetSciFiEvent(tracker_event.release());
    owner->GetReconEvents()->push_back(event.get());
    static_cast<void>(event.release());
  }
  auto data = std::make_unique<Data>();
  data->SetSpill(spill.release());
  return data;
}

/** A physics spill of `n_events` typical tracker events. */
inline std::unique_ptr<Data> NewTypicalSpill(int n_events) {
  std::vector<std::unique_ptr<SciFiEvent>> events;
  for (int i = 0; i < n_events; ++i) events.push_back(NewTypicalTrackerEvent());
  return NewSpill("physics_event", std::move(events));
}

/** The tracker record of recon event `i` of `data`. */
inline SciFiEvent* TrackerEventAt(const Data& data, std::size_t i) {
  return data.GetSpill()->GetReconEvents()->at(i)->GetSciFiEvent();
}

}  // namespace testing
}  // namespace KELM

#endif
