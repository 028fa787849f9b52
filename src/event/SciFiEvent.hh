#ifndef KELM_EVENT_SCIFIEVENT_HH
#define KELM_EVENT_SCIFIEVENT_HH

#include <cstddef>
#include <vector>

#include "TObject.h"

#include "event/SciFiHelicalPRTrack.hh"
#include "event/SciFiSeed.hh"
#include "event/SciFiStraightPRTrack.hh"

namespace KELM {

/** The two lists of pattern-recognition tracks of a tracker event, numbered
 *  as the track model of the seeds made from their tracks, so that files and
 *  arrays give a list and a track model in one coding. */
enum class TrackList : int { straight = SciFiSeed::kStraight, helical = SciFiSeed::kHelical };

/** The tracker record of one reconstructed event. Owns its helical and
 *  straight pattern-recognition tracks and its seeds. A track that several
 *  lists hold (added twice, or to two events) is deleted by the last of
 *  them to let it go (see TrackHolders). */
class SciFiEvent : public TObject {
 public:
  SciFiEvent() = default;
  /** Deep copy. A copied seed whose track belongs to `other` refers to the
   *  copy's track at the same position instead; one that refers to a track
   *  elsewhere keeps it. */
  SciFiEvent(const SciFiEvent& other);
  SciFiEvent& operator=(const SciFiEvent& other);
  ~SciFiEvent() override;

  /** A copy of the list of helical tracks, in stored order; the event
   *  keeps ownership of the tracks. */
  std::vector<SciFiHelicalPRTrack*> helical_tracks() const { return _helical_tracks; }
  /** A copy of the list of straight tracks, in stored order; the event
   *  keeps ownership of the tracks. */
  std::vector<SciFiStraightPRTrack*> straight_tracks() const { return _straight_tracks; }
  /** True if `track` is one of the event's own helical or straight tracks. */
  bool holds_track(const TObject* track) const;
  /** The seeds, in stored order; the event keeps ownership. */
  const std::vector<SciFiSeed*>& seeds() const { return _seeds; }

  /** Appends a track; the event takes ownership, shared with any other
   *  list that holds it. */
  void add_helical_track(SciFiHelicalPRTrack* track);
  /** Appends a track; the event takes ownership, shared with any other
   *  list that holds it. */
  void add_straight_track(SciFiStraightPRTrack* track);
  /** True, with `*list` and `*index` set, when a track of the event is
   *  held by another list too (or twice by this event's); false
   *  otherwise, the two unchanged. */
  bool find_shared_track(TrackList* list, std::size_t* index) const;
  /** Counts the event's lists among the holders of their tracks, as
   *  adding them does. A read from a ROOT file fills the lists without
   *  counting, and the dictionary's read rule calls this right after it;
   *  nothing else is to. */
  void hold_read_tracks();

  /** Deletes the seeds held; the event then holds none. */
  void clear_seeds();
  /** Replaces the seed list. Seeds held before and not in `seeds` are
   *  deleted; the event owns the new ones from then on. */
  void assign_seeds(std::vector<SciFiSeed*> seeds);

 private:
  void clear_all();

  std::vector<SciFiHelicalPRTrack*> _helical_tracks;
  std::vector<SciFiStraightPRTrack*> _straight_tracks;
  std::vector<SciFiSeed*> _seeds;

  ClassDefOverride(SciFiEvent, 1)
};

}  // namespace KELM

#endif
