#ifndef KELM_EVENT_JOBHEADERDATA_HH
#define KELM_EVENT_JOBHEADERDATA_HH

#include "event/RecordBase.hh"

namespace KELM {

/** Start of a job. Not a spill: maps refuse to process it. */
class JobHeaderData : public RecordBase {
 public:
  JobHeaderData() = default;
  ~JobHeaderData() override = default;

  ClassDefOverride(JobHeaderData, 1)
};

}  // namespace KELM

#endif
