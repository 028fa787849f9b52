#ifndef KELM_FRAMEWORK_IMAP_HH
#define KELM_FRAMEWORK_IMAP_HH

#include "core/IModule.hh"

// Python's object type, declared as Python.h declares it: the interface
// names it without depending on Python's headers.
typedef struct _object PyObject;

namespace KELM {

/** Interface of a map: a module that transforms one unit of data of type T. */
template <typename T>
class IMap : public virtual IModule {
 public:
  ~IMap() override = default;
  /** Transforms `data` in place. */
  virtual void process(T* data) const = 0;
  /** Entry point for Python input: returns a new reference to the processed
   *  data as a ROOT proxy. */
  virtual PyObject* process_pyobj(PyObject* py_input) const = 0;
};

}  // namespace KELM

#endif
