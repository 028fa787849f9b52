#ifndef KELM_HOST_JSONWRAPPER_HH
#define KELM_HOST_JSONWRAPPER_HH

#include <string>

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
};

}  // namespace KELM

#endif
