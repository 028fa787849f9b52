#ifndef KELM_CHUNKS_PYSPILLBATCH_HH
#define KELM_CHUNKS_PYSPILLBATCH_HH

// KELM._chunks.SpillBatch: seeded spills kept in this process for a writer.
#include <Python.h>

#include <memory>
#include <vector>

#include "event/Data.hh"

namespace KELM {
namespace PyChunks {

/** A SpillBatch: the spills it owns. */
struct SpillBatchObject {
  PyObject_HEAD
  std::vector<std::unique_ptr<Data>>* spills;
};

/** The type SpillBatch. */
extern PyTypeObject spill_batch_type;

/** A new SpillBatch of `spills`; null with the error set. */
PyObject* new_spill_batch(std::vector<std::unique_ptr<Data>> spills);

}  // namespace PyChunks
}  // namespace KELM

#endif
