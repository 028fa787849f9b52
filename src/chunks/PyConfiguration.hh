#ifndef KELM_CHUNKS_PYCONFIGURATION_HH
#define KELM_CHUNKS_PYCONFIGURATION_HH

// The functions of KELM._chunks over the framework globals, the provenance
// of a run file and the log; the module table gives their docstrings.
#include <Python.h>

namespace KELM {
namespace PyChunks {

PyObject* configure(PyObject* module, PyObject* args);
PyObject* configuration(PyObject* module, PyObject* unused);
PyObject* reset_configuration(PyObject* module, PyObject* unused);
PyObject* resolved_configuration(PyObject* module, PyObject* args);
PyObject* record_provenance(PyObject* module, PyObject* args);
PyObject* root_version(PyObject* module, PyObject* unused);
PyObject* set_log_level(PyObject* module, PyObject* args);
PyObject* log_level(PyObject* module, PyObject* unused);
PyObject* set_log_file(PyObject* module, PyObject* args);
PyObject* flush_log(PyObject* module, PyObject* unused);
PyObject* divert_standard_output(PyObject* module, PyObject* args);

}  // namespace PyChunks
}  // namespace KELM

#endif
