#ifndef KELM_CONVERSION_PYOBJECTWRAPPER_HH
#define KELM_CONVERSION_PYOBJECTWRAPPER_HH

#include <Python.h>

#include <string>

#include <json/value.h>

#include "event/Data.hh"
#include "event/ImageData.hh"
#include "event/JobFooterData.hh"
#include "event/JobHeaderData.hh"
#include "event/RunFooterData.hh"
#include "event/RunHeaderData.hh"

namespace KELM {
namespace PyObjectWrapper {

/** Recognises the representation of a spill handed over from Python and
 *  puts an independent native copy of it into the one out-slot that belongs
 *  to that representation. Tested in this order, the first match decides:
 *   - a ROOT proxy of KELM::Data, JobHeaderData, JobFooterData,
 *     RunHeaderData, RunFooterData or ImageData: a copy-constructed object
 *     in the slot of its class (a proxy of any other class, or one whose
 *     class name cannot be read, fills nothing and raises nothing);
 *   - a capsule named "JsonCpp" holding a Json::Value: a copy in `json`;
 *   - `bytes` or `str` (subclasses included): the JSON text up to its first
 *     NUL in `text`;
 *   - `dict` (subclasses included): a new plain shallow copy in `dict`, as a
 *     new reference (null if the copy failed).
 *  Every slot must hold null on entry; on return at most one is filled and
 *  the caller owns what it holds. `py_cpp` is borrowed and left unchanged.
 *  Throws Exceptions::Exception (location "PyObjectWrapper::lazy_unwrap")
 *  for a slot not null on entry, a null `py_cpp`, a capsule with a null
 *  document, and any other object; no slot is filled when it throws, and
 *  no Python error is left pending on any path but one: a KeyboardInterrupt
 *  or MemoryError raised by the Python code it runs (a proxy's Class_Name,
 *  a dict subclass's keys) stays set and throws PyErrorPending. */
void lazy_unwrap(PyObject* py_cpp, PyObject** dict, std::string** text, Json::Value** json, Data** data,
                 JobHeaderData** job_header, JobFooterData** job_footer, RunHeaderData** run_header,
                 RunFooterData** run_footer, ImageData** image);

/** Why lazy_unwrap, having returned normally, filled no slot for `py_cpp`,
 *  in words for an error message: "the KELM::Data proxy holds a null
 *  pointer", "the proxy holds a KELM::Spill, none of KELM::Data, ...", "the
 *  proxy holds a KELM::Data but its Class_Name() did not answer ...", "the
 *  dict could not be copied". Runs no Python code. */
std::string why_not_unwrapped(PyObject* py_cpp);

/** Sets `*cpp_object` to a new T copy-constructed from the native object of
 *  the ROOT proxy `py_object` when the proxy's `Class_Name()` is exactly
 *  `class_name` and the proxy really holds a `class_name` (see
 *  held_object_as); leaves it untouched otherwise, and for a Data whose
 *  spill holds a track that another track list holds too (see
 *  SharedTrackPlace). The proxy's reference count is unchanged. Throws Exceptions::Exception (location
 *  "PyObjectWrapper::lazy_unwrap", Python error cleared) when `Class_Name`
 *  cannot be called or does not return a string, and when the proxy holds
 *  a null object; throws PyErrorPending, the error left set, when the call
 *  raised KeyboardInterrupt or MemoryError. */
template <typename T>
void unwrap_root_object_proxy(PyObject* py_object, T** cpp_object, std::string class_name);

/** A new reference to a ROOT proxy of `cpp_object` as class `class_name`;
 *  the proxy owns the object and deletes it when Python destroys it. The
 *  Python module "ROOT" is imported on the first call of each T, once only.
 *  Throws Exceptions::Exception (location
 *  "PyObjectWrapper::wrap_root_object_proxy<class_name>", Python error
 *  cleared) for a null object, when "ROOT" could not be imported, and when
 *  no proxy could be made; the object then still belongs to the caller.
 *  A KeyboardInterrupt or MemoryError on the way throws PyErrorPending
 *  instead, the error left set.
 *  Threads making their first call at the same time do not deadlock: they
 *  wait for the one import with the interpreter lock released. */
template <typename T>
PyObject* wrap_root_object_proxy(T* cpp_object, std::string class_name);

/** True if `proxy`'s `Class_Name()` is exactly `class_name`. Throws
 *  Exceptions::Exception (location "PyObjectWrapper::lazy_unwrap", Python
 *  error cleared) when the method cannot be called or gives no string, and
 *  PyErrorPending (error left set) when it raised KeyboardInterrupt or
 *  MemoryError. */
bool has_class_name(PyObject* proxy, const std::string& class_name);

/** What a ROOT proxy holds, seen as one class. */
struct HeldObject {
  /** Whether the proxy's C++ type is that class or derived from it. */
  bool is_class;
  /** The address of the object's part of that class; null when `is_class`
   *  is false or the proxy holds a null pointer. */
  void* address;
};

/** Whether the ROOT proxy `proxy` holds an object of class `class_name` (or
 *  of a class derived from it: a Python subclass of a ROOT class holds one),
 *  by the C++ type that the bridge knows for the proxy rather than by
 *  anything the proxy says about itself; and where that object's
 *  `class_name` part is. No Python code runs and no Python error is left. */
HeldObject held_object_as(PyObject* proxy, const std::string& class_name);

// The calls into ROOT's Python bridge, in one place so that the bridge can
// be swapped here alone.

/** The qualified name of the C++ class of the ROOT proxy `proxy`, as the
 *  bridge knows it; empty, with no Python error left, if it has none. */
std::string root_object_proxy_class(PyObject* proxy);

/** True if `py_object` is a ROOT object proxy (a bound C++ instance). */
bool is_root_object_proxy(PyObject* py_object);

/** The address of the native object that the ROOT proxy `proxy` holds
 *  (null for a proxy of a null pointer); its reference count is unchanged. */
void* root_object_proxy_address(PyObject* proxy);

/** A new reference to a ROOT proxy of the object at `address` as class
 *  `class_name`, owned by Python if `python_owns`; null with a Python error
 *  set if it cannot be made. */
PyObject* make_root_object_proxy(void* address, const std::string& class_name, bool python_owns);

/** A new reference to the Python module "ROOT", freshly imported, with its
 *  C++ side set up so that proxies can be made; null if either failed, with
 *  the Python error cleared unless it is a KeyboardInterrupt or MemoryError
 *  (see PyErrorMustPropagate), which stays set. */
PyObject* import_root_module() noexcept;

}  // namespace PyObjectWrapper
}  // namespace KELM

#include "conversion/PyObjectWrapper-inl.hh"

#endif
