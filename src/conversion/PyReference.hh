#ifndef KELM_CONVERSION_PYREFERENCE_HH
#define KELM_CONVERSION_PYREFERENCE_HH

#include <Python.h>

namespace KELM {

/** Owns one new Python reference and releases it when it goes out of scope,
 *  so that every path out of a function, a throw included, releases what
 *  the Python C API handed over. The interpreter lock must be held. */
class PyReference {
 public:
  /** Takes over `object` (a new reference, or null). */
  explicit PyReference(PyObject* object = nullptr) noexcept : _object(object) {}
  PyReference(const PyReference&) = delete;
  PyReference& operator=(const PyReference&) = delete;
  PyReference(PyReference&& other) noexcept : _object(other.release()) {}
  PyReference& operator=(PyReference&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~PyReference() { Py_XDECREF(_object); }

  PyObject* get() const noexcept { return _object; }
  explicit operator bool() const noexcept { return _object != nullptr; }

  /** Gives the reference up to the caller. */
  PyObject* release() noexcept {
    PyObject* object = _object;
    _object = nullptr;
    return object;
  }
  /** Releases the reference held and takes over `object`. */
  void reset(PyObject* object = nullptr) noexcept {
    PyObject* old = _object;
    _object = object;
    Py_XDECREF(old);
  }

 private:
  PyObject* _object;
};

}  // namespace KELM

#endif
