#ifndef KELM_CHUNKS_PYSPILLNUMBERS_HH
#define KELM_CHUNKS_PYSPILLNUMBERS_HH

// KELM._chunks.SpillNumbers: the numbers of a line kelm-seed does not read.
#include <Python.h>

namespace KELM {
namespace PyChunks {

/** The type SpillNumbers, over a SpillNumberScanner. */
extern PyTypeObject spill_numbers_type;

}  // namespace PyChunks
}  // namespace KELM

#endif
