#ifndef KELM_SEEDING_STRAIGHTSEED_HH
#define KELM_SEEDING_STRAIGHTSEED_HH

#include "event/SciFiSeed.hh"
#include "event/SciFiStraightPRTrack.hh"

namespace KELM {

/** A new 4-parameter seed (x, px/pz, y, py/pz) for `track`, carrying its fit
 *  covariance as two uncorrelated 2x2 blocks, as stored. The caller owns the
 *  seed. Throws Exceptions::Exception when the fit covariance holds fewer
 *  than 8 values. */
SciFiSeed* MakeStraightSeed(SciFiStraightPRTrack* track);

}  // namespace KELM

#endif
