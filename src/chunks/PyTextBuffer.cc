/*
 * Lets Python read a C++ string in place. new_text_buffer moves the string into a new object, each
 * view of it holds a reference to that object, and when the last reference goes the deallocator
 * offers the memory to RecycleJsonLinesText on the thread that dropped it. The type sets no
 * tp_new, so Python code cannot make an instance itself, and the buffer and length functions use
 * the text without a null check.
 */
#include "chunks/PyTextBuffer.hh"

#include <new>
#include <utility>

#include "chunks/PyStaticType.hh"
#include "chunks/SeededChunk.hh"

namespace KELM {
namespace PyChunks {
namespace {

TextBufferObject* as_text_buffer(PyObject* self) { return reinterpret_cast<TextBufferObject*>(self); }

void text_buffer_dealloc(PyObject* self) {
  std::string* text = as_text_buffer(self)->text;
  if (text) RecycleJsonLinesText(std::move(*text));
  delete text;
  Py_TYPE(self)->tp_free(self);
}

int text_buffer_get_buffer(PyObject* self, Py_buffer* view, int flags) {
  std::string& text = *as_text_buffer(self)->text;
  // The 1 marks the view read-only: a request for a writable one fails with BufferError.
  return PyBuffer_FillInfo(view, self, text.data(), static_cast<Py_ssize_t>(text.size()), 1, flags);
}

Py_ssize_t text_buffer_length(PyObject* self) { return static_cast<Py_ssize_t>(as_text_buffer(self)->text->size()); }

PyBufferProcs text_buffer_procs = [] {
  PyBufferProcs procs{};
  procs.bf_getbuffer = text_buffer_get_buffer;
  return procs;
}();

PySequenceMethods text_buffer_sequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = text_buffer_length;
  return methods;
}();

}  // namespace

PyTypeObject text_buffer_type = [] {
  PyTypeObject type =
      static_type("KELM._chunks.TextBuffer", sizeof(TextBufferObject), text_buffer_dealloc,
                  "The JSON lines of a seeded chunk, read as bytes through the buffer protocol (memoryview, a "
                  "stream's write); len() is their bytes. Its memory serves a later chunk once it is released.");
  type.tp_as_buffer = &text_buffer_procs;
  type.tp_as_sequence = &text_buffer_sequence;
  return type;
}();

PyObject* new_text_buffer(std::string text) {
  auto* buffer = PyObject_New(TextBufferObject, &text_buffer_type);
  if (!buffer) return nullptr;
  buffer->text = new (std::nothrow) std::string(std::move(text));
  if (!buffer->text) {
    // PyObject_New leaves the field unset, so it must be assigned before this release runs the
    // deallocator, which skips a null text.
    Py_DECREF(buffer);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(buffer);
}

}  // namespace PyChunks
}  // namespace KELM
