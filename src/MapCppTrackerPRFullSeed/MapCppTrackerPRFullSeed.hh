#ifndef KELM_MAPCPPTRACKERPRFULLSEED_MAPCPPTRACKERPRFULLSEED_HH
#define KELM_MAPCPPTRACKERPRFULLSEED_MAPCPPTRACKERPRFULLSEED_HH

#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "event/Data.hh"
#include "framework/MapBase.hh"

namespace KELM {

/** Turns every pattern-recognition track of every tracker event of a
 *  physics spill into a Kalman-filter seed: helical tracks into 5-parameter
 *  seeds (x, px, y, py, q/pz), straight tracks into 4-parameter seeds
 *  (x, px/pz, y, py/pz). An event's new seeds (helical first, each in track
 *  order) replace the seeds it held. */
class MapCppTrackerPRFullSeed : public MapBase<Data> {
 public:
  /** Builds the map under the module name "MapCppTrackerPRFullSeed". */
  MapCppTrackerPRFullSeed();
  ~MapCppTrackerPRFullSeed() override;

 private:
  /** Makes sure the framework globals exist, from `config` if they do not. */
  void _birth(const std::string& config) override;
  /** Does nothing; the globals outlive the map. */
  void _death() override;
  /** Seeds one spill in place with the geometry of the framework globals
   *  (see SeedSpill in seeding/SpillSeeding.hh). */
  void _process(Data* data) const override;

  /** A new 5-parameter seed for `track` at the tracker's seed distance and
   *  field in the framework globals (see MakeHelicalSeed); the caller owns
   *  it. */
  SciFiSeed* _make_helical_seed(SciFiHelicalPRTrack* track) const;
  /** A new 4-parameter seed for `track` (see MakeStraightSeed); the caller
   *  owns it. */
  SciFiSeed* _make_straight_seed(SciFiStraightPRTrack* track) const;

  // Lets tests and benchmarks call the seed builders on single tracks.
  friend class SeedBuilderAccess;

  Json::Value _configJSON;
  Json::Reader _jsonReader;
};

}  // namespace KELM

#endif
