#ifndef KELM_EVENT_DATA_HH
#define KELM_EVENT_DATA_HH

#include <atomic>

#include "TObject.h"

#include "event/Spill.hh"

namespace KELM {

/** One unit of map processing: a container that owns one spill. */
class Data : public TObject {
 public:
  Data();
  /** Deep copy: the copy owns a copy of the spill. */
  Data(const Data& other);
  Data& operator=(const Data& other);
  /** Deletes the spill. */
  ~Data() override;

  /** The spill held, or null. */
  Spill* GetSpill() const { return _spill; }
  /** Replaces (and deletes) the spill held; takes ownership. */
  void SetSpill(Spill* spill);

  /** Number of Data objects alive in the process (leak checks). */
  static long LiveInstances() { return _live_instances.load(); }

 private:
  Spill* _spill = nullptr;
  static std::atomic<long> _live_instances;  //! not streamed

  ClassDefOverride(Data, 1)
};

}  // namespace KELM

#endif
