#ifndef KELM_CORE_UNITS_HH
#define KELM_CORE_UNITS_HH

namespace KELM {

/** The units of the framework: lengths in mm, momenta in MeV/c, times in
 *  ns. Magnetic fields are kept in the unit in which c·B·R, R in mm, is a
 *  momentum in MeV/c. */
namespace Units {

/** The speed of light in mm/ns. */
constexpr double kSpeedOfLight = 299.792458;

/** A field of 1 T in the framework's field unit: c·(1 T)·(1 mm) is
 *  0.299792458 MeV/c, the transverse momentum of a track of radius 1 mm. */
constexpr double kTesla = 0.001;

}  // namespace Units
}  // namespace KELM

#endif
