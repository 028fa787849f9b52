/*
 * Chains JSON text conversion with the spill reader and writer; release() hands the new Data over
 * as a raw pointer.
 */
#include "host/SpillJsonText.hh"

#include "host/JsonWrapper.hh"
#include "host/SpillJsonReader.hh"
#include "host/SpillJsonWriter.hh"

namespace KELM {

std::string DataToJsonText(const Data& data) { return JsonWrapper::JsonToString(WriteSpillDocument(data)); }

Data* DataFromJsonText(const std::string& text) {
  return ReadSpillDocument(JsonWrapper::StringToJson(text)).release();
}

}  // namespace KELM
