#ifndef KELM_CHUNKS_PYSEEDENTRIES_HH
#define KELM_CHUNKS_PYSEEDENTRIES_HH

// The seeding entries of KELM._chunks: a chunk of spills read, seeded and
// written in one call each, from lines, text, a byte range of a file or
// spills in memory; each with its docstring for the module table.
#include <Python.h>

namespace KELM {
namespace PyChunks {

extern const char kSeedLinesDoc[];
PyObject* seed_lines(PyObject* module, PyObject* args, PyObject* kwds);

extern const char kSeedTextDoc[];
PyObject* seed_text(PyObject* module, PyObject* args, PyObject* kwds);

extern const char kSeedFileDoc[];
PyObject* seed_file(PyObject* module, PyObject* args, PyObject* kwds);

extern const char kSeedEntriesDoc[];
PyObject* seed_entries(PyObject* module, PyObject* args, PyObject* kwds);

}  // namespace PyChunks
}  // namespace KELM

#endif
