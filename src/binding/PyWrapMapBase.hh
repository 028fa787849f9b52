#ifndef KELM_BINDING_PYWRAPMAPBASE_HH
#define KELM_BINDING_PYWRAPMAPBASE_HH

#include <Python.h>
#include <structmember.h>

#include <string>

namespace KELM {

/** Makes the map class MAP (a MapBase<Data> with a default constructor)
 *  into one Python type with the methods `birth(datacards)`, `death()` and
 *  `process(data)` and the attribute `can_convert`. Each Python instance owns
 *  one MAP. An extension module's init function calls
 *  `PyWrapMapBaseModInit` once; everything else here is the type's slots and
 *  tables, which live as long as the process. */
template <class MAP>
class PyWrapMapBase {
 public:
  /** The instance record of the Python type. */
  struct PyWrappedMap {
    PyObject_HEAD
    /** Owned; null until `__init__` has run. */
    MAP* map;
    /** Owned reference; null until `__init__` has run or after deletion. */
    PyObject* can_convert;
  };

  /** Readies the type and returns a new module "_<class_name>" holding it
   *  under `class_name`; null with the Python error set on failure. Each
   *  docstring that is not empty replaces the default one. */
  static PyObject* PyWrapMapBaseModInit(std::string class_name, std::string class_docstring,
                                        std::string birth_docstring, std::string death_docstring,
                                        std::string process_docstring);

 private:
  /** `birth(datacards)`: configures the map from one text, positional or
   *  keyword. Returns None; ValueError with `what()` for a std::exception,
   *  SystemError for anything else. */
  static PyObject* birth(PyObject* self, PyObject* args, PyObject* kwds);
  /** `death()`: ends the run; arguments are accepted and ignored. Errors as
   *  for `birth`. */
  static PyObject* death(PyObject* self, PyObject* args, PyObject* kwds);
  /** `process(data)`: a new ROOT proxy of the processed spill, owned by
   *  Python. A KeyboardInterrupt or MemoryError raised in Python on the way
   *  is raised unchanged; whatever else `process_pyobj` throws becomes
   *  ValueError (a std::exception, with `what()`) or SystemError. */
  static PyObject* process(PyObject* self, PyObject* args, PyObject* kwds);

  /** tp_new: a zero-filled instance without a map. */
  static PyObject* _new(PyTypeObject* type, PyObject* args, PyObject* kwds);
  /** tp_init: creates the map and sets `can_convert` to True, each only if
   *  not there yet. A failure to create the map raises MemoryError
   *  (allocation) or ValueError (another std::exception). */
  static int _init(PyObject* self, PyObject* args, PyObject* kwds);
  /** tp_dealloc: deletes the map, releases `can_convert`, frees the instance. */
  static void _dealloc(PyObject* self);
  /** tp_traverse: visits `can_convert`, the one object an instance holds. */
  static int _traverse(PyObject* self, visitproc visit, void* arg);
  /** tp_clear: releases `can_convert`, breaking a cycle through it; the map
   *  stays until the instance is deallocated. */
  static int _clear(PyObject* self);

  /** The instance's map, or null with ValueError set if `__init__` has not
   *  made one. */
  static MAP* _initialised_map(PyObject* self);
  /** Sets the Python error for the exception being handled: ValueError with
   *  `what()` for a std::exception, SystemError with `unknown_error` for
   *  anything else. Call from inside a catch block only. */
  static void _set_python_error(const char* unknown_error);
  /** `function` as the entry of a method table (flagged METH_KEYWORDS). */
  static PyCFunction _as_method(PyCFunctionWithKeywords function);
  /** The type object with its fixed fields; names and docstrings are added
   *  by PyWrapMapBaseModInit. */
  static PyTypeObject _make_class_type();

  static PyTypeObject _class_type;
  static PyMethodDef _methods[4];
  static PyMemberDef _members[2];
  static PyMethodDef _module_methods[1];
  static PyModuleDef _module_def;

  static std::string _class_name;
  static std::string _module_name;
  static std::string _path_name;

  static std::string _class_docstring;
  static std::string _birth_docstring;
  static std::string _death_docstring;
  static std::string _process_docstring;
};

}  // namespace KELM

#include "binding/PyWrapMapBase-inl.hh"

#endif
