#ifndef KELM_EVENT_RUNHEADERDATA_HH
#define KELM_EVENT_RUNHEADERDATA_HH

#include "event/RecordBase.hh"

namespace KELM {

/** Start of a run. Not a spill: maps refuse to process it. */
class RunHeaderData : public RecordBase {
 public:
  RunHeaderData() = default;
  ~RunHeaderData() override = default;

  ClassDefOverride(RunHeaderData, 1)
};

}  // namespace KELM

#endif
