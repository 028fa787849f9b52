#ifndef KELM_TESTS_PYTHON_PYTHONOBJECTS_HH
#define KELM_TESTS_PYTHON_PYTHONOBJECTS_HH

#include <Python.h>

#include <string>

#include <json/value.h>

#include "conversion/PyReference.hh"
#include "event/Data.hh"

namespace KELM {
namespace testing {

/** The value of a Python expression evaluated in __main__, as an owned
 *  reference; a failed evaluation is a test failure. */
PyReference Evaluate(const std::string& expression);

/** Runs Python statements in __main__; a failure is a test failure. */
void Run(const std::string& statements);

/** A new capsule of the given name holding a copy of `document`; the
 *  capsule deletes its copy when Python destroys it. */
PyReference JsonCapsule(const Json::Value& document, const char* name = "JsonCpp");

/** A new ROOT proxy that owns `data`. */
PyReference DataProxy(Data* data);

/** The number of Python errors pending (0 or 1); clears the one found, so
 *  that a failing test does not spill into the next. */
int TakePendingPythonErrors();

}  // namespace testing
}  // namespace KELM

#endif
