#ifndef KELM_CONVERSION_STRINGJSONCONVERTER_HH
#define KELM_CONVERSION_STRINGJSONCONVERTER_HH

#include <string>

#include <json/value.h>

#include "core/ConverterBase.hh"

namespace KELM {

/** JSON text -> new parsed document. Named "StringJsonConverter". */
class StringJsonConverter : public ConverterBase<std::string, Json::Value> {
 public:
  StringJsonConverter() : ConverterBase<std::string, Json::Value>("StringJsonConverter") {}
  ~StringJsonConverter() override = default;

 protected:
  /** A new document parsed from `text` by JsonWrapper::StringToJson; a parse
   *  failure passes through unchanged. */
  Json::Value* _convert(const std::string* text) const override;
};

}  // namespace KELM

#endif
