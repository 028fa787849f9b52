/*
 * Converts a spill to a JSON document on the heap, owned by the caller.
 */
#include "host/CppJsonSpillConverter.hh"

#include "host/SpillJsonWriter.hh"

namespace KELM {

Json::Value* CppJsonSpillConverter::_convert(const Data* data) const {
  return new Json::Value(WriteSpillDocument(*data));
}

}  // namespace KELM
