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

/** Only one chunk is seeded, and one run file opened, written, merged,
 *  closed or deleted, at a time in a process: the readers, the seeding, the
 *  event model and ROOT's files share process-wide state (ROOT's lists of
 *  files and objects among it), and a worker may seed chunks in some threads
 *  while it merges ROOT files in another. */
std::mutex& chunk_mutex();

/** Runs `work` as run_unlocked does, holding chunk_mutex() meanwhile: what
 *  every call that touches ROOT's files or the event model runs in. */
bool run_locked(const std::function<void()>& work);

}  // namespace PyChunks
}  // namespace KELM

#endif
