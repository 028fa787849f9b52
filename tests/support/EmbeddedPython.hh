#ifndef KELM_TESTS_SUPPORT_EMBEDDEDPYTHON_HH
#define KELM_TESTS_SUPPORT_EMBEDDEDPYTHON_HH

#include <Python.h>

#include <string>

namespace KELM {
namespace testing {

/** Owns one new Python reference; releases it when it goes out of scope. */
class PyRef {
 public:
  explicit PyRef(PyObject* object = nullptr) : _object(object) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(_object); }
  PyObject* get() const { return _object; }
  explicit operator bool() const { return _object != nullptr; }

 private:
  PyObject* _object;
};

/** Evaluates a Python expression in the namespace of __main__ (after
 *  `import KELM, ROOT`) and returns a new reference, or null with the error
 *  printed and cleared. */
PyObject* PyEval(const std::string& expression);

/** Runs Python statements in the namespace of __main__; false (with the
 *  error printed and cleared) if they raised. */
bool PyRun(const std::string& statements);

}  // namespace testing
}  // namespace KELM

#endif
