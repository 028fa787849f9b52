#ifndef KELM_SEEDING_TRACKERSEEDGEOMETRY_HH
#define KELM_SEEDING_TRACKERSEEDGEOMETRY_HH

#include <map>
#include <string>

#include "core/Exception.hh"
#include "services/SciFiGeometryHelper.hh"

namespace KELM {

/** What a helical seed needs of its tracker: the seed distance d (the z at
 *  which the s-z line is evaluated) and the axial field B. */
struct TrackerSeedGeometry {
  double seed_distance;
  double axial_field;
};

/** d and B of `tracker` in `geometry`. Throws Exceptions::Exception, with
 *  `location` as its location, when `geometry` is null (the framework
 *  globals do not exist), or when the tracker has no seed distance or no
 *  TrackerRecord. */
inline TrackerSeedGeometry LookUpTrackerSeedGeometry(const SciFiGeometryHelper* geometry, int tracker,
                                                     const char* location) {
  if (!geometry) {
    throw Exceptions::Exception(
        Exceptions::recoverable,
        "The framework globals do not exist, so the tracker geometry is unknown: birth must run before process",
        location);
  }
  double seed_distance = 0.;
  try {
    seed_distance = geometry->GetSeedDistance(tracker);
  } catch (const Exceptions::Exception& exc) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                "Tracker " + std::to_string(tracker) +
                                    " has no seed distance in the tracker geometry (" + exc.GetMessage() + ")",
                                location);
  }
  const std::map<int, TrackerRecord>& records = geometry->GetTrackerRecords();
  const auto record = records.find(tracker);
  if (record == records.end()) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                "Tracker " + std::to_string(tracker) +
                                    " has no TrackerRecord in the tracker geometry, so its axial field is unknown",
                                location);
  }
  return {seed_distance, record->second.axial_field};
}

}  // namespace KELM

#endif
