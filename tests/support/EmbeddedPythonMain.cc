// Main of the GoogleTest programs that need a real interpreter: starts Python
// once, as the project's environment would (so `import ROOT` works), puts
// the build tree's KELM package first on sys.path, imports it, then runs the
// tests.
#include "tests/support/EmbeddedPython.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace KELM {
namespace testing {

namespace {
PyObject* MainDict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

PyObject* Report(PyObject* result) {
  if (!result) {
    PyErr_Print();
    PyErr_Clear();
  }
  return result;
}
}  // namespace

PyObject* PyEval(const std::string& expression) {
  return Report(PyRun_String(expression.c_str(), Py_eval_input, MainDict(), MainDict()));
}

bool PyRun(const std::string& statements) {
  PyObject* result = Report(PyRun_String(statements.c_str(), Py_file_input, MainDict(), MainDict()));
  Py_XDECREF(result);
  return result != nullptr;
}

}  // namespace testing
}  // namespace KELM

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Taking the environment's interpreter as our executable makes Python
  // read its pyvenv.cfg and so find the environment's site-packages.
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, KELM_PYTHON_EXECUTABLE);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "cannot start Python: %s\n", status.err_msg ? status.err_msg : "unknown error");
    return 2;
  }
  const std::string setup =
      std::string("import sys\nsys.path.insert(0, '") + KELM_BUILD_PYTHON_DIR + "')\nimport KELM, ROOT\n";
  if (!KELM::testing::PyRun(setup)) {
    std::fprintf(stderr, "cannot import KELM and ROOT from %s\n", KELM_BUILD_PYTHON_DIR);
    return 2;
  }
  // Python is not finalised: ROOT's own tear-down at exit takes care of
  // the interpreter's objects, and finalising first breaks it.
  return RUN_ALL_TESTS();
}
