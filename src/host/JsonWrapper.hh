#ifndef KELM_HOST_JSONWRAPPER_HH
#define KELM_HOST_JSONWRAPPER_HH

#include <string>
#include <string_view>

#include <json/value.h>

namespace KELM {

/** JSON text <-> document. */
class JsonWrapper {
 public:
  /** Parses `text`; throws Exceptions::Exception naming the line and column
   *  where the parse failed. */
  static Json::Value StringToJson(const std::string& text);
  /** Compact one-line text of `doc`. */
  static std::string JsonToString(const Json::Value& doc);
  /** The member `key` of the object `object`, or null; unlike operator[],
   *  it adds nothing to the object. */
  static const Json::Value* FindMember(const Json::Value& object, std::string_view key) {
    return object.find(key.data(), key.data() + key.size());
  }
};

}  // namespace KELM

#endif
