#ifndef KELM_SEEDING_HELICALSEED_HH
#define KELM_SEEDING_HELICALSEED_HH

#include "event/SciFiHelicalPRTrack.hh"
#include "event/SciFiSeed.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {

/** A new 5-parameter seed (x, px, y, py, q/pz) for `track`, its covariance
 *  the fit covariance (circle, then s-z) carried through the Jacobian at the
 *  tracker's seed distance and field in `geometry`: the seed convention, or
 *  the derivative of the seed's state, as `geometry` says
 *  (GetHelicalJacobian), to first order or, with the derivative, to second
 *  (GetSeedCovariance; see HelicalStateHessians), then multiplied by the
 *  helical variance factors, if any. The fit covariance is read from its
 *  first 13 values, the circle and s-z blocks, uncorrelated; only the second
 *  order, and only for a track that carries 19 values or more, reads the
 *  block between them as well (values 13 to 18). Values past those it reads
 *  are ignored. The caller owns the seed. Throws
 *  Exceptions::Exception when `geometry` is null (the framework globals do
 *  not exist), when the tracker has no seed distance or no TrackerRecord, or
 *  when the fit covariance holds fewer than 13 values. */
SciFiSeed* MakeHelicalSeed(SciFiHelicalPRTrack* track, const SciFiGeometryHelper* geometry);

}  // namespace KELM

#endif
