#include "services/Globals.hh"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/Exception.hh"
#include "core/Units.hh"
#include "json/JsonWrapper.hh"
#include "services/DuplicateKeys.hh"
#include "services/HelicalJacobian.hh"
#include "services/SeedCovariance.hh"
#include "services/Squeak.hh"

namespace KELM {

namespace {

const char* const kLocation = "GlobalsManager::InitialiseGlobals";

const char* const kHelicalJacobianKey = "helical_jacobian";
const char* const kHelicalCovarianceKey = "helical_covariance";
const char* const kInflationKey = "covariance_inflation";
// The top-level keys of the configuration that the framework reads. Any
// other key is taken for another module's and ignored with a warning,
// unless it is likely a typo of one of these (likely_meant): that is refused.
const std::vector<std::string> kKnownKeys = {"trackers", kHelicalJacobianKey, kHelicalCovarianceKey, kInflationKey};
// The keys of an entry of "trackers", all of them required.
const std::vector<std::string> kTrackerKeys = {"tracker_number", "seed_distance", "axial_field"};
// The keys of "covariance_inflation", each optional: the number of factors
// each takes (the size of its seed state), and where they are kept.
struct InflationList {
  const char* key;
  Json::ArrayIndex size;
  std::vector<double> SeedCovariance::*factors;
};
const InflationList kInflationLists[] = {{"helical", 5, &SeedCovariance::helical_inflation},
                                         {"straight", 4, &SeedCovariance::straight_inflation}};
const std::vector<std::string> kInflationKeys = {kInflationLists[0].key, kInflationLists[1].key};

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

double positive_finite_number(const Json::Value& object, const char* name, const std::string& path) {
  const double value = finite_number(object, name, path);
  if (value <= 0.) bad_configuration(path + "/" + name, "expected a positive number");
  return value;
}

// The number of single-character insertions, deletions, substitutions and
// swaps of neighbours that turn `a` into `b` (optimal string alignment).
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, substitution});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The known key that `key` is likely a typo of, or null: one that differs
// from it in case only, or by at most one edit for a known key of six to
// eleven characters and two for a longer one.
const std::string* likely_meant(const std::string& key, const std::vector<std::string>& known) {
  for (const std::string& candidate : known) {
    const std::size_t allowed = std::min<std::size_t>(2, candidate.size() / 6);
    if (candidate != key && edit_distance(lower_case(key), lower_case(candidate)) <= allowed) return &candidate;
  }
  return nullptr;
}

// 'a', 'b', 'c', control characters escaped
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + PrintableKey(name) + "'";
  return text;
}

bool is_one_of(const std::string& key, const std::vector<std::string>& known) {
  return std::find(known.begin(), known.end(), key) != known.end();
}

// The top-level keys of `doc` that are not the framework's, in name order;
// throws for one that is likely a typo of a known key.
std::vector<std::string> foreign_keys(const Json::Value& doc) {
  std::vector<std::string> foreign;
  for (const std::string& key : doc.getMemberNames()) {
    if (is_one_of(key, kKnownKeys)) continue;
    if (const std::string* meant = likely_meant(key, kKnownKeys)) {
      throw Exceptions::Exception(
          Exceptions::recoverable,
          "unknown configuration key '" + PrintableKey(key) + "': did you mean '" + *meant + "'?", kLocation);
    }
    foreign.push_back(key);
  }
  return foreign;
}

