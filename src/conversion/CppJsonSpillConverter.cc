/*
 * Writes a spill as a JSON document in a new heap object.
 */
#include "conversion/CppJsonSpillConverter.hh"

#include "json/SpillJsonWriter.hh"

namespace KELM {

Json::Value* CppJsonSpillConverter::_convert(const Data* data) const {
  return new Json::Value(WriteSpillDocument(*data));
}

}  // namespace KELM
