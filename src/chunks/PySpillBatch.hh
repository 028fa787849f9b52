#ifndef KELM_CHUNKS_PYSPILLBATCH_HH
#define KELM_CHUNKS_PYSPILLBATCH_HH

// KELM._chunks.SpillBatch: seeded spills kept in this process for a writer.
#include <Python.h>

#include <memory>
#include <vector>

#include "event/Data.hh"
#include "rootio/SeedTable.hh"

namespace KELM {
namespace PyChunks {

/** A SpillBatch: the spills it owns, and the seed table they were
 *  appended to when the seeding kept it (null otherwise), whose rows a
 *  RunFile writes instead of making them again. */
struct SpillBatchObject {
  PyObject_HEAD
  std::vector<std::unique_ptr<Data>>* spills;
  SeedTable* rows;
};

/** The type SpillBatch. */
extern PyTypeObject spill_batch_type;

/** A new SpillBatch of `spills` and the seed table `rows` of them all, in
 *  their order (null: none); null with the error set. */
PyObject* new_spill_batch(std::vector<std::unique_ptr<Data>> spills, std::unique_ptr<SeedTable> rows = nullptr);

}  // namespace PyChunks
}  // namespace KELM

#endif
