/*
 * Looks up where a tracker's seeds are made, turning a missing entry into an exception that names
 * the tracker.
 */
#include "services/SciFiGeometryHelper.hh"

#include <string>

#include "core/Exception.hh"

namespace KELM {

double SciFiGeometryHelper::GetSeedDistance(int tracker) const {
  // Unlike operator[], find works on a const map and adds no zero distance for an unknown tracker.
  const auto found = _seed_distances.find(tracker);
  if (found == _seed_distances.end()) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                "No seed distance is known for tracker " + std::to_string(tracker),
                                "SciFiGeometryHelper::GetSeedDistance");
  }
  return found->second;
}

}  // namespace KELM
