#ifndef KELM_JSON_JSONWRAPPER_HH
#define KELM_JSON_JSONWRAPPER_HH

#include <string>
#include <string_view>

#include <json/value.h>

namespace KELM {

/** The deepest nesting the host's JSON readers accept: a value inside this
 *  many arrays and objects (the root counting as the first level) is
 *  read, one level deeper is refused. jsoncpp's own default. */
constexpr int kJsonNestingLimit = 1000;

/** JSON text <-> document. */
class JsonWrapper {
 public:
  /** Parses `text`; throws Exceptions::Exception naming the line and column
   *  where the parse failed. Standard JSON is parsed by simdjson; anything
   *  else (NaN, Infinity, comments, integers beyond 64 bits, invalid UTF-8,
   *  malformed text) by jsoncpp, so the documents and the messages are
   *  jsoncpp's throughout. Of duplicate member names the last one counts. */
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
