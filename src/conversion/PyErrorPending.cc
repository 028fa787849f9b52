/*
 * Separates the Python errors that must reach the user from those a converter may clear and report
 * itself.
 */
#include "conversion/PyErrorPending.hh"

#include <Python.h>

namespace KELM {

const char* PyErrorPending::what() const noexcept { return "a Python KeyboardInterrupt or MemoryError is pending"; }

bool PyErrorMustPropagate() noexcept {
  // Matching only inspects the error, which stays set.
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

void ThrowIfPyErrorMustPropagate() {
  if (PyErrorMustPropagate()) throw PyErrorPending();
}

}  // namespace KELM
