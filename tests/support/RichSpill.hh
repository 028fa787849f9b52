#ifndef KELM_TESTS_SUPPORT_RICHSPILL_HH
#define KELM_TESTS_SUPPORT_RICHSPILL_HH

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>

#include "event/Data.hh"
#include "json/SpillJsonAddress.hh"

namespace KELM {
namespace testing {

/** A physics spill (run 7, spill 3) holding every kind of content:
 *  event 0 with two helical tracks, one straight track and a seed for each
 *  (the second helical seed carries non-finite values, as a degenerate
 *  track gives), plus a seed without a track; event 1 with one straight
 *  track, its seed and a seed made from event 0's first helical track;
 *  event 2 without a tracker record; and an error record for two modules.
 *  Most doubles need all 17 significant digits; some are subnormal, -0,
 *  or the largest double. */
std::unique_ptr<Data> MakeRichData();

/** Where a track stands in a spill. */
struct TrackPlace {
  std::size_t event;
  TrackList list;
  std::size_t index;
  bool operator==(const TrackPlace& other) const {
    return event == other.event && list == other.list && index == other.index;
  }
};
std::ostream& operator<<(std::ostream& out, const TrackPlace& place);

/** The place of `track` among the tracks of `spill`, or nothing. */
std::optional<TrackPlace> PlaceOf(const Spill& spill, const TObject* track);

/** True if `a` and `b` are the same double bit for bit (so -0 is not +0),
 *  or both NaN. */
bool SameBits(double a, double b);

/** Expects `actual` to hold the same spill as `expected`: every field, the
 *  doubles bit for bit (NaN matches NaN), and each seed's track at the same
 *  place in `actual` as in `expected`. */
void ExpectSameData(const Data& expected, const Data& actual);

}  // namespace testing
}  // namespace KELM

#endif
