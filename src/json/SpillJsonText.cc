/*
 * Turns spills into JSON text and back, reading with the fast parser first and jsoncpp's tree
 * second.
 */
#include "json/SpillJsonText.hh"

#include "json/FastJsonDocument.hh"
#include "json/JsonWrapper.hh"
#include "json/SpillJsonReader.hh"
#include "json/SpillJsonWriter.hh"

namespace KELM {

std::string DataToJsonText(const Data& data, JsonNonFinite non_finite) { return WriteSpillText(data, non_finite); }

Data* DataFromJsonText(const std::string& text) {
  // Null means only that the parser refused the text; a parsed but invalid spill throws here,
  // skipping the second read.
  if (Data* data = DataFromFastJsonText(text)) return data;
  // What simdjson refuses, jsoncpp reads or names the fault of.
  return ReadSpillDocument(JsonWrapper::StringToJson(text)).release();
}

Data* DataFromFastJsonText(const std::string& text) {
  const FastJsonDocument fast(text);
  return fast.parsed() ? ReadSpillDocument(fast).release() : nullptr;
}

}  // namespace KELM
