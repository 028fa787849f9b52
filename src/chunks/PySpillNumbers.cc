/*
 * Wraps a SpillNumberScanner as a Python object: scan() feeds it the next piece of text, and two
 * read-only attributes report what it has found so far. Each object owns one scanner on the heap,
 * created by __init__ and deleted with the object. The method and the getters reach it through
 * scanner_of, which turns a missing scanner into a ValueError, so they need only pass its null on.
 */
#include "chunks/PySpillNumbers.hh"

#include <cstddef>
#include <new>
#include <optional>
#include <string_view>

#include "chunks/PyStaticType.hh"
#include "chunks/SpillNumbers.hh"

namespace KELM {
namespace PyChunks {
namespace {

struct SpillNumbersObject {
  PyObject_HEAD
  SpillNumberScanner* scanner;
};

int spill_numbers_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, ":SpillNumbers", const_cast<char**>(keywords))) return -1;
  auto* numbers = reinterpret_cast<SpillNumbersObject*>(self);
  // Python may call __init__ again on a live object: the old scanner goes and the scan starts
  // afresh. On the first call the generic tp_new has zeroed the field, and deleting null does
  // nothing.
  delete numbers->scanner;
  numbers->scanner = new (std::nothrow) SpillNumberScanner();
  if (!numbers->scanner) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

void spill_numbers_dealloc(PyObject* self) {
  delete reinterpret_cast<SpillNumbersObject*>(self)->scanner;
  Py_TYPE(self)->tp_free(self);
}

// Null, with ValueError set, for an object made by __new__ alone or whose scanner could not be
// allocated.
SpillNumberScanner* scanner_of(PyObject* self) {
  SpillNumberScanner* scanner = reinterpret_cast<SpillNumbersObject*>(self)->scanner;
  if (!scanner) PyErr_SetString(PyExc_ValueError, "the SpillNumbers is not initialised");
  return scanner;
}

PyObject* spill_numbers_scan(PyObject* self, PyObject* piece) {
  SpillNumberScanner* scanner = scanner_of(self);
  if (!scanner) return nullptr;
  Py_buffer view;
  // Takes any contiguous bytes-like object; the view keeps its memory in place until the release
  // below.
  if (PyObject_GetBuffer(piece, &view, PyBUF_SIMPLE) < 0) return nullptr;
  scanner->Scan(std::string_view(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)));
  PyBuffer_Release(&view);
  Py_RETURN_NONE;
}

// Tests whether there is a number, not its value: a run number of 0 comes back as 0, not None.
PyObject* known_number(std::optional<int> number) {
  if (!number) Py_RETURN_NONE;
  return PyLong_FromLong(*number);
}

PyObject* spill_numbers_run(PyObject* self, void*) {
  SpillNumberScanner* scanner = scanner_of(self);
  return scanner ? known_number(scanner->RunNumber()) : nullptr;
}

PyObject* spill_numbers_spill(PyObject* self, void*) {
  SpillNumberScanner* scanner = scanner_of(self);
  return scanner ? known_number(scanner->SpillNumber()) : nullptr;
}

PyMethodDef spill_numbers_methods[] = {
    {"scan", spill_numbers_scan, METH_O, "Scans the next piece (bytes) of the text."}, {nullptr, nullptr, 0, nullptr}};

PyGetSetDef spill_numbers_getset[] = {
    {"run_number", spill_numbers_run, nullptr, "The run number the text gives, or None (see the class).", nullptr},
    {"spill_number", spill_numbers_spill, nullptr, "The spill number the text gives, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

PyTypeObject spill_numbers_type = constructible_type(
    "KELM._chunks.SpillNumbers", sizeof(SpillNumbersObject), spill_numbers_dealloc,
    "SpillNumbers(): the run and spill numbers of a spill's JSON text, scanned piece by piece as kelm-seed "
    "finds them in a line it does not read: the first member \"run_number\" and the first \"spill_number\" "
    "whose value is an integer, each None unless it fits 32 bits.",
    spill_numbers_methods, spill_numbers_getset, spill_numbers_init);

}  // namespace PyChunks
}  // namespace KELM
