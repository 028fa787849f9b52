#ifndef KELM_CHUNKS_PYTEXTBUFFER_HH
#define KELM_CHUNKS_PYTEXTBUFFER_HH

// KELM._chunks.TextBuffer: a chunk's JSON lines handed to Python without a
// copy, for the process that writes them.
#include <Python.h>

#include <string>

namespace KELM {
namespace PyChunks {

/** A TextBuffer: the JSON lines text it owns, read by Python through the
 *  buffer protocol (read-only, as bytes). Once the buffer and every view of
 *  it are gone, its memory goes back to the thread for the next chunk's
 *  text (RecycleJsonLinesText). */
struct TextBufferObject {
  PyObject_HEAD
  std::string* text;
};

/** The type TextBuffer. */
extern PyTypeObject text_buffer_type;

/** A new TextBuffer owning `text`; null with the error set. */
PyObject* new_text_buffer(std::string text);

}  // namespace PyChunks
}  // namespace KELM

#endif
