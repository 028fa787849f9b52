// The extension module KELM._chunks: kelm-seed's native road. A chunk of
// spills is read, seeded and written here in one call, with the interpreter
// lock released, and only what the run needs comes back to Python. The
// module links neither ROOT's Python bridge nor anything that starts ROOT's
// interpreter before a ROOT file is written. This file holds the module's
// table; each type and each group of functions has its own file.
#include <Python.h>

#include <utility>

#include "chunks/ChunkSeeder.hh"
#include "chunks/PyConfiguration.hh"
#include "chunks/PyLineRanges.hh"
#include "chunks/PyRunFiles.hh"
#include "chunks/PySeedEntries.hh"
#include "chunks/PySpillBatch.hh"
#include "chunks/PySpillNumbers.hh"
#include "chunks/PyTextBuffer.hh"
#include "chunks/PyValidationColumns.hh"
#include "conversion/PyReference.hh"
#include "core/Units.hh"

namespace KELM {
namespace PyChunks {
namespace {

// A function taking keywords as a method table holds it: Python calls it
// with the signature its flags announce.
PyCFunction with_keywords(PyCFunctionWithKeywords function) {
  // Goes through a pointer to a function without parameters because compilers may warn about a
  // direct cast between the two types. The entry in the table must carry METH_KEYWORDS; without it
  // Python would call the function with two arguments instead of three.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef module_methods[] = {
    {"configure", configure, METH_VARARGS,
     "configure(configuration): makes the framework globals from the JSON configuration text unless they "
     "exist, as the seeding map's birth does; ValueError for a bad configuration."},
    {"configuration", configuration, METH_NOARGS,
     "The configuration the framework globals were made from, every default filled in; '' without globals."},
    {"reset_configuration", reset_configuration, METH_NOARGS, "Deletes the framework globals, if any."},
    {"record_provenance", record_provenance, METH_VARARGS,
     "record_provenance(path, text): the TNamed 'provenance' with the title `text` added to the closed ROOT file "
     "`path`; OSError, one line, if it cannot be."},
    {"root_version", root_version, METH_NOARGS, "The version of ROOT the native side was built against."},
    {"resolved_configuration", resolved_configuration, METH_VARARGS,
     "resolved_configuration(configuration): what a configuration text configures, every default filled in; "
     "ValueError naming the offending key."},
    {"set_log_level", set_log_level, METH_VARARGS, "set_log_level(level): the lowest level the log writes (0-4)."},
    {"log_level", log_level, METH_NOARGS, "The lowest level the log writes (0 debug to 4 fatal)."},
    {"flush_log", flush_log, METH_NOARGS,
     "flush_log(): writes out what the log holds; False once writing it has failed since its output was set."},
    {"set_log_file", set_log_file, METH_VARARGS,
     "set_log_file(path): the log appended to the file; '' for standard error. OSError if it cannot be opened."},
    {"divert_standard_output", divert_standard_output, METH_VARARGS,
     "divert_standard_output(divert): what the native side writes to standard output goes to the log at level "
     "info while `divert` is true."},
    {"line_range", line_range, METH_VARARGS, kLineRangeDoc},
    {"seed_lines", with_keywords(seed_lines), METH_VARARGS | METH_KEYWORDS, kSeedLinesDoc},
    {"seed_text", with_keywords(seed_text), METH_VARARGS | METH_KEYWORDS, kSeedTextDoc},
    {"seed_file", with_keywords(seed_file), METH_VARARGS | METH_KEYWORDS, kSeedFileDoc},
    {"seed_entries", with_keywords(seed_entries), METH_VARARGS | METH_KEYWORDS, kSeedEntriesDoc},
    {"truth_columns", truth_columns, METH_VARARGS, kTruthColumnsDoc},
    {"seed_columns", with_keywords(seed_columns), METH_VARARGS | METH_KEYWORDS, kSeedColumnsDoc},
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) {
  for (PyTypeObject* type :
       {&spill_batch_type, &run_file_type, &run_file_merger_type, &spill_numbers_type, &text_buffer_type}) {
    if (PyType_Ready(type) < 0) return -1;
  }
  if (PyModule_AddObjectRef(module, "SpillBatch", reinterpret_cast<PyObject*>(&spill_batch_type)) < 0 ||
      PyModule_AddObjectRef(module, "RunFile", reinterpret_cast<PyObject*>(&run_file_type)) < 0 ||
      PyModule_AddObjectRef(module, "RunFileMerger", reinterpret_cast<PyObject*>(&run_file_merger_type)) < 0 ||
      PyModule_AddObjectRef(module, "SpillNumbers", reinterpret_cast<PyObject*>(&spill_numbers_type)) < 0 ||
      PyModule_AddObjectRef(module, "TextBuffer", reinterpret_cast<PyObject*>(&text_buffer_type)) < 0) {
    return -1;
  }
  // The units a caller without ROOT's Python bridge needs (KELM.Units has them all).
  for (const auto& [name, value] : {std::pair<const char*, double>{"SPEED_OF_LIGHT", Units::kSpeedOfLight},
                                    std::pair<const char*, double>{"TESLA", Units::kTesla}}) {
    const PyReference number(PyFloat_FromDouble(value));
    if (!number || PyModule_AddObjectRef(module, name, number.get()) < 0) return -1;
  }
  return PyModule_AddStringConstant(module, "ORIGIN_NOTE", kOriginNote);
}

// Python runs the exec slot once the module object exists; a result of -1 there makes the import
// fail with the error set. The pair of zeros ends the list.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

// The 0 after the description is the size of the state per module: there is none, as the types and
// the mutex belong to the process. Initialisation in several phases does not allow a negative
// size.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "KELM._chunks",
                          "kelm-seed's native road: chunks of spills read, seeded and written in one call each, "
                          "without ROOT's Python bridge (see KELM.execution.seeding).",
                          0,
                          module_methods,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace
}  // namespace PyChunks
}  // namespace KELM

/** Module init, run at `import KELM._chunks`: multi-phase, the module made
 *  by exec_module. The name is the one Python looks for. */
PyMODINIT_FUNC PyInit__chunks() {  // NOLINT(bugprone-reserved-identifier)
  return PyModuleDef_Init(&KELM::PyChunks::module_def);
}
