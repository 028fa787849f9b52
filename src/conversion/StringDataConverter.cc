/*
 * Tries the direct reader first and parses a whole document only when that returns null.
 */
#include "conversion/StringDataConverter.hh"

#include <memory>

#include "conversion/JsonCppSpillConverter.hh"
#include "conversion/StringJsonConverter.hh"
#include "json/SpillJsonText.hh"

namespace KELM {

Data* StringDataConverter::_convert(const std::string* text) const {
  if (Data* data = DataFromFastJsonText(*text)) return data;
  // Owned here, so the intermediate document is freed even if the second conversion throws.
  const std::unique_ptr<const Json::Value> document(StringJsonConverter().convert(text));
  return JsonCppSpillConverter().convert(document.get());
}

}  // namespace KELM
