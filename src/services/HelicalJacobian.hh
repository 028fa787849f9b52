#ifndef KELM_SERVICES_HELICALJACOBIAN_HH
#define KELM_SERVICES_HELICALJACOBIAN_HH

#include <initializer_list>
#include <string>

namespace KELM {

/** Which Jacobian carries a helical track's fit covariance to its seed, as
 *  the configuration key "helical_jacobian" names it.
 *
 *  kConvention ("convention", the default) is the seed convention: the R
 *  column of the px and py rows takes K = +q c B where d P / d R is -q c B,
 *  and the q/pz row is the derivative of m / P = 1 / pz. kDerivative
 *  ("derivative") is the derivative of the state the seed carries: -q c B
 *  in that column, and the derivative of q/pz = q m / P in its row (the
 *  convention's row times q). */
enum class HelicalJacobian : int { kConvention = 0, kDerivative = 1 };

/** The configuration's name of `jacobian`: "convention" or "derivative". */
inline const char* HelicalJacobianName(HelicalJacobian jacobian) {
  return jacobian == HelicalJacobian::kDerivative ? "derivative" : "convention";
}

/** True, with `*jacobian` set, when `name` is "convention" or
 *  "derivative"; false otherwise, `*jacobian` unchanged. */
inline bool HelicalJacobianNamed(const std::string& name, HelicalJacobian* jacobian) {
  for (const HelicalJacobian each : {HelicalJacobian::kConvention, HelicalJacobian::kDerivative}) {
    if (name == HelicalJacobianName(each)) {
      *jacobian = each;
      return true;
    }
  }
  return false;
}

}  // namespace KELM

#endif
