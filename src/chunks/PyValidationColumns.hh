#ifndef KELM_CHUNKS_PYVALIDATIONCOLUMNS_HH
#define KELM_CHUNKS_PYVALIDATIONCOLUMNS_HH

// The readers of KELM._chunks that kelm-seed validate reads its files with:
// the track lines of a truth file, and the seeds of a byte range of a
// seeded JSON lines file, as columns of numbers; each with its docstring
// for the module table.
#include <Python.h>

namespace KELM {
namespace PyChunks {

extern const char kTruthColumnsDoc[];
PyObject* truth_columns(PyObject* module, PyObject* args);

extern const char kSeedColumnsDoc[];
PyObject* seed_columns(PyObject* module, PyObject* args, PyObject* kwds);

}  // namespace PyChunks
}  // namespace KELM

#endif
