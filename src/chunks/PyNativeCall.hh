#ifndef KELM_CHUNKS_PYNATIVECALL_HH
#define KELM_CHUNKS_PYNATIVECALL_HH

// How a call of KELM._chunks runs its native work and reports its failure.
#include <Python.h>

#include <functional>
#include <mutex>

namespace KELM {
namespace PyChunks {

/** Inside a handler: sets the Python error for the C++ exception caught, a
 *  framework exception as `type` with its message (its what(), location and
 *  all, when `with_location`); returns null. */
PyObject* raise_caught(PyObject* type, bool with_location = false);

/** Runs `work` with the interpreter lock released; false with the Python
 *  error set (an OSError for a framework exception) if it threw. */
bool run_unlocked(const std::function<void()>& work);

/** Only one chunk is seeded, and one run file closed, at a time in a
 *  process: the readers, the seeding, the event model and ROOT's files
 *  share process-wide state. */
std::mutex& chunk_mutex();

}  // namespace PyChunks
}  // namespace KELM

#endif
