/*
 * Passes the map's work on to the free seeding functions, with the geometry looked up in the
 * process-wide globals at each call rather than kept in the map.
 */
#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"

#include "seeding/HelicalSeed.hh"
#include "seeding/SpillSeeding.hh"
#include "seeding/StraightSeed.hh"
#include "services/Globals.hh"

namespace KELM {

MapCppTrackerPRFullSeed::MapCppTrackerPRFullSeed() : MapBase<Data>(kSeedingModule), _configJSON(), _jsonReader() {}

MapCppTrackerPRFullSeed::~MapCppTrackerPRFullSeed() = default;

void MapCppTrackerPRFullSeed::_birth(const std::string& config) {
  // InitialiseGlobals throws if the globals exist already, so a later birth keeps them and ignores
  // its own `config` here.
  if (!Globals::HasInstance()) GlobalsManager::InitialiseGlobals(config);
}

void MapCppTrackerPRFullSeed::_death() {}

// The geometry passed on is null while no globals exist, as before a birth.
void MapCppTrackerPRFullSeed::_process(Data* data) const { SeedSpill(data, Globals::GetSciFiGeometryHelper()); }

SciFiSeed* MapCppTrackerPRFullSeed::_make_helical_seed(SciFiHelicalPRTrack* track) const {
  return MakeHelicalSeed(track, Globals::GetSciFiGeometryHelper());
}

SciFiSeed* MapCppTrackerPRFullSeed::_make_straight_seed(SciFiStraightPRTrack* track) const {
  return MakeStraightSeed(track, Globals::GetSciFiGeometryHelper());
}

}  // namespace KELM
