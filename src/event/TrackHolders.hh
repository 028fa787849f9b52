#ifndef KELM_EVENT_TRACKHOLDERS_HH
#define KELM_EVENT_TRACKHOLDERS_HH

namespace KELM {

/** What tracker events do with the holder counts of their tracks (defined
 *  with SciFiEvent, the one class that keeps them). */
class TrackHolding;

/** How many track lists of tracker events hold a pattern-recognition
 *  track, so that a track put into two lists (twice into one, or into the
 *  events of two spills, as Python may do through the proxies) is deleted
 *  once, by the last list that lets it go. Tracks an event reads or copies
 *  are counted as it adds them, and so are those it streams in from a
 *  ROOT file (SciFiEvent::hold_read_tracks, after the read). A copy of
 *  a track is held by no list: the count is not copied. Not persistent. */
class TrackHolders {
 public:
  TrackHolders() = default;
  TrackHolders(const TrackHolders&) {}
  TrackHolders& operator=(const TrackHolders&) { return *this; }
  ~TrackHolders() = default;

  /** One more list holds the track. */
  void add() { ++_count; }
  /** One list lets the track go; true when no list holds it any more (it is
   *  then to be deleted). */
  bool release() { return --_count <= 0; }
  /** True when more than one list holds the track. */
  bool shared() const { return _count > 1; }

 private:
  int _count = 0;
};

}  // namespace KELM

#endif
