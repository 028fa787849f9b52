/*
 * Runs native work with the interpreter lock released and turns what it throws into a Python
 * error; run_locked also lets one such piece of work run at a time in the process.
 */
#include "chunks/PyNativeCall.hh"

#include <exception>
#include <new>

#include "core/Exception.hh"

namespace KELM {
namespace PyChunks {

PyObject* raise_caught(PyObject* type, bool with_location) {
  try {
    // Needs an exception being handled, so call this from a catch block; elsewhere the bare throw
    // ends the process.
    throw;
  } catch (const Exceptions::Exception& exc) {
    PyErr_SetString(type, with_location ? exc.what() : exc.GetMessage().c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& exc) {
    PyErr_SetString(PyExc_RuntimeError, exc.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "the native seeding threw an unknown exception");
  }
  return nullptr;
}

bool run_unlocked(const std::function<void()>& work) {
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS;
  if (!failure) return true;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    raise_caught(PyExc_OSError);
  }
  return false;
}

std::mutex& chunk_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool run_locked(const std::function<void()>& work) {
  return run_unlocked([&work] {
    // Taken after the interpreter lock is released, so a thread waiting here does not stop Python
    // threads. The mutex is not recursive: `work` must not call run_locked.
    const std::lock_guard<std::mutex> lock(chunk_mutex());
    work();
  });
}

}  // namespace PyChunks
}  // namespace KELM
