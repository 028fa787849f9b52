#ifndef KELM_HOST_RUNFOOTERDATA_HH
#define KELM_HOST_RUNFOOTERDATA_HH

#include "host/RecordBase.hh"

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
