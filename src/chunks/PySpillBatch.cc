/*
 * Defines the Python object that holds the seeded spills of a chunk, with their seed table if
 * there is one, until a run file writes them. new_spill_batch takes over both, deallocation
 * deletes both, and len() gives the number of spills.
 */
#include "chunks/PySpillBatch.hh"

#include <new>
#include <utility>

#include "chunks/PyStaticType.hh"

namespace KELM {
namespace PyChunks {
namespace {

void spill_batch_dealloc(PyObject* self) {
  delete reinterpret_cast<SpillBatchObject*>(self)->spills;
  delete reinterpret_cast<SpillBatchObject*>(self)->rows;
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t spill_batch_length(PyObject* self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<SpillBatchObject*>(self)->spills->size());
}

PySequenceMethods spill_batch_sequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = spill_batch_length;
  return methods;
}();

}  // namespace

PyTypeObject spill_batch_type = [] {
  PyTypeObject type = static_type("KELM._chunks.SpillBatch", sizeof(SpillBatchObject), spill_batch_dealloc,
                                  "The seeded spills of a chunk, kept in this process for RunFile.write.");
  type.tp_as_sequence = &spill_batch_sequence;
  return type;
}();

PyObject* new_spill_batch(std::vector<std::unique_ptr<Data>> spills, std::unique_ptr<SeedTable> rows) {
  auto* batch = PyObject_New(SpillBatchObject, &spill_batch_type);
  if (!batch) return nullptr;
  // PyObject_New leaves the fields unset and deallocation deletes both, so both are assigned
  // before the batch can be dropped; a null `spills` is harmless to delete.
  batch->rows = rows.release();
  batch->spills = new (std::nothrow) std::vector<std::unique_ptr<Data>>(std::move(spills));
  if (!batch->spills) {
    Py_DECREF(batch);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(batch);
}

}  // namespace PyChunks
}  // namespace KELM
