#ifndef KELM_SEEDING_STRAIGHTSEED_HH
#define KELM_SEEDING_STRAIGHTSEED_HH

#include "event/SciFiSeed.hh"
#include "event/SciFiStraightPRTrack.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {

/** A new 4-parameter seed (x, px/pz, y, py/pz) for `track`, carrying its fit
 *  covariance as two uncorrelated 2x2 blocks, as stored, multiplied by the
 *  straight variance factors of `geometry` if it gives any (null: none).
 *  The caller owns the seed. Throws Exceptions::Exception when the fit
 *  covariance holds fewer than 8 values. */
SciFiSeed* MakeStraightSeed(SciFiStraightPRTrack* track, const SciFiGeometryHelper* geometry);

}  // namespace KELM

#endif
