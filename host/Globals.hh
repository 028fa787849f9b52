#ifndef KELM_HOST_GLOBALS_HH
#define KELM_HOST_GLOBALS_HH

#include <memory>

#include "host/SciFiGeometryHelper.hh"

namespace KELM {

class GlobalsManager;

/** The framework's process-wide state, made by GlobalsManager from the
 *  configuration given to the first map's birth. */
class Globals {
 public:
  /** True once the globals have been initialised (and not deleted since). */
  static bool HasInstance();
  /** The tracker geometry; not null once the globals exist, null otherwise. */
  static SciFiGeometryHelper* GetSciFiGeometryHelper();

 private:
  friend class GlobalsManager;
  explicit Globals(std::unique_ptr<SciFiGeometryHelper> helper) : _scifi_geometry(std::move(helper)) {}

  std::unique_ptr<SciFiGeometryHelper> _scifi_geometry;
};

/** Makes and deletes the framework globals. */
class GlobalsManager {
 public:
  /** Parses the configuration (a JSON object) and makes the globals.
   *  Throws Exceptions::Exception naming the offending key for bad
   *  configuration, and if the globals exist already. */
  static void InitialiseGlobals(std::string config);
  /** Deletes the globals, if any (tests, re-configuration between runs). */
  static void DeleteGlobals();
};

}  // namespace KELM

#endif
