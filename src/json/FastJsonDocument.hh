#ifndef KELM_JSON_FASTJSONDOCUMENT_HH
#define KELM_JSON_FASTJSONDOCUMENT_HH

#include <memory>
#include <string>

#include <simdjson.h>

namespace KELM {

/** JSON text parsed by simdjson, for the host's fast readers.
 *
 *  It accepts a subset of what the jsoncpp reader behind
 *  JsonWrapper::StringToJson accepts, and reads that subset the same way:
 *  standard JSON in valid UTF-8, no comments, no NaN or Infinity, no
 *  integers beyond 64 bits, nested no deeper than kJsonNestingLimit. Text it
 *  refuses is for the jsoncpp reader, which accepts more and names faults.
 *
 *  Texts up to a few megabytes are parsed by one parser per thread, which
 *  keeps its buffers for the next text; the document is therefore valid
 *  only until the next FastJsonDocument is made on the same thread. */
class FastJsonDocument {
 public:
  /** Parses `text`; the document keeps no reference to it. */
  explicit FastJsonDocument(const std::string& text);

  /** True when simdjson accepted the text. */
  bool parsed() const { return _parsed; }
  /** The root of the document; only when parsed(). */
  simdjson::dom::element root() const { return _root; }

 private:
  // The parser of a text too large for the thread's parser to keep.
  std::unique_ptr<simdjson::dom::parser> _own_parser;
  simdjson::dom::element _root;
  bool _parsed = false;
};

}  // namespace KELM

#endif