// Refuses a key of the object `entry` at `path` that is not one of
// `known`; `holder` says what holds them ("an entry of trackers").
void check_keys(const Json::Value& entry, const std::string& path, const std::vector<std::string>& known,
                const char* holder) {
  for (const std::string& key : entry.getMemberNames()) {
    if (is_one_of(key, known)) continue;
    const std::string* meant = likely_meant(key, known);
    bad_configuration(path, "unknown key '" + PrintableKey(key) + "'" +
                                (meant ? " (did you mean '" + *meant + "'?)" : "") + "; " + holder + " holds only " +
                                quoted_list(known));
  }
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
    check_keys(entry, path, kTrackerKeys, "an entry of trackers");
    const int tracker = integer(entry, "tracker_number", path);
    if (!numbers.insert(tracker).second) {
      bad_configuration(path + "/tracker_number", "tracker " + std::to_string(tracker) + " is given twice");
    }
    trackers.push_back(
        {tracker, positive_finite_number(entry, "seed_distance", path), finite_number(entry, "axial_field", path)});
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

// How far helical seeds carry their fit covariance: "linear" (the
// default) or "second_order", which takes the derivative Jacobian.
HelicalCovariance helical_covariance_of(const Json::Value& doc, HelicalJacobian jacobian) {
  HelicalCovariance covariance = HelicalCovariance::kLinear;
  const Json::Value* member = JsonWrapper::FindMember(doc, kHelicalCovarianceKey);
  if (member && !(member->isString() && HelicalCovarianceNamed(member->asString(), &covariance))) {
    const std::string given = member->isString() ? ", not \"" + member->asString() + "\"" : "";
    bad_configuration(kHelicalCovarianceKey, "expected \"linear\" or \"second_order\"" + given);
  }
  if (covariance == HelicalCovariance::kSecondOrder && jacobian != HelicalJacobian::kDerivative) {
    bad_configuration(kHelicalCovarianceKey, "\"second_order\" needs \"helical_jacobian\": \"derivative\", not \"" +
                                                 std::string(HelicalJacobianName(jacobian)) + "\"");
  }
  return covariance;
}

// The `size` variance factors of the list `factors` at `path`, each a
// positive finite number.
std::vector<double> inflation_factors(const Json::Value& factors, Json::ArrayIndex size, const std::string& path) {
  if (!factors.isArray() || factors.size() != size) {
    bad_configuration(path, "expected a list of " + std::to_string(size) + " positive numbers");
  }
  std::vector<double> values;
  for (Json::ArrayIndex i = 0; i < size; ++i) {
    const Json::Value& factor = factors[i];
    const std::string item = path + "/" + std::to_string(i);
    if (!factor.isNumeric() || !std::isfinite(factor.asDouble())) bad_configuration(item, "expected a finite number");
    if (factor.asDouble() <= 0.) bad_configuration(item, "expected a positive number");
    values.push_back(factor.asDouble());
  }
  return values;
}

// The seed covariance settings: the helical propagation and the variance
// factors of "covariance_inflation" (none where it is silent).
SeedCovariance seed_covariance_of(const Json::Value& doc, HelicalJacobian jacobian) {
  SeedCovariance covariance;
  covariance.helical = helical_covariance_of(doc, jacobian);
  const Json::Value* inflation = JsonWrapper::FindMember(doc, kInflationKey);
  if (!inflation) return covariance;
  if (!inflation->isObject()) bad_configuration(kInflationKey, "expected an object");
  check_keys(*inflation, kInflationKey, kInflationKeys, kInflationKey);
  for (const InflationList& list : kInflationLists) {
    if (const Json::Value* factors = JsonWrapper::FindMember(*inflation, list.key)) {
      covariance.*list.factors = inflation_factors(*factors, list.size, std::string(kInflationKey) + "/" + list.key);
    }
  }
  return covariance;
}

// What a configuration text configures.
struct Configuration {
  std::vector<TrackerConfiguration> trackers;
  HelicalJacobian helical_jacobian;
  SeedCovariance seed_covariance;
  // Its top-level keys that are not the framework's (another module's).
  std::vector<std::string> foreign_keys;
  // The first key it gives twice in one object, of which the last counts;
  // empty for none.
  std::string duplicate_key;
};

// The Configuration of a text, the defaults where it is silent; throws
// naming the offending key, or the known key an unknown one likely meant.
Configuration configuration_of(const std::string& config) {
  const Json::Value doc = parse_configuration(config);
  std::vector<std::string> foreign = foreign_keys(doc);
  const Json::Value* trackers = JsonWrapper::FindMember(doc, "trackers");
  const HelicalJacobian jacobian = helical_jacobian_of(doc);
  return {trackers ? configured_trackers(*trackers) : default_trackers(), jacobian, seed_covariance_of(doc, jacobian),
          std::move(foreign), FirstDuplicateKey(config)};
}

std::unique_ptr<SciFiGeometryHelper> geometry_of(const Configuration& configuration) {
  std::map<int, double> seed_distances;
  std::map<int, TrackerRecord> records;
  for (const TrackerConfiguration& tracker : configuration.trackers) {
    seed_distances[tracker.tracker_number] = tracker.seed_distance;
    records[tracker.tracker_number].axial_field = tracker.axial_field * Units::kTesla;
  }
  return std::make_unique<SciFiGeometryHelper>(std::move(seed_distances), std::move(records),
                                               configuration.helical_jacobian, configuration.seed_covariance);
}

Json::Value json_list(const std::vector<double>& values) {
  Json::Value list(Json::arrayValue);
  for (const double value : values) list.append(value);
  return list;
}

// The keys of the seed covariance settings that differ from the defaults:
// "helical_covariance" when "second_order", "covariance_inflation" with the
// factors of each track model given. A configuration without them resolves
// to the text it always did.
void add_seed_covariance(const SeedCovariance& covariance, Json::Value& doc) {
  if (covariance.helical != HelicalCovariance::kLinear) {
    doc[kHelicalCovarianceKey] = HelicalCovarianceName(covariance.helical);
  }
  for (const InflationList& list : kInflationLists) {
    const std::vector<double>& factors = covariance.*list.factors;
    if (!factors.empty()) doc[kInflationKey][list.key] = json_list(factors);
  }
}

// {"helical_jacobian": name, "trackers": [...]}, every tracker with its
// three keys, in tracker order, and the seed covariance settings that are
// not the defaults.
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
  add_seed_covariance(configuration.seed_covariance, doc);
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
  const std::vector<std::string>& foreign = configuration.foreign_keys;
  if (!foreign.empty()) {
    Squeak::mout(Squeak::warning) << "ignoring unknown configuration key" << (foreign.size() > 1 ? "s " : " ")
                                  << quoted_list(foreign) << " (another module's? known: " << quoted_list(kKnownKeys)
                                  << ")\n";
  }
  if (!configuration.duplicate_key.empty()) {
    Squeak::mout(Squeak::warning) << "configuration key '" << PrintableKey(configuration.duplicate_key)
                                  << "' is given more than once; the last one is used\n";
  }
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
