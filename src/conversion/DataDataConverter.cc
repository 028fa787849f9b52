/*
 * Duplicates a spill with Data's copy constructor, into a new object.
 */
#include "conversion/DataDataConverter.hh"

namespace KELM {

Data* DataDataConverter::_convert(const Data* data) const { return new Data(*data); }

}  // namespace KELM
