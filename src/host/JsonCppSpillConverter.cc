/*
 * Builds a spill from a JSON document; release() passes ownership to the caller.
 */
#include "host/JsonCppSpillConverter.hh"

#include "host/SpillJsonReader.hh"

namespace KELM {

Data* JsonCppSpillConverter::_convert(const Json::Value* doc) const { return ReadSpillDocument(*doc).release(); }

}  // namespace KELM
