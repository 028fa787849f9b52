/*
 * Chains two converters to make a spill from a Python dict, with JSON text in between.
 */
#include "conversion/PyDictDataConverter.hh"

#include <memory>
#include <string>

#include "conversion/PyDictStringConverter.hh"
#include "conversion/StringDataConverter.hh"

namespace KELM {

Data* PyDictDataConverter::_convert(const PyObject* dict) const {
  // Owned here, so the text is freed even if the second conversion throws.
  const std::unique_ptr<const std::string> text(PyDictStringConverter().convert(dict));
  return StringDataConverter().convert(text.get());
}

}  // namespace KELM
