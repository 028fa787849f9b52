#ifndef KELM_FRAMEWORK_MAPBASE_HH
#define KELM_FRAMEWORK_MAPBASE_HH

#include <Python.h>

#include <exception>
#include <string>

#include "framework/IMap.hh"
#include "services/ModuleBase.hh"

namespace KELM {

/** Base class of every map over data of type T.
 *
 *  Slot order of a map: destructor; birth; death (ModuleBase); _birth;
 *  _death; process; process_pyobj; _process; HandleException.
 *  A concrete map implements _birth, _death and _process. */
template <typename T>
class MapBase : public virtual IMap<T>, public ModuleBase {
 public:
  /** Passes the map's class name on to ModuleBase. */
  explicit MapBase(const std::string& class_name);
  ~MapBase() override = default;

  /** Runs `_process(data)`; adds no checks and no handling. */
  void process(T* data) const override;

  /** Unwraps and converts a Python object to T, runs `_process` on it,
   *  records failures inside the data (HandleException) and returns a new
   *  reference to a ROOT proxy of the result that Python owns. A
   *  KeyboardInterrupt or MemoryError raised in Python on the way is no
   *  failure of the data: it leaves as PyErrorPending, the error still set. */
  PyObject* process_pyobj(PyObject* py_input) const override;

 protected:
  /** The map's work on one unit of data. */
  virtual void _process(T* data) const = 0;

  /** Replaces `*data` by a new T carrying an error record for `exc`, made
   *  by the framework's error handler under `class_name`. The object `*data`
   *  pointed to on entry is deleted. */
  virtual void HandleException(T** data, std::exception* exc, std::string class_name) const;
};

}  // namespace KELM

#include "framework/MapBase-inl.hh"

#endif
