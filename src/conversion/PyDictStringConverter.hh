#ifndef KELM_CONVERSION_PYDICTSTRINGCONVERTER_HH
#define KELM_CONVERSION_PYDICTSTRINGCONVERTER_HH

#include <Python.h>

#include <string>

#include "core/ConverterBase.hh"

namespace KELM {

/** Python dict -> new JSON text, written by Python's own `json.dumps`.
 *  Named "PyDictStringConverter". The caller must hold the interpreter lock. */
class PyDictStringConverter : public ConverterBase<PyObject, std::string> {
 public:
  PyDictStringConverter() : ConverterBase<PyObject, std::string>("PyDictStringConverter") {}
  ~PyDictStringConverter() override = default;

 protected:
  /** The text of `json.dumps(dict)` in a new string. The dict is borrowed
   *  and left as it was. Throws Exceptions::Exception at
   *  "PyDictStringConverter::_convert" with "PyDict was NULL" (not a dict),
   *  "Failed to import json", "Failed to get dumps function" or "Failed to
   *  extract string from dumps output"; a Python error raised on the way is
   *  cleared before the throw, except a KeyboardInterrupt or MemoryError,
   *  which stays set and throws PyErrorPending instead. */
  std::string* _convert(const PyObject* dict) const override;
};

}  // namespace KELM

#endif
