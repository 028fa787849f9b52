#ifndef KELM_FRAMEWORK_MAPBASEPROCESSPYOBJ_INL_HH
#define KELM_FRAMEWORK_MAPBASEPROCESSPYOBJ_INL_HH

#include "framework/Exception.hh"

namespace KELM {

// Temporary: Python input lands with the object wrapping.
template <typename T>
PyObject* MapBase<T>::process_pyobj(PyObject*) const {
  throw Exceptions::Exception(Exceptions::recoverable, "process_pyobj is not available yet",
                              "MapBase::process_pyobj");
}

}  // namespace KELM

#endif
