#ifndef KELM_CHUNKS_PYSTATICTYPE_HH
#define KELM_CHUNKS_PYSTATICTYPE_HH

#include <Python.h>

namespace KELM {
namespace PyChunks {

/** A static type of KELM._chunks, holding one reference to itself so that
 *  it is never deallocated; the caller fills in the rest. */
inline PyTypeObject static_type(const char* name, Py_ssize_t size, destructor dealloc, const char* doc) {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_name = name;
  type.tp_basicsize = size;
  type.tp_dealloc = dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = doc;
  return type;
}

/** A static type, as static_type, that Python makes instances of: the
 *  generic tp_new, then `init`, with `methods` and the attributes `getset`. */
inline PyTypeObject constructible_type(const char* name, Py_ssize_t size, destructor dealloc, const char* doc,
                                       PyMethodDef* methods, PyGetSetDef* getset, initproc init) {
  PyTypeObject type = static_type(name, size, dealloc, doc);
  type.tp_methods = methods;
  type.tp_getset = getset;
  type.tp_init = init;
  type.tp_new = PyType_GenericNew;
  return type;
}

}  // namespace PyChunks
}  // namespace KELM

#endif
