#include "conversion/StringJsonConverter.hh"

#include "json/JsonWrapper.hh"

namespace KELM {

// Should the parse throw, the new-expression gives its storage back itself.
Json::Value* StringJsonConverter::_convert(const std::string* text) const {
  return new Json::Value(JsonWrapper::StringToJson(*text));
}

}  // namespace KELM
