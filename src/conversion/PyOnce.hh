#ifndef KELM_CONVERSION_PYONCE_HH
#define KELM_CONVERSION_PYONCE_HH

#include <Python.h>

#include <atomic>
#include <mutex>

namespace KELM {

/** A value computed once per process by code that runs Python (an import,
 *  say), for callers that hold the interpreter lock.
 *
 *  A function-local static initialised by such code deadlocks: Python may
 *  hand the interpreter lock to another thread in the middle of the
 *  computation, that thread then waits for the static's guard while holding
 *  the lock, and the computation waits for the lock. Here nobody waits for
 *  the one-time computation while holding the lock: the caller releases it
 *  around the wait, and the computation takes it again to run. Once the
 *  value is known, callers read it without releasing anything.
 *
 *  Declare it as a function-local static: its constructor is constexpr, so
 *  the object is constant-initialised and has no guard of its own. */
template <typename Value>
class PyOnce {
 public:
  constexpr PyOnce() = default;
  PyOnce(const PyOnce&) = delete;
  PyOnce& operator=(const PyOnce&) = delete;

  /** The value that `compute()` gave on the first call of the process,
   *  whichever thread made it and whatever it gave. The caller must hold the
   *  interpreter lock, and holds it again on return; `compute` runs with the
   *  lock held, at most once per process, and must not throw. A Python
   *  error that `compute` leaves set stays set for the thread that ran it. */
  template <typename Compute>
  Value get(Compute compute) {
    static_assert(noexcept(compute()), "a throw would leave the interpreter lock in the wrong state");
    if (_ready.load(std::memory_order_acquire)) return _value;
    PyThreadState* thread = PyEval_SaveThread();
    std::call_once(_once, [&] {
      PyEval_RestoreThread(thread);
      _value = compute();
      thread = PyEval_SaveThread();
      _ready.store(true, std::memory_order_release);
    });
    PyEval_RestoreThread(thread);
    return _value;
  }

 private:
  std::once_flag _once;
  std::atomic<bool> _ready{false};
  Value _value{};
};

}  // namespace KELM

#endif
