#ifndef KELM_JSON_SPILLJSONMEMBERS_HH
#define KELM_JSON_SPILLJSONMEMBERS_HH

#include <string_view>

namespace KELM {

/** The member names of the spill document (docs/spill-format.md), spelled
 *  here once for the reader and the writers; the keys of the two track
 *  lists are TrackListKey's (host/SpillJsonAddress.hh). */
namespace SpillJsonMember {
inline constexpr char kDaqEventType[] = "daq_event_type";
inline constexpr char kRunNumber[] = "run_number";
inline constexpr char kSpillNumber[] = "spill_number";
inline constexpr char kReconEvents[] = "recon_events";
inline constexpr char kErrors[] = "errors";
inline constexpr char kSciFiEvent[] = "sci_fi_event";
inline constexpr char kSeeds[] = "seeds";
inline constexpr char kTrackerNumber[] = "tracker_number";
inline constexpr char kCharge[] = "charge";
inline constexpr char kPosition[] = "position";
inline constexpr char kMomentum[] = "momentum";
inline constexpr char kRadius[] = "radius";
inline constexpr char kSzSlope[] = "sz_slope";
inline constexpr char kSzIntercept[] = "sz_intercept";
inline constexpr char kFitCovariance[] = "fit_covariance";
inline constexpr char kTrackModel[] = "track_model";
inline constexpr char kStateVector[] = "state_vector";
inline constexpr char kCovariance[] = "covariance";
inline constexpr char kPrTrack[] = "pr_track";
inline constexpr char kX[] = "x";
inline constexpr char kY[] = "y";
inline constexpr char kZ[] = "z";
}  // namespace SpillJsonMember

/** The one copy of `name` when it is a member name of the spill document,
 *  a text that lasts as long as the program (so a Json::Value can keep it
 *  as a StaticString, without a copy of its own); null for any other name. */
const char* SpillJsonMemberName(std::string_view name);

}  // namespace KELM

#endif
