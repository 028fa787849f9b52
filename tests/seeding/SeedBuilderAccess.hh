#ifndef KELM_TESTS_SEEDING_SEEDBUILDERACCESS_HH
#define KELM_TESTS_SEEDING_SEEDBUILDERACCESS_HH

#include <memory>

#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"

namespace KELM {

/** Calls the map's private seed builders on single tracks (the map names
 *  this class its friend); the caller owns the seed. */
class SeedBuilderAccess {
 public:
  static std::unique_ptr<SciFiSeed> Helical(const MapCppTrackerPRFullSeed& map, SciFiHelicalPRTrack* track) {
    return std::unique_ptr<SciFiSeed>(map._make_helical_seed(track));
  }
  static std::unique_ptr<SciFiSeed> Straight(const MapCppTrackerPRFullSeed& map, SciFiStraightPRTrack* track) {
    return std::unique_ptr<SciFiSeed>(map._make_straight_seed(track));
  }
};

}  // namespace KELM

#endif
