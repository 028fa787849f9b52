/*
 * Wraps FindLinesOfFile for Python, scanning with the interpreter lock released. No Python error
 * can be set without that lock, so a failure waits in `error` or `failure` until the lock is back.
 * run_unlocked would turn a std::system_error into a RuntimeError, losing the errno that is kept
 * here.
 */
#include "chunks/PyLineRanges.hh"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "chunks/JsonLines.hh"
#include "chunks/PyNativeCall.hh"
#include "conversion/PyReference.hh"

namespace KELM {
namespace PyChunks {

const char kLineRangeDoc[] =
    "line_range(path, start, stop, end, block) -> (start, stop, lines)\n\n"
    "The lines of the file `path`, `end` bytes long, that start in bytes [start, stop): they are in the\n"
    "bytes returned, from `start` to `stop` - 1, and there are `lines` of them (the last line of the file\n"
    "counted when no line feed ends it). The file is read `block` bytes at a time. OSError (with its\n"
    "errno) when it cannot be opened or read.";

PyObject* line_range(PyObject*, PyObject* args) {
  PyObject* path_bytes = nullptr;
  unsigned long long start = 0;
  unsigned long long stop = 0;
  unsigned long long end = 0;
  Py_ssize_t block = 0;
  if (!PyArg_ParseTuple(args, "O&KKKn:line_range", PyUnicode_FSConverter, &path_bytes, &start, &stop, &end, &block)) {
    return nullptr;
  }
  // The converter made a new bytes object, which this releases on every return below.
  const PyReference owned(path_bytes);
  // A negative size would become a huge one in the cast to size_t.
  if (block <= 0) {
    PyErr_SetString(PyExc_ValueError, "block must be positive");
    return nullptr;
  }
  const std::string path(PyBytes_AS_STRING(path_bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(path_bytes)));
  LineSpan span;
  int error = 0;
  std::exception_ptr failure;
  // The macros open and close a block, so the results are declared above it. An exception leaving
  // the block would skip taking the lock back.
  Py_BEGIN_ALLOW_THREADS;
  try {
    span = FindLinesOfFile(path, start, stop, end, static_cast<std::size_t>(block));
  } catch (const std::system_error& exc) {
    error = exc.code().value();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS;
  if (error != 0) {
    // Set after the lock is back, as taking it may change errno. Python picks the subclass from
    // it: ENOENT gives FileNotFoundError.
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      return raise_caught(PyExc_OSError);
    }
  }
  return Py_BuildValue("KKK", static_cast<unsigned long long>(span.start), static_cast<unsigned long long>(span.stop),
                       static_cast<unsigned long long>(span.lines));
}

}  // namespace PyChunks
}  // namespace KELM
