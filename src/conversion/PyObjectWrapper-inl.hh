#ifndef KELM_CONVERSION_PYOBJECTWRAPPER_INL_HH
#define KELM_CONVERSION_PYOBJECTWRAPPER_INL_HH

#include <string>

#include "conversion/PyErrorPending.hh"
#include "conversion/PyOnce.hh"
#include "core/Exception.hh"
#include "event/SharedTracks.hh"

namespace KELM {
namespace PyObjectWrapper {

// Whether a native object may be taken as a map's input: a Data whose spill
// holds a track that another list holds too may not (SharedTrackPlace);
// why_not_unwrapped says so.
inline bool takeable(const Data& data) { return SharedTrackPlace(data).empty(); }
template <typename T>
bool takeable(const T&) {
  return true;
}

template <typename T>
void unwrap_root_object_proxy(PyObject* py_object, T** cpp_object, std::string class_name) {
  if (!has_class_name(py_object, class_name)) return;
  // Class_Name() is only what the proxy says; a look-alike that claims our
  // name must not have its memory read as our class.
  const HeldObject held = held_object_as(py_object, class_name);
  if (!held.is_class) return;
  const T* native = static_cast<const T*>(held.address);
  // A proxy of a null pointer has nothing to copy.
  if (!native) {
    throw Exceptions::Exception(Exceptions::recoverable, "ObjectProxy held a null pointer",
                                "PyObjectWrapper::lazy_unwrap");
  }
  if (takeable(*native)) *cpp_object = new T(*native);
}

template <typename T>
PyObject* wrap_root_object_proxy(T* cpp_object, std::string class_name) {
  const std::string location = "PyObjectWrapper::wrap_root_object_proxy<" + class_name + ">";
  if (!cpp_object) throw Exceptions::Exception(Exceptions::recoverable, "Cpp data was NULL", location);
  // Tried once per process, whatever the outcome; the module is kept for
  // the life of the process. The import runs Python code, so concurrent
  // first calls wait for it with the interpreter lock released.
  static PyOnce<PyObject*> root_import;
  PyObject* const root_module = root_import.get(import_root_module);
  if (!root_module) {
    // Set only for the thread whose import was interrupted.
    ThrowIfPyErrorMustPropagate();
    throw Exceptions::Exception(Exceptions::recoverable, "Failed to import ROOT", location);
  }
  PyObject* proxy = make_root_object_proxy(cpp_object, class_name, true);
  if (!proxy) {
    ThrowIfPyErrorMustPropagate();
    PyErr_Clear();
    throw Exceptions::Exception(Exceptions::recoverable, "Could not convert " + class_name + " to PyRoot", location);
  }
  return proxy;
}

}  // namespace PyObjectWrapper
}  // namespace KELM

#endif
