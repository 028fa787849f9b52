#ifndef KELM_EVENT_SCIFISEED_HH
#define KELM_EVENT_SCIFISEED_HH

#include "TMatrixT.h"
#include "TObject.h"
#include "TRef.h"

#include "event/SessionReference.hh"

namespace KELM {

/** A Kalman-filter seed: state vector (n×1), covariance (n×n), the tracker
 *  number, the track model and a reference to the pattern-recognition track
 *  it was made from. */
class SciFiSeed : public TObject {
 public:
  /** The track model of a seed: which pattern-recognition track it was made
   *  from, and so what its state holds. */
  enum TrackModel : int {
    /** From a straight track: (x, dx/dz, y, dy/dz), 4 entries. */
    kStraight = 0,
    /** From a helical track: (x, px, y, py, q/pz), 5 entries. */
    kHelical = 1,
  };

  SciFiSeed() = default;
  ~SciFiSeed() override = default;

  void setTrackerNumber(int tracker) { _tracker = tracker; }
  /** A TrackModel, stored as an int. */
  void setTrackModel(int model) { _track_model = model; }
  /** Stores a copy. */
  void setStateVector(TMatrixT<double> state) {
    _state_vector.ResizeTo(state);
    _state_vector = state;
  }
  /** Stores a copy. */
  void setCovariance(TMatrixT<double> covariance) {
    _covariance.ResizeTo(covariance);
    _covariance = covariance;
  }
  /** Keeps a TRef to `track`; the seed does not own it. */
  void setPRTrackRef(TObject* track) { PointReference(_pr_track, track); }

  int getTrackerNumber() const { return _tracker; }
  int getTrackModel() const { return _track_model; }
  const TMatrixT<double>& getStateVector() const { return _state_vector; }
  const TMatrixT<double>& getCovariance() const { return _covariance; }
  /** The referenced track, or null. */
  TObject* getPRTrack() const { return _pr_track.GetObject(); }

 private:
  int _tracker = 0;
  int _track_model = 0;
  TMatrixT<double> _state_vector;
  TMatrixT<double> _covariance;
  TRef _pr_track;

  ClassDefOverride(SciFiSeed, 1)
};

}  // namespace KELM

#endif
