#ifndef KELM_CONVERSION_DATADATACONVERTER_HH
#define KELM_CONVERSION_DATADATACONVERTER_HH

#include "core/ConverterBase.hh"
#include "event/Data.hh"

namespace KELM {

/** Data -> new Data: an independent deep copy of the spill. Named
 *  "DataDataConverter". */
class DataDataConverter : public ConverterBase<Data, Data> {
 public:
  DataDataConverter() : ConverterBase<Data, Data>("DataDataConverter") {}
  ~DataDataConverter() override = default;

 protected:
  /** A new copy of `data`; the caller owns it. */
  Data* _convert(const Data* data) const override;
};

}  // namespace KELM

#endif
