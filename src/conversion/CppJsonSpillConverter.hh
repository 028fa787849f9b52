#ifndef KELM_CONVERSION_CPPJSONSPILLCONVERTER_HH
#define KELM_CONVERSION_CPPJSONSPILLCONVERTER_HH

#include <json/value.h>

#include "core/ConverterBase.hh"
#include "event/Data.hh"

namespace KELM {

/** Data -> new spill document (format in docs/spill-format.md). Named
 *  "CppJsonSpillConverter". */
class CppJsonSpillConverter : public ConverterBase<Data, Json::Value> {
 public:
  CppJsonSpillConverter() : ConverterBase<Data, Json::Value>("CppJsonSpillConverter") {}
  ~CppJsonSpillConverter() override = default;

  Json::Value* _convert(const Data* data) const override;
};

}  // namespace KELM

#endif
