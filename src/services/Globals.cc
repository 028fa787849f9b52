#include "services/Globals.hh"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/Exception.hh"
#include "core/Units.hh"
#include "json/JsonWrapper.hh"
#include "services/HelicalJacobian.hh"

namespace KELM {

namespace {

const char* const kLocation = "GlobalsManager::InitialiseGlobals";

const char* const kHelicalJacobianKey = "helical_jacobian";

// Used when the configuration has no "trackers" key.
constexpr int kDefaultTrackers[] = {0, 1};
constexpr double kDefaultSeedDistance = 1100.0;  // mm
constexpr double kDefaultAxialField = 3.0;       // T

std::unique_ptr<Globals>& instance() {
  static std::unique_ptr<Globals> globals;
  return globals;
}

// Guards instance(): its globals are made, read and deleted under it.
std::mutex& instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void bad_configuration(const std::string& key, const std::string& problem) {
  throw Exceptions::Exception(Exceptions::recoverable, "Bad configuration: " + key + ": " + problem, kLocation);
}

const Json::Value& required_member(const Json::Value& object, const char* name, const std::string& path) {
  const Json::Value* member = JsonWrapper::FindMember(object, name);
  if (!member) bad_configuration(path + "/" + name, "missing");
  return *member;
}

double finite_number(const Json::Value& object, const char* name, const std::string& path) {
  const Json::Value& value = required_member(object, name, path);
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

// One tracker as the configuration gives it (field in tesla).
struct TrackerConfiguration {
  int tracker_number;
  double seed_distance;
  double axial_field;
};

std::vector<TrackerConfiguration> default_trackers() {
  std::vector<TrackerConfiguration> trackers;
  for (const int tracker : kDefaultTrackers) trackers.push_back({tracker, kDefaultSeedDistance, kDefaultAxialField});
  return trackers;
}

std::vector<TrackerConfiguration> configured_trackers(const Json::Value& list) {
  if (!list.isArray()) bad_configuration("trackers", "expected a list");
  std::vector<TrackerConfiguration> trackers;
  std::set<int> numbers;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const std::string path = "trackers/" + std::to_string(i);
    const Json::Value& entry = list[i];
    if (!entry.isObject()) bad_configuration(path, "expected an object");
    const int tracker = integer(entry, "tracker_number", path);
    if (!numbers.insert(tracker).second) {
      bad_configuration(path + "/tracker_number", "tracker " + std::to_string(tracker) + " is given twice");
    }
    trackers.push_back(
        {tracker, finite_number(entry, "seed_distance", path), finite_number(entry, "axial_field", path)});
  }
  return trackers;
}

// How helical seeds are made: "convention" (the default) or "derivative".
HelicalJacobian helical_jacobian_of(const Json::Value& doc) {
  HelicalJacobian jacobian = HelicalJacobian::kConvention;
  const Json::Value* member = JsonWrapper::FindMember(doc, kHelicalJacobianKey);
  if (member && !(member->isString() && HelicalJacobianNamed(member->asString(), &jacobian))) {
    const std::string given = member->isString() ? ", not \"" + member->asString() + "\"" : "";
    bad_configuration(kHelicalJacobianKey, "expected \"convention\" or \"derivative\"" + given);
  }
  return jacobian;
}

// What a configuration text configures.
struct Configuration {
  std::vector<TrackerConfiguration> trackers;
  HelicalJacobian helical_jacobian;
};

// The Configuration of a text, the defaults where it is silent; throws
// naming the offending key.
Configuration configuration_of(const std::string& config) {
  const Json::Value doc = parse_configuration(config);
  const Json::Value* trackers = JsonWrapper::FindMember(doc, "trackers");
  return {trackers ? configured_trackers(*trackers) : default_trackers(), helical_jacobian_of(doc)};
}

std::unique_ptr<SciFiGeometryHelper> geometry_of(const Configuration& configuration) {
  std::map<int, double> seed_distances;
  std::map<int, TrackerRecord> records;
  for (const TrackerConfiguration& tracker : configuration.trackers) {
    seed_distances[tracker.tracker_number] = tracker.seed_distance;
    records[tracker.tracker_number].axial_field = tracker.axial_field * Units::kTesla;
  }
  return std::make_unique<SciFiGeometryHelper>(std::move(seed_distances), std::move(records),
                                               configuration.helical_jacobian);
}

// {"helical_jacobian": name, "trackers": [...]}, every tracker with its
// three keys, in tracker order.
std::string configuration_text(const Configuration& configuration) {
  std::vector<TrackerConfiguration> sorted = configuration.trackers;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.tracker_number < b.tracker_number; });
  Json::Value list(Json::arrayValue);
  for (const TrackerConfiguration& tracker : sorted) {
    Json::Value entry(Json::objectValue);
    entry["tracker_number"] = tracker.tracker_number;
    entry["seed_distance"] = tracker.seed_distance;
    entry["axial_field"] = tracker.axial_field;
    list.append(entry);
  }
  Json::Value doc(Json::objectValue);
  doc[kHelicalJacobianKey] = HelicalJacobianName(configuration.helical_jacobian);
  doc["trackers"] = list;
  return JsonWrapper::JsonToString(doc);
}

}  // namespace

bool Globals::HasInstance() {
  const std::lock_guard<std::mutex> lock(instance_mutex());
  return instance() != nullptr;
}

SciFiGeometryHelper* Globals::GetSciFiGeometryHelper() {
  const std::lock_guard<std::mutex> lock(instance_mutex());
  return instance() ? instance()->_scifi_geometry.get() : nullptr;
}

std::shared_ptr<const SciFiGeometryHelper> Globals::ShareSciFiGeometryHelper() {
  const std::lock_guard<std::mutex> lock(instance_mutex());
  return instance() ? instance()->_scifi_geometry : nullptr;
}

std::string Globals::GetConfiguration() {
  const std::lock_guard<std::mutex> lock(instance_mutex());
  return instance() ? instance()->_configuration : std::string();
}

void GlobalsManager::InitialiseGlobals(std::string config) {
  const std::lock_guard<std::mutex> lock(instance_mutex());
  if (instance()) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                "The globals exist already; delete them before initialising again", kLocation);
  }
  const Configuration configuration = configuration_of(config);
  instance().reset(new Globals(geometry_of(configuration), configuration_text(configuration)));
}

std::string GlobalsManager::ResolvedConfiguration(std::string config) {
  return configuration_text(configuration_of(config));
}

SciFiGeometryHelper GlobalsManager::GeometryOf(std::string config) { return *geometry_of(configuration_of(config)); }

void GlobalsManager::DeleteGlobals() {
  const std::lock_guard<std::mutex> lock(instance_mutex());
  instance().reset();
}

}  // namespace KELM
