#ifndef KELM_CHUNKS_PYLINERANGES_HH
#define KELM_CHUNKS_PYLINERANGES_HH

// KELM._chunks.line_range: where the lines of a byte range of a JSON lines
// file start and end, and how many there are, found without Python.
#include <Python.h>

namespace KELM {
namespace PyChunks {

extern const char kLineRangeDoc[];
PyObject* line_range(PyObject* module, PyObject* args);

}  // namespace PyChunks
}  // namespace KELM

#endif
