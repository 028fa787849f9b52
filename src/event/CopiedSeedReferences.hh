#ifndef KELM_EVENT_COPIEDSEEDREFERENCES_HH
#define KELM_EVENT_COPIEDSEEDREFERENCES_HH

#include <cstddef>

#include "event/SciFiEvent.hh"

namespace KELM {

/** After `count` tracker events were copied (`copies[i]` a copy of
 *  `originals[i]`, for i below `count`; either may be null): points every seed of the copies that refers to a
 *  track of one of the originals at the copy of that track, the one in the
 *  same place. A copy whose references lead back into the original would be
 *  corrupted once the original is gone.
 *
 *  Seeds that refer to a track of their own event, or to none, are left
 *  alone, and so are those whose track is none of the originals'. The map
 *  from originals to copies is built only when some seed refers to a track
 *  outside its own event. */
void RepointCopiedSeeds(const SciFiEvent* const* originals, SciFiEvent* const* copies, std::size_t count);

}  // namespace KELM

#endif
