/*
 * Turns the JSON configuration into the tracker geometry that the process shares, held behind one
 * static pointer. InitialiseGlobals parses the text, reads the optional trackers list into two
 * maps keyed by tracker number, and stores the finished geometry last; DeleteGlobals has to run
 * before it can succeed again. Bad values are reported as recoverable exceptions that carry the
 * path of the value.
 */
#include "host/Globals.hh"

#include <cmath>
#include <map>
#include <string>

#include <json/value.h>

#include "framework/Exception.hh"
#include "host/JsonWrapper.hh"

namespace KELM {

namespace {

const char* const kLocation = "GlobalsManager::InitialiseGlobals";

// Used when the configuration has no "trackers" key.
constexpr int kDefaultTrackers[] = {0, 1};
constexpr double kDefaultSeedDistance = 1100.0;  // mm
constexpr double kDefaultAxialField = 3.0;       // T

// The helper keeps fields in the unit in which c·B·R (R in mm) is in MeV/c.
constexpr double kFieldUnitPerTesla = 0.001;

// The local static is made on the first call, so the pointer is usable even during static
// initialisation of other files. It is returned by reference so that callers can reset it.
std::unique_ptr<Globals>& instance() {
  static std::unique_ptr<Globals> globals;
  return globals;
}

[[noreturn]] void bad_configuration(const std::string& key, const std::string& problem) {
  throw Exceptions::Exception(Exceptions::recoverable, "Bad configuration: " + key + ": " + problem, kLocation);
}

// The result refers into `object` and must not outlive it. A seed_distance missing from the first
// tracker is reported as trackers/0/seed_distance.
const Json::Value& required_member(const Json::Value& object, const char* name, const std::string& path) {
  const Json::Value* member = JsonWrapper::FindMember(object, name);
  if (!member) bad_configuration(path + "/" + name, "missing");
  return *member;
}

double finite_number(const Json::Value& object, const char* name, const std::string& path) {
  const Json::Value& value = required_member(object, name, path);
  // The type is tested first because asDouble throws jsoncpp's own exception for values such as
  // objects.
  if (!value.isNumeric() || !std::isfinite(value.asDouble())) {
    bad_configuration(path + "/" + name, "expected a finite number");
  }
  return value.asDouble();
}

int integer(const Json::Value& object, const char* name, const std::string& path) {
  const Json::Value& value = required_member(object, name, path);
  if (!value.isInt()) bad_configuration(path + "/" + name, "expected an integer");
  return value.asInt();
}

Json::Value parse_configuration(const std::string& config) {
  Json::Value doc;
  try {
    doc = JsonWrapper::StringToJson(config);
  } catch (const Exceptions::Exception& exc) {
    throw Exceptions::Exception(Exceptions::recoverable, "Bad configuration: " + exc.GetMessage(), kLocation);
  }
  if (!doc.isObject()) {
    throw Exceptions::Exception(Exceptions::recoverable, "Bad configuration: expected a JSON object", kLocation);
  }
  return doc;
}

std::unique_ptr<SciFiGeometryHelper> default_geometry() {
  std::map<int, double> seed_distances;
  std::map<int, TrackerRecord> records;
  for (const int tracker : kDefaultTrackers) {
    seed_distances[tracker] = kDefaultSeedDistance;
    // 3.0 T is stored as 0.003; with c = 299.79 mm/ns, a radius of 100 mm then gives 299.79 *
    // 0.003 * 100, about 89.9 MeV/c.
    records[tracker].axial_field = kDefaultAxialField * kFieldUnitPerTesla;
  }
  return std::make_unique<SciFiGeometryHelper>(std::move(seed_distances), std::move(records));
}

// An empty list gives a geometry without trackers, not the default one.
std::unique_ptr<SciFiGeometryHelper> configured_geometry(const Json::Value& trackers) {
  if (!trackers.isArray()) bad_configuration("trackers", "expected a list");
  std::map<int, double> seed_distances;
  std::map<int, TrackerRecord> records;
  for (Json::ArrayIndex i = 0; i < trackers.size(); ++i) {
    const std::string path = "trackers/" + std::to_string(i);
    const Json::Value& entry = trackers[i];
    if (!entry.isObject()) bad_configuration(path, "expected an object");
    const int tracker = integer(entry, "tracker_number", path);
    // Each pass fills both maps, so looking in one is enough. Without this test a later entry
    // would silently overwrite the earlier one.
    if (seed_distances.count(tracker)) {
      bad_configuration(path + "/tracker_number", "tracker " + std::to_string(tracker) + " is given twice");
    }
    seed_distances[tracker] = finite_number(entry, "seed_distance", path);
    records[tracker].axial_field = finite_number(entry, "axial_field", path) * kFieldUnitPerTesla;
  }
  return std::make_unique<SciFiGeometryHelper>(std::move(seed_distances), std::move(records));
}

}  // namespace

bool Globals::HasInstance() { return instance() != nullptr; }

SciFiGeometryHelper* Globals::GetSciFiGeometryHelper() {
  return instance() ? instance()->_scifi_geometry.get() : nullptr;
}

void GlobalsManager::InitialiseGlobals(std::string config) {
  // Replacing live globals would leave pointers obtained from GetSciFiGeometryHelper dangling.
  if (Globals::HasInstance()) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                "The globals exist already; delete them before initialising again", kLocation);
  }
  const Json::Value doc = parse_configuration(config);
  const Json::Value* trackers = JsonWrapper::FindMember(doc, "trackers");
  // The geometry is complete before reset runs, so a bad configuration throws with the globals
  // still absent, and another one can be tried.
  instance().reset(new Globals(trackers ? configured_geometry(*trackers) : default_geometry()));
}

void GlobalsManager::DeleteGlobals() { instance().reset(); }

}  // namespace KELM
