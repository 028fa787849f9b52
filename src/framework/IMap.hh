#ifndef KELM_FRAMEWORK_IMAP_HH
#define KELM_FRAMEWORK_IMAP_HH

#include <Python.h>

#include "core/IModule.hh"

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
