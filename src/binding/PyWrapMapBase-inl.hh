/*
 * Implements a Python type around a C++ map class, using static tables that Python keeps pointers
 * into. Module init fixes the names and docstrings, readies the type and puts it in a new module.
 * An instance starts without a map, gets one in `__init__`, and deletes it on deallocation; birth,
 * death and process first check that the map is there. C++ exceptions are caught in these entry
 * points and turned into Python errors, since they must not unwind through the interpreter's C
 * code.
 */
#ifndef KELM_BINDING_PYWRAPMAPBASE_INL_HH
#define KELM_BINDING_PYWRAPMAPBASE_INL_HH

#include <cstddef>
#include <exception>
#include <new>
#include <string>

#include "conversion/PyErrorPending.hh"
#include "conversion/PyReference.hh"

namespace KELM {

// ---- texts and tables -------------------------------------------------------

template <class MAP>
std::string PyWrapMapBase<MAP>::_class_name;
template <class MAP>
std::string PyWrapMapBase<MAP>::_module_name;
template <class MAP>
std::string PyWrapMapBase<MAP>::_path_name;

template <class MAP>
std::string PyWrapMapBase<MAP>::_class_docstring =
    "Class for processing the KELM data.\n\n"
    "  def __init__(self)\n"
    "    Initialise the class\n";
template <class MAP>
std::string PyWrapMapBase<MAP>::_birth_docstring =
    "Initialise the mapper based on datacards\n\n"
    " - datacards: string representation of the control variables\n";
template <class MAP>
std::string PyWrapMapBase<MAP>::_death_docstring = "Deinitialise the mapper ready for the next run\n";
template <class MAP>
std::string PyWrapMapBase<MAP>::_process_docstring =
    "Process the data\n\n"
    " - data: a KELM::Data event, either in json, string or KELM\n"
    " native representation.\n";

// Docstrings are pointed at by PyWrapMapBaseModInit, once they are final.
template <class MAP>
PyMethodDef PyWrapMapBase<MAP>::_methods[4] = {
    {"birth", _as_method(&PyWrapMapBase<MAP>::birth), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"death", _as_method(&PyWrapMapBase<MAP>::death), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"process", _as_method(&PyWrapMapBase<MAP>::process), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// T_OBJECT_EX makes reading a null can_convert raise AttributeError, as after `del`. The zero
// flags leave the attribute writable and deletable from Python.
template <class MAP>
PyMemberDef PyWrapMapBase<MAP>::_members[2] = {
    {"can_convert", T_OBJECT_EX, offsetof(PyWrappedMap, can_convert), 0,
     "Returns true if the module can do conversions, else false (or non-existent)"},
    {nullptr, 0, 0, 0, nullptr}};

// Holds just the terminating entry: the module offers the type and no functions of its own.
template <class MAP>
PyMethodDef PyWrapMapBase<MAP>::_module_methods[1] = {{nullptr, nullptr, 0, nullptr}};

// The name is set by PyWrapMapBaseModInit.
template <class MAP>
PyModuleDef PyWrapMapBase<MAP>::_module_def = {PyModuleDef_HEAD_INIT,
                                               nullptr,
                                               "Please import the class directly from the KELM module.",
                                               -1,
                                               _module_methods,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr};

// Filled in when the library is loaded, before module init can run. It takes only the addresses of
// the method and member tables, so the order in which these statics are initialised does not
// matter.
template <class MAP>
PyTypeObject PyWrapMapBase<MAP>::_class_type = PyWrapMapBase<MAP>::_make_class_type();

template <class MAP>
PyCFunction PyWrapMapBase<MAP>::_as_method(PyCFunctionWithKeywords function) {
  // Python calls the entry with the signature its flags announce.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <class MAP>
PyTypeObject PyWrapMapBase<MAP>::_make_class_type() {
  // Value initialisation leaves every slot not set below null; PyType_Ready later inherits some of
  // them from the base type, among them the tp_alloc that _new calls.
  PyTypeObject type{};
  // A static type holds one reference to itself, so it is never deallocated.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_basicsize = sizeof(PyWrappedMap);
  type.tp_itemsize = 0;
  // can_convert may hold any object, and so close a cycle through the
  // instance: the type takes part in garbage collection.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  type.tp_dealloc = &PyWrapMapBase<MAP>::_dealloc;
  type.tp_traverse = &PyWrapMapBase<MAP>::_traverse;
  type.tp_clear = &PyWrapMapBase<MAP>::_clear;
  // Has to match the garbage collection flag: such instances are allocated with a collector header
  // in front of them, which a plain object free would not take into account.
  type.tp_free = PyObject_GC_Del;
  type.tp_new = &PyWrapMapBase<MAP>::_new;
  type.tp_init = &PyWrapMapBase<MAP>::_init;
  type.tp_methods = _methods;
  type.tp_members = _members;
  return type;
}

// ---- module init ------------------------------------------------------------

template <class MAP>
PyObject* PyWrapMapBase<MAP>::PyWrapMapBaseModInit(std::string class_name, std::string class_docstring,
                                                   std::string birth_docstring, std::string death_docstring,
                                                   std::string process_docstring) {
  try {
    if (!class_docstring.empty()) _class_docstring = class_docstring;
    if (!birth_docstring.empty()) _birth_docstring = birth_docstring;
    if (!death_docstring.empty()) _death_docstring = death_docstring;
    if (!process_docstring.empty()) _process_docstring = process_docstring;
    // For the class name MapCppTrackerPRFullSeed the module is _MapCppTrackerPRFullSeed and the
    // path _MapCppTrackerPRFullSeed.MapCppTrackerPRFullSeed. Python takes the type's `__module__`
    // from the part before the last dot.
    _class_name = class_name;
    _module_name = "_" + class_name;
    _path_name = _module_name + "." + class_name;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  // The indices follow the order of _methods: birth, death, process. Python keeps these raw
  // pointers, so the strings must not be modified after this point; a reallocation would leave the
  // type with dangling texts.
  _methods[0].ml_doc = _birth_docstring.c_str();
  _methods[1].ml_doc = _death_docstring.c_str();
  _methods[2].ml_doc = _process_docstring.c_str();
  _class_type.tp_doc = _class_docstring.c_str();
  _class_type.tp_name = _path_name.c_str();

  // Needs the name and the method table in place, because it builds the type's dictionary from
  // them.
  if (PyType_Ready(&_class_type) < 0) return nullptr;
  _module_def.m_name = _module_name.c_str();
  PyReference module(PyModule_Create2(&_module_def, PYTHON_API_VERSION));
  if (!module) return nullptr;
  // Takes a new reference for the module and leaves the type's own one alone, so there is nothing
  // to give back on failure.
  if (PyModule_AddObjectRef(module.get(), _class_name.c_str(), reinterpret_cast<PyObject*>(&_class_type)) < 0) {
    return nullptr;
  }
  return module.release();
}

// ---- type slots ---------------------------------------------------------------

template <class MAP>
PyObject* PyWrapMapBase<MAP>::_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<PyWrappedMap*>(self)->map = nullptr;
  return self;
}

template <class MAP>
int PyWrapMapBase<MAP>::_init(PyObject* self, PyObject*, PyObject*) {
  auto* wrapped = reinterpret_cast<PyWrappedMap*>(self);
  // Python code may call `__init__` again on the same instance; the map is then kept, together
  // with whatever birth has set up in it.
  if (!wrapped->map) {
    try {
      wrapped->map = new MAP();
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return -1;
    } catch (...) {
      _set_python_error("Caught an unknown error during __init__");
      return -1;
    }
  }
  if (!wrapped->can_convert) {
    Py_INCREF(Py_True);
    wrapped->can_convert = Py_True;
  }
  return 0;
}

template <class MAP>
void PyWrapMapBase<MAP>::_dealloc(PyObject* self) {
  // Must come first, so that a collection started by the releases below cannot traverse a
  // half-destroyed instance.
  PyObject_GC_UnTrack(self);
  auto* wrapped = reinterpret_cast<PyWrappedMap*>(self);
  delete wrapped->map;
  wrapped->map = nullptr;
  Py_CLEAR(wrapped->can_convert);
  // Goes through the actual type, which may be a Python subclass with its own tp_free.
  Py_TYPE(self)->tp_free(self);
}

template <class MAP>
int PyWrapMapBase<MAP>::_traverse(PyObject* self, visitproc visit, void* arg) {
  // Py_VISIT skips null and returns from this function at once if the visitor gives a non-zero
  // result.
  Py_VISIT(reinterpret_cast<PyWrappedMap*>(self)->can_convert);
  return 0;
}

template <class MAP>
int PyWrapMapBase<MAP>::_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<PyWrappedMap*>(self)->can_convert);
  return 0;
}

// ---- methods -------------------------------------------------------------------

template <class MAP>
PyObject* PyWrapMapBase<MAP>::birth(PyObject* self, PyObject* args, PyObject* kwds) {
  // The map is missing when, for example, a Python subclass defines `__init__` without calling the
  // base one.
  MAP* map = _initialised_map(self);
  if (!map) return nullptr;
  static char* keywords[] = {const_cast<char*>("datacards"), nullptr};
  const char* datacards = nullptr;
  // The "s" format takes a str without embedded null characters and lends its UTF-8 buffer, which
  // belongs to the argument; the std::string made below is a copy.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|", keywords, &datacards)) return nullptr;
  try {
    map->birth(std::string(datacards));
  } catch (...) {
    _set_python_error("Caught an unknown error during birth");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class MAP>
PyObject* PyWrapMapBase<MAP>::death(PyObject* self, PyObject*, PyObject*) {
  MAP* map = _initialised_map(self);
  if (!map) return nullptr;
  try {
    map->death();
  } catch (...) {
    _set_python_error("Caught an unknown error during birth");
    return nullptr;
  }
  Py_RETURN_NONE;
}

template <class MAP>
PyObject* PyWrapMapBase<MAP>::process(PyObject* self, PyObject* args, PyObject* kwds) {
  MAP* map = _initialised_map(self);
  if (!map) return nullptr;
  static char* keywords[] = {const_cast<char*>("data"), nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|", keywords, &data)) return nullptr;
  // `data` is a borrowed reference, while the result is passed on to Python as it is.
  // PyErrorPending needs its own handler ahead of the general one, which would overwrite the
  // Python error already set.
  try {
    return map->process_pyobj(data);
  } catch (const PyErrorPending&) {
    // The Python error that it reports is set already.
    return nullptr;
  } catch (...) {
    _set_python_error("Caught an unknown error during process");
    return nullptr;
  }
}

// ---- helpers -------------------------------------------------------------------

template <class MAP>
MAP* PyWrapMapBase<MAP>::_initialised_map(PyObject* self) {
  MAP* map = reinterpret_cast<PyWrappedMap*>(self)->map;
  if (!map) PyErr_SetString(PyExc_ValueError, "self was not initialised properly");
  return map;
}

template <class MAP>
void PyWrapMapBase<MAP>::_set_python_error(const char* unknown_error) {
  // Rethrows the exception that the caller is handling so that its type can be told apart here,
  // once for all entry points. With no exception in flight, `throw;` would end the process through
  // std::terminate.
  try {
    throw;
  } catch (const std::exception& exc) {
    PyErr_SetString(PyExc_ValueError, exc.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, unknown_error);
  }
}

}  // namespace KELM

#endif
