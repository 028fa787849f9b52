#ifndef KELM_CONVERSION_PYTEXT_HH
#define KELM_CONVERSION_PYTEXT_HH

#include <Python.h>

namespace KELM {

/** The characters of a `bytes` or `str` object (subclasses included), a
 *  `str` as UTF-8; null, with a Python error set, for a `str` that cannot be
 *  encoded and for any other object. Valid while `object` lives. */
inline const char* PyTextOf(PyObject* object) {
  if (PyBytes_Check(object)) return PyBytes_AsString(object);
  return PyUnicode_AsUTF8(object);
}

}  // namespace KELM

#endif
