#ifndef KELM_SEEDING_SPILLSEEDING_HH
#define KELM_SEEDING_SPILLSEEDING_HH

#include "event/Data.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {

/** The module name of the seeding, the seeding map's: a failure to seed a
 *  spill is recorded in the spill under it. */
inline constexpr char kSeedingModule[] = "MapCppTrackerPRFullSeed";

/** Seeds one spill in place: every tracker event of a physics spill gets a
 *  fresh seed list, one seed per pattern-recognition track, helical tracks
 *  first, each kind in track order; the seeds it held are deleted. A spill
 *  whose DAQ event type is not "physics_event" is left alone; a physics
 *  spill without a list of reconstructed events is reported on standard
 *  output ("No recon events found"). `geometry` gives the seed distance and
 *  field of helical tracks (null: the framework globals do not exist, and a
 *  helical track cannot be seeded).
 *
 *  Throws Exceptions::Exception for a Data without a spill and for a null
 *  track (naming its recon event, list and index); whatever a seed builder
 *  throws passes through. Tracker events before the failing one keep their
 *  new seeds, the failing one is left empty (the seeds built for it are
 *  deleted), later ones keep what they held. */
void SeedSpill(Data* data, const SciFiGeometryHelper* geometry);

}  // namespace KELM

#endif
