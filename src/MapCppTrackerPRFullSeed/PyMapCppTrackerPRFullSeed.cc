// The extension module _MapCppTrackerPRFullSeed: the Python type of the
// seeding map.
#include <Python.h>

#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"
#include "binding/PyWrapMapBase.hh"

/** Module init, run once at `import _MapCppTrackerPRFullSeed`: the module
 *  with the type MapCppTrackerPRFullSeed and the default docstrings, or null
 *  with the Python error set. The name is the one Python looks for. */
PyMODINIT_FUNC PyInit__MapCppTrackerPRFullSeed() {  // NOLINT(bugprone-reserved-identifier)
  return KELM::PyWrapMapBase<KELM::MapCppTrackerPRFullSeed>::PyWrapMapBaseModInit("MapCppTrackerPRFullSeed", "", "", "",
                                                                                  "");
}
