#ifndef KELM_SEEDING_SEEDSLOTS_HH
#define KELM_SEEDING_SEEDSLOTS_HH

namespace KELM {

/** Named indices of the seed matrices, so that code filling them reads like
 *  the physics: J(kPx, kR) is d px / d R. */
namespace SeedSlot {

/** Entries of a helical seed's state vector (x, px, y, py, kappa = q/pz):
 *  the rows of its covariance and of the propagation Jacobian. */
enum Helical : int { kX = 0, kPx = 1, kY = 2, kPy = 3, kKappa = 4, kHelicalSize = 5 };

/** Fit parameters of a helical track (circle centre x, circle centre y,
 *  radius R, s-z intercept c0, s-z slope m): the rows of the fit covariance
 *  and the columns of the propagation Jacobian. */
enum HelicalFit : int { kCentreX = 0, kCentreY = 1, kR = 2, kC0 = 3, kM = 4, kHelicalFitSize = 5 };

/** Entries of a straight seed's state vector (x, px/pz, y, py/pz), and the
 *  rows of its covariance. */
enum Straight : int { kStraightX = 0, kGradientX = 1, kStraightY = 2, kGradientY = 3, kStraightSize = 4 };

}  // namespace SeedSlot
}  // namespace KELM

#endif
