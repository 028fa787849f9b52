#ifndef KELM_TESTS_SUPPORT_EMBEDDEDPYTHON_HH
#define KELM_TESTS_SUPPORT_EMBEDDEDPYTHON_HH

#include <Python.h>

#include <string>

#include "conversion/PyReference.hh"

namespace KELM {
namespace testing {

/** Evaluates a Python expression in the namespace of __main__ (where
 *  KELM and ROOT are imported) and returns a new reference, or null with
 *  the error printed and cleared. Hold the result in a KELM::PyReference. */
PyObject* PyEval(const std::string& expression);

/** Runs Python statements in the namespace of __main__; false (with the
 *  error printed and cleared) if they raised. */
bool PyRun(const std::string& statements);

}  // namespace testing
}  // namespace KELM

#endif
