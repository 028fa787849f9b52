#ifndef KELM_SERVICES_GLOBALS_HH
#define KELM_SERVICES_GLOBALS_HH

#include <memory>
#include <string>

#include "services/SciFiGeometryHelper.hh"

namespace KELM {

class GlobalsManager;

/** The framework's process-wide state, made by GlobalsManager from the
 *  configuration given to the first map's birth. Making, deleting and
 *  reading the globals are safe from several threads at once. */
class Globals {
 public:
  /** True once the globals have been initialised (and not deleted since). */
  static bool HasInstance();
  /** The tracker geometry; not null once the globals exist, null otherwise. */
  static SciFiGeometryHelper* GetSciFiGeometryHelper();
  /** The tracker geometry, shared with its holder: it stays valid for the
   *  holder when the globals are deleted meanwhile (on another thread);
   *  null when there are no globals. */
  static std::shared_ptr<const SciFiGeometryHelper> ShareSciFiGeometryHelper();
  /** The configuration the globals were made from, every default filled
   *  in (see GlobalsManager::ResolvedConfiguration); empty when there are
   *  no globals. */
  static std::string GetConfiguration();

 private:
  friend class GlobalsManager;
  Globals(std::unique_ptr<SciFiGeometryHelper> helper, std::string configuration)
      : _scifi_geometry(std::move(helper)), _configuration(std::move(configuration)) {}

  std::shared_ptr<SciFiGeometryHelper> _scifi_geometry;
  std::string _configuration;
};

/** Makes and deletes the framework globals. */
class GlobalsManager {
 public:
  /** Parses the configuration (a JSON object) and makes the globals.
   *  Throws Exceptions::Exception naming the offending key for bad
   *  configuration, and if the globals exist already. Bad configuration
   *  includes a top-level key a typo away from a known one ("unknown
   *  configuration key 'tracker': did you mean 'trackers'?"), a key of a
   *  tracker entry other than its three, and a seed distance that is not
   *  positive, and "helical_covariance" or "covariance_inflation" that
   *  do not hold what SeedCovariance describes ("second_order" only with
   *  the derivative Jacobian; 5 and 4 positive finite factors). Other
   *  unknown top-level keys (another module's) are ignored, with one
   *  warning line in the framework log naming them; a key given twice in
   *  one object takes the last value, with a warning line naming it. */
  static void InitialiseGlobals(std::string config);
  /** Deletes the globals, if any (tests, re-configuration between runs). */
  static void DeleteGlobals();
  /** What `config` configures, as JSON text with every default filled in:
   *  {"helical_jacobian": "convention" or "derivative", "trackers":
   *  [{"tracker_number": t, "seed_distance": mm, "axial_field": tesla},
   *  ...]}, trackers in tracker order. Without a "trackers" key that is
   *  trackers 0 and 1, each at 1100 mm in 3 T; without "helical_jacobian",
   *  "convention". "helical_covariance" is named only when "second_order",
   *  and "covariance_inflation" only with the factors given, so that a
   *  configuration without them resolves to the text it always did.
   *  Throws Exceptions::Exception naming the offending key, as
   *  InitialiseGlobals; unknown keys are left out without a warning. */
  static std::string ResolvedConfiguration(std::string config);
  /** The geometry `config` configures, as the globals made from it would
   *  hold it, without making them (to read files seeded elsewhere). Throws
   *  as ResolvedConfiguration. */
  static SciFiGeometryHelper GeometryOf(std::string config);
};

}  // namespace KELM

#endif
