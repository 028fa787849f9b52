/*
 * Reads a spill from a JSON document and releases it to the caller.
 */
#include "conversion/JsonCppSpillConverter.hh"

#include "json/SpillJsonReader.hh"

namespace KELM {

Data* JsonCppSpillConverter::_convert(const Json::Value* doc) const { return ReadSpillDocument(*doc).release(); }

}  // namespace KELM
