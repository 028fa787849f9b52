#ifndef KELM_CONVERSION_JSONCPPSPILLCONVERTER_HH
#define KELM_CONVERSION_JSONCPPSPILLCONVERTER_HH

#include <json/value.h>

#include "core/ConverterBase.hh"
#include "event/Data.hh"

namespace KELM {

/** Spill document -> new Data (format in docs/spill-format.md). Named
 *  "JsonCppConverter". A malformed document throws Exceptions::Exception
 *  whose message names the JSON path of the fault. */
class JsonCppSpillConverter : public ConverterBase<Json::Value, Data> {
 public:
  JsonCppSpillConverter() : ConverterBase<Json::Value, Data>("JsonCppConverter") {}
  ~JsonCppSpillConverter() override = default;

  Data* _convert(const Json::Value* doc) const override;
};

}  // namespace KELM

#endif
