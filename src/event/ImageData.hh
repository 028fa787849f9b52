#ifndef KELM_EVENT_IMAGEDATA_HH
#define KELM_EVENT_IMAGEDATA_HH

#include "event/RecordBase.hh"

namespace KELM {

/** A monitoring image taken during a run. Not a spill: maps refuse to process it. */
class ImageData : public RecordBase {
 public:
  ImageData() = default;
  ~ImageData() override = default;

  ClassDefOverride(ImageData, 1)
};

}  // namespace KELM

#endif
