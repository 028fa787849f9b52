#ifndef KELM_EVENT_SHAREDTRACKS_HH
#define KELM_EVENT_SHAREDTRACKS_HH

#include <string>

#include "event/Data.hh"

namespace KELM {

/** Where the first pattern-recognition track of the spill of `data` stands
 *  that more than one track list holds (twice in one list, in two events,
 *  or in an event of another spill too), as "recon event 2, helical track
 *  1"; empty when each track is held by its own list alone. A spill built
 *  that way has no one owner for that track, and the seeds of its lists
 *  would not say which list a seed's track is. */
std::string SharedTrackPlace(const Data& data);

}  // namespace KELM

#endif
