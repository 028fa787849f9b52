#include "conversion/PyDictStringConverter.hh"

#include "conversion/PyErrorPending.hh"
#include "conversion/PyReference.hh"
#include "conversion/PyText.hh"
#include "core/Exception.hh"

namespace KELM {

namespace {

// The Python error, if any, is reported by the exception alone: left set, it
// would surface later as an unrelated SystemError. A Ctrl-C or an exhausted
// memory is the user's, not the spill's, and goes back to Python as it is.
[[noreturn]] void Fail(const char* message) {
  ThrowIfPyErrorMustPropagate();
  PyErr_Clear();
  throw Exceptions::Exception(Exceptions::recoverable, message, "PyDictStringConverter::_convert");
}

// A new reference to a callable `json.dumps`, looked up afresh on each call.
PyReference DumpsFunction() {
  PyReference json(PyImport_ImportModule("json"));
  if (!json) Fail("Failed to import json");
  PyReference dumps(PyObject_GetAttrString(json.get(), "dumps"));
  json.reset();
  if (!dumps || !PyCallable_Check(dumps.get())) Fail("Failed to get dumps function");
  return dumps;
}

}  // namespace

std::string* PyDictStringConverter::_convert(const PyObject* dict) const {
  // The C API takes no pointer to const; the dict is only read.
  PyObject* object = const_cast<PyObject*>(dict);
  if (!PyDict_Check(object)) Fail("PyDict was NULL");
  PyReference dumps = DumpsFunction();
  PyReference result(PyObject_CallFunction(dumps.get(), "O", object));
  dumps.reset();
  const char* text = result ? PyTextOf(result.get()) : nullptr;
  if (!text) Fail("Failed to extract string from dumps output");
  return new std::string(text);
}

}  // namespace KELM
