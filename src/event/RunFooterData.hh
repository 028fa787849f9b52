#ifndef KELM_EVENT_RUNFOOTERDATA_HH
#define KELM_EVENT_RUNFOOTERDATA_HH

#include "event/RecordBase.hh"

namespace KELM {

/** End of a run. Not a spill: maps refuse to process it. */
class RunFooterData : public RecordBase {
 public:
  RunFooterData() = default;
  ~RunFooterData() override = default;

  ClassDefOverride(RunFooterData, 1)
};

}  // namespace KELM

#endif
