/*
 * Lets Python manage the framework globals, add provenance to a ROOT file and steer the log. Where
 * a native call stands in a try block, raise_caught turns its exception into a Python error, as a
 * C++ exception must not pass through the interpreter's C frames. The configuration functions
 * share the one set of globals: configure makes it, configuration reads its text, and after
 * reset_configuration the next configure makes it anew.
 */
#include "chunks/PyConfiguration.hh"

#include <string>

#include "chunks/PyNativeCall.hh"
#include "rootio/ProvenanceRecord.hh"
#include "services/Globals.hh"
#include "services/Squeak.hh"

namespace KELM {
namespace PyChunks {

// ---- the framework globals --------------------------------------------------

PyObject* configure(PyObject*, PyObject* args) {
  // While globals exist the text is not even looked at: the earlier configuration stays in force
  // and None is returned.
  const char* configuration = nullptr;
  if (!PyArg_ParseTuple(args, "s:configure", &configuration)) return nullptr;
  try {
    // As the seeding map's birth: the first configuration makes the globals.
    if (!Globals::HasInstance()) GlobalsManager::InitialiseGlobals(configuration);
  } catch (...) {
    // `true` puts the exception's what() in the ValueError; resolved_configuration leaves it out
    // and gives GetMessage() alone.
    return raise_caught(PyExc_ValueError, true);
  }
  Py_RETURN_NONE;
}

PyObject* configuration(PyObject*, PyObject*) {
  const std::string text = Globals::GetConfiguration();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* reset_configuration(PyObject*, PyObject*) {
  GlobalsManager::DeleteGlobals();
  Py_RETURN_NONE;
}

PyObject* resolved_configuration(PyObject*, PyObject* args) {
  const char* configuration = nullptr;
  if (!PyArg_ParseTuple(args, "s:resolved_configuration", &configuration)) return nullptr;
  std::string text;
  try {
    text = GlobalsManager::ResolvedConfiguration(configuration);
  } catch (...) {
    return raise_caught(PyExc_ValueError);
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- the provenance of a run file -------------------------------------------

PyObject* record_provenance(PyObject*, PyObject* args) {
  const char* path = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "ss:record_provenance", &path, &text)) return nullptr;
  try {
    RecordProvenance(path, text);
  } catch (...) {
    // OSError is for the framework's own exceptions; raise_caught makes a bad_alloc a MemoryError
    // and other standard exceptions a RuntimeError.
    return raise_caught(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

PyObject* root_version(PyObject*, PyObject*) {
  const std::string version = RootVersion();
  return PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
}

// ---- the log ----------------------------------------------------------------

PyObject* set_log_level(PyObject*, PyObject* args) {
  int level = 0;
  if (!PyArg_ParseTuple(args, "i:set_log_level", &level)) return nullptr;
  // Checked before the cast below, so that no number outside the enumeration's range becomes a
  // threshold. With levels 0 to 4, 4 passes while -1 and 5 raise ValueError.
  if (level < Squeak::debug || level > Squeak::fatal) {
    PyErr_Format(PyExc_ValueError, "log level %d is not one of %d to %d", level, Squeak::debug, Squeak::fatal);
    return nullptr;
  }
  Squeak::setThreshold(static_cast<Squeak::errorLevel>(level));
  Py_RETURN_NONE;
}

PyObject* log_level(PyObject*, PyObject*) { return PyLong_FromLong(Squeak::threshold()); }

PyObject* set_log_file(PyObject*, PyObject* args) {
  const char* path = nullptr;
  if (!PyArg_ParseTuple(args, "s:set_log_file", &path)) return nullptr;
  try {
    Squeak::setOutputFile(path);
  } catch (...) {
    return raise_caught(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

PyObject* flush_log(PyObject*, PyObject*) { return PyBool_FromLong(Squeak::flushOutput() ? 1 : 0); }

PyObject* divert_standard_output(PyObject*, PyObject* args) {
  int divert = 0;
  // "p" takes the truth of any object, so 0, None or an empty list turns the diversion off.
  if (!PyArg_ParseTuple(args, "p:divert_standard_output", &divert)) return nullptr;
  Squeak::divertStandardOutput(divert != 0);
  Py_RETURN_NONE;
}

}  // namespace PyChunks
}  // namespace KELM
