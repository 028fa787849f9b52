#ifndef KELM_CONVERSION_PYERRORPENDING_HH
#define KELM_CONVERSION_PYERRORPENDING_HH

#include <exception>

namespace KELM {

/** Thrown when a Python call made on the way through `process` fails with a
 *  Python error that belongs to the user rather than to the spill: a
 *  KeyboardInterrupt (Ctrl-C) or a MemoryError. The error stays set in the
 *  interpreter. It is not turned into an error record: whoever catches this
 *  must neither clear the Python error nor set another one, and the Python
 *  entry returns null so that Python raises the error unchanged. */
class PyErrorPending : public std::exception {
 public:
  /** "a Python KeyboardInterrupt or MemoryError is pending". */
  const char* what() const noexcept override;
};

/** True if the pending Python error (with the interpreter lock held) is a
 *  KeyboardInterrupt or a MemoryError, subclasses included. */
bool PyErrorMustPropagate() noexcept;

/** Throws PyErrorPending if PyErrorMustPropagate(); otherwise does nothing.
 *  Call it where a failed Python call becomes a C++ failure, before the
 *  Python error is cleared. */
void ThrowIfPyErrorMustPropagate();

}  // namespace KELM

#endif
