/*
 * Finds the program's lasting copy of a spill member name by comparing the given text with a fixed
 * table, so that a caller can keep the pointer without copying the name.
 */
#include "json/SpillJsonMembers.hh"

#include <array>

#include "json/SpillJsonAddress.hh"

namespace KELM {

const char* SpillJsonMemberName(std::string_view name) {
  using namespace SpillJsonMember;
  // Views of the literals, whose data() is the literal itself.
  static const std::array<std::string_view, 24> names = {kDaqEventType,
                                                         kRunNumber,
                                                         kSpillNumber,
                                                         kReconEvents,
                                                         kErrors,
                                                         kSciFiEvent,
                                                         kSeeds,
                                                         kTrackerNumber,
                                                         kCharge,
                                                         kPosition,
                                                         kMomentum,
                                                         kRadius,
                                                         kSzSlope,
                                                         kSzIntercept,
                                                         kFitCovariance,
                                                         kTrackModel,
                                                         kStateVector,
                                                         kCovariance,
                                                         kPrTrack,
                                                         kX,
                                                         kY,
                                                         kZ,
                                                         TrackListKey(TrackList::helical),
                                                         TrackListKey(TrackList::straight)};
  // A name missing from this table still reads correctly: StringToJson then lets the Json::Value
  // copy it. A new spill member therefore belongs here only to save that copy.
  for (const std::string_view known : names) {
    // Returns the table's own text, not the argument's, which may view a parser buffer that the
    // next document overwrites. The literal also ends in a null character, which a string_view
    // does not promise.
    if (known == name) return known.data();
  }
  // Only whole names match: "seeds" is found, while "seed" ends here.
  return nullptr;
}

}  // namespace KELM
