#ifndef KELM_HOST_RUNHEADERDATA_HH
#define KELM_HOST_RUNHEADERDATA_HH

#include "host/RecordBase.hh"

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
