#ifndef KELM_CONVERSION_PYDICTDATACONVERTER_HH
#define KELM_CONVERSION_PYDICTDATACONVERTER_HH

#include <Python.h>

#include "core/ConverterBase.hh"
#include "event/Data.hh"

namespace KELM {

/** Python dict -> new Data, through its JSON text (PyDictStringConverter,
 *  then StringDataConverter). Named "PyDictDataConverter". The caller must
 *  hold the interpreter lock. */
class PyDictDataConverter : public ConverterBase<PyObject, Data> {
 public:
  PyDictDataConverter() : ConverterBase<PyObject, Data>("PyDictDataConverter") {}
  ~PyDictDataConverter() override = default;

 protected:
  /** A new spill built from `dict`, which is borrowed and left as it was.
   *  Failures of any link pass through unchanged, after the text has been
   *  released. */
  Data* _convert(const PyObject* dict) const override;
};

}  // namespace KELM

#endif
