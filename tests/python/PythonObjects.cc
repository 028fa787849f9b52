/*
 * Builds and checks Python objects for the tests: a null result or failed run is recorded as a
 * non-fatal gtest failure, so the test goes on with an empty reference.
 */
#include "tests/python/PythonObjects.hh"

#include <gtest/gtest.h>

#include "conversion/PyObjectWrapper.hh"
#include "tests/support/EmbeddedPython.hh"

namespace KELM {
namespace testing {

PyReference Evaluate(const std::string& expression) {
  PyReference value(PyEval(expression));
  EXPECT_TRUE(value) << "cannot evaluate " << expression;
  return value;
}

void Run(const std::string& statements) { EXPECT_TRUE(PyRun(statements)) << statements; }

namespace {
void DeleteDocument(PyObject* capsule) {
  // PyCapsule_GetPointer refuses a name that differs from the capsule's, so its own is passed
  // back.
  delete static_cast<Json::Value*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}
}  // namespace

PyReference JsonCapsule(const Json::Value& document, const char* name) {
  PyReference capsule(PyCapsule_New(new Json::Value(document), name, &DeleteDocument));
  EXPECT_TRUE(capsule);
  return capsule;
}

PyReference DataProxy(Data* data) {
  PyReference proxy(PyObjectWrapper::make_root_object_proxy(data, "KELM::Data", true));
  EXPECT_TRUE(proxy);
  return proxy;
}

int TakePendingPythonErrors() {
  // PyErr_Print is a fatal error when nothing is pending.
  if (!PyErr_Occurred()) return 0;
  PyErr_Print();
  return 1;
}

}  // namespace testing
}  // namespace KELM
