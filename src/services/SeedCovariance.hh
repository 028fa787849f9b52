#ifndef KELM_SERVICES_SEEDCOVARIANCE_HH
#define KELM_SERVICES_SEEDCOVARIANCE_HH

#include <string>
#include <vector>

namespace KELM {

/** How far a helical track's fit covariance is carried to its seed, as the
 *  configuration key "helical_covariance" names it.
 *
 *  kLinear ("linear", the default) is J C J^T. kSecondOrder
 *  ("second_order", only with the derivative Jacobian) adds the term the
 *  curvature of the helix gives for Gaussian fit parameters:
 *  V_ab = (J C J^T)_ab + 1/2 tr(H_a C H_b C), H_a the Hessian of state
 *  entry a by the fit parameters. The state stays the track's. */
enum class HelicalCovariance : int { kLinear = 0, kSecondOrder = 1 };

/** The configuration's name of `covariance`: "linear" or "second_order". */
inline const char* HelicalCovarianceName(HelicalCovariance covariance) {
  return covariance == HelicalCovariance::kSecondOrder ? "second_order" : "linear";
}

/** True, with `*covariance` set, when `name` is "linear" or
 *  "second_order"; false otherwise, `*covariance` unchanged. */
inline bool HelicalCovarianceNamed(const std::string& name, HelicalCovariance* covariance) {
  for (const HelicalCovariance each : {HelicalCovariance::kLinear, HelicalCovariance::kSecondOrder}) {
    if (name == HelicalCovarianceName(each)) {
      *covariance = each;
      return true;
    }
  }
  return false;
}

/** What is done to a seed's covariance beyond its Jacobian: the order of
 *  the helical propagation and the per-component variance factors of the
 *  configuration's "covariance_inflation". A seed covariance V becomes
 *  D V D with D = diag(sqrt(f)), f the factors of its track model (5 for a
 *  helical seed, 4 for a straight one; none given: V as it is), so that the
 *  variance of component i is multiplied by f_i and every correlation and
 *  the positive definiteness stay. */
struct SeedCovariance {
  HelicalCovariance helical = HelicalCovariance::kLinear;
  /** Empty, or the 5 factors of (x, px, y, py, q/pz). */
  std::vector<double> helical_inflation;
  /** Empty, or the 4 factors of (x, dx/dz, y, dy/dz). */
  std::vector<double> straight_inflation;
};

}  // namespace KELM

#endif
