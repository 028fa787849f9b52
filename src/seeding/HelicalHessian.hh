#ifndef KELM_SEEDING_HELICALHESSIAN_HH
#define KELM_SEEDING_HELICALHESSIAN_HH

#include <array>

#include "seeding/SeedSlots.hh"
#include "seeding/SmallMatrix.hh"

namespace KELM {

/** A 5x5 matrix over the fit parameters (centre x, centre y, R, c0, m). */
using HelicalFitMatrix = SmallMatrix<SeedSlot::kHelicalFitSize, SeedSlot::kHelicalFitSize>;

/** The Hessians of the helical seed state, one per state entry:
 *  H[a](k, l) = d^2 state_a / (d p_k d p_l), p = (centre x, centre y, R,
 *  c0, m), state = (x, px, y, py, q/pz). */
using HelicalHessians = std::array<HelicalFitMatrix, SeedSlot::kHelicalSize>;

/** The helix that the Hessians are taken of: charge q, radius R, s-z
 *  intercept c0 and slope m, seed distance d and axial field B (in the
 *  unit in which c B R is a momentum). */
struct HelixParameters {
  int q;
  double R;
  double c0;
  double m;
  double d;
  double B;
};

/** The Hessians of the state x = x_c + R cos phi, px = -P sin phi,
 *  y = y_c + R sin phi, py = P cos phi, q/pz = q m / P with P = -q c B R
 *  and phi = (c0 + m d) / R. With s = c0 + m d, u(phi) standing for cos phi
 *  (x) or sin phi (y), and u', u'' its derivatives by phi, the circle terms
 *  are, for k, l among (R, c0, m),
 *
 *    d^2 (R u) / dp_k dp_l = u' (delta_kR phi_l + delta_lR phi_k)
 *                            + R u'' phi_k phi_l + R u' phi_kl,
 *
 *  phi_R = -s / R^2, phi_c0 = 1 / R, phi_m = d / R, phi_RR = 2 s / R^3,
 *  phi_Rc0 = -1 / R^2, phi_Rm = -d / R^2 and the other phi_kl 0. Since
 *  P = -q c B R, px = q c B (R sin phi) and py = -q c B (R cos phi) have the
 *  Hessians of y and x times q c B and -q c B. For q/pz = q m / P:
 *  d^2/dR^2 = 2 q m / (P R^2), d^2/dR dm = -q / (P R), d^2/dm^2 = 0. The
 *  centre coordinates enter linearly, so their rows and columns are 0. */
HelicalHessians HelicalStateHessians(const HelixParameters& helix);

/** The second-order term of the propagated covariance for Gaussian fit
 *  parameters of covariance C: T_ab = 1/2 tr(H_a C H_b C). With the state
 *  expanded to second order, f(p + e) = f(p) + J e + 1/2 e^T H e, and
 *  e ~ N(0, C), the odd moments of e vanish and cov(e^T A e, e^T B e) =
 *  2 tr(A C B C), so cov(f_a, f_b) = (J C J^T)_ab + T_ab. */
HelicalFitMatrix SecondOrderCovarianceTerm(const HelicalHessians& hessians, const HelicalFitMatrix& C);

}  // namespace KELM

#endif
