#ifndef KELM_SERVICES_SCIFIGEOMETRYHELPER_HH
#define KELM_SERVICES_SCIFIGEOMETRYHELPER_HH

#include <map>
#include <utility>

#include "services/HelicalJacobian.hh"
#include "services/SeedCovariance.hh"

namespace KELM {

/** What the seeding needs to know of one tracker's field. */
struct TrackerRecord {
  /** Solenoid field along z, in the framework's field unit (Units::kTesla
   *  is 1 T), so that c·B·R with R in mm is a momentum in MeV/c. */
  double axial_field = 0.;
};

/** Geometry of the scintillating-fibre trackers, and how helical seeds
 *  are made in it. */
class SciFiGeometryHelper {
 public:
  SciFiGeometryHelper(std::map<int, double> seed_distances, std::map<int, TrackerRecord> records,
                      HelicalJacobian helical_jacobian = HelicalJacobian::kConvention,
                      SeedCovariance seed_covariance = {})
      : _seed_distances(std::move(seed_distances)),
        _records(std::move(records)),
        _helical_jacobian(helical_jacobian),
        _seed_covariance(std::move(seed_covariance)) {}

  /** The z (mm) at which the seeds of `tracker` are made; throws
   *  Exceptions::Exception for a tracker the geometry does not know. */
  double GetSeedDistance(int tracker) const;

  /** Tracker number -> record. */
  const std::map<int, TrackerRecord>& GetTrackerRecords() const { return _records; }

  /** The Jacobian that carries a helical track's fit covariance to its
   *  seed (the configuration's "helical_jacobian"). */
  HelicalJacobian GetHelicalJacobian() const { return _helical_jacobian; }

  /** The order of the helical propagation and the variance factors of
   *  each track model (the configuration's "helical_covariance" and
   *  "covariance_inflation"). */
  const SeedCovariance& GetSeedCovariance() const { return _seed_covariance; }

 private:
  std::map<int, double> _seed_distances;
  std::map<int, TrackerRecord> _records;
  HelicalJacobian _helical_jacobian;
  SeedCovariance _seed_covariance;
};

}  // namespace KELM

#endif
