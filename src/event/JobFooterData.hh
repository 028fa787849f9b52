#ifndef KELM_EVENT_JOBFOOTERDATA_HH
#define KELM_EVENT_JOBFOOTERDATA_HH

#include "event/RecordBase.hh"

namespace KELM {

/** End of a job. Not a spill: maps refuse to process it. */
class JobFooterData : public RecordBase {
 public:
  JobFooterData() = default;
  ~JobFooterData() override = default;

  ClassDefOverride(JobFooterData, 1)
};

}  // namespace KELM

#endif
