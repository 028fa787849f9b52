/*
 * Turns one parsed spill document into a Data tree, checking the values it reads and throwing at
 * the first problem with the path of the offending value. It builds from the top down: spill,
 * events, then each event's tracks before its seeds. Each track is entered in the shared
 * RefManager under its document address, and each seed that names a track is queued. A second
 * pass, run once the whole spill is read, turns the queued addresses into pointers.
 * ReadSpillDocument clears the shared tables around each read, so two reads must not overlap on
 * the same RefManager instance.
 */
#include "host/SpillJsonReader.hh"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TMatrixT.h"

#include "core/Exception.hh"
#include "host/JsonWrapper.hh"
#include "host/RefManager.hh"
#include "host/SpillJsonAddress.hh"

namespace KELM {

namespace {

using ReferenceResolver::JsonToCpp::RefManager;

const char* const kLocation = "SpillJsonReader::ReadSpillDocument";

// A place in the document, kept as a chain of stack frames; its text is
// made only for an error message, so a sound spill costs no path strings.
class JsonPath {
 public:
  JsonPath() = default;
  // Keeps only a pointer to `parent` and a view of `key`, so both must outlive this frame. A
  // temporary path is good only within the full expression that makes it, as in the calls to
  // fail().
  JsonPath(const JsonPath& parent, std::string_view key) : _parent(&parent), _key(key) {}
  JsonPath(const JsonPath& parent, Json::ArrayIndex index) : _parent(&parent), _index(index), _is_index(true) {}

  /** "recon_events/0/sci_fi_event", keys escaped as in JSON Pointer;
   *  "document" for the document itself. */
  std::string text() const {
    if (!_parent) return "document";
    std::string step = _is_index ? std::to_string(_index) : escaped(_key);
    // A child of the root omits the word "document": the chain root, "recon_events", 0 gives
    // "recon_events/0", not "document/recon_events/0".
    return _parent->_parent ? _parent->text() + "/" + step : step;
  }

 private:
  static std::string escaped(std::string_view key) {
    std::string text;
    // Working character by character keeps the two escapes apart: "a/b~c" becomes "a~1b~0c", and
    // the '~' of an inserted "~1" is not escaped again.
    for (const char c : key) {
      if (c == '~') {
        text += "~0";
      } else if (c == '/') {
        text += "~1";
      } else {
        text += c;
      }
    }
    return text;
  }

  const JsonPath* _parent = nullptr;
  std::string_view _key;
  Json::ArrayIndex _index = 0;
  bool _is_index = false;
};

[[noreturn]] void fail(const JsonPath& path, const std::string& problem) {
  throw Exceptions::Exception(Exceptions::recoverable, path.text() + ": " + problem, kLocation);
}

const Json::Value& required_member(const Json::Value& object, const char* key, const JsonPath& path,
                                   const char* expected) {
  // A member that is present but null is returned, not reported as missing; the caller's type
  // check then refuses it.
  const Json::Value* member = JsonWrapper::FindMember(object, key);
  if (!member) fail(JsonPath(path, key), std::string("missing, expected ") + expected);
  return *member;
}

double number_at(const Json::Value& object, const char* key, const JsonPath& path) {
  const Json::Value& value = required_member(object, key, path, "a number");
  if (!value.isNumeric()) fail(JsonPath(path, key), "expected a number");
  return value.asDouble();
}

int integer_at(const Json::Value& object, const char* key, const JsonPath& path) {
  const Json::Value& value = required_member(object, key, path, "an integer");
  // isInt() looks at the value rather than at how it was spelled: 3.0 passes, while 3.5 and
  // 2147483648, which does not fit an int, are refused.
  if (!value.isInt()) fail(JsonPath(path, key), "expected an integer");
  return value.asInt();
}

std::string string_at(const Json::Value& object, const char* key, const JsonPath& path) {
  const Json::Value& value = required_member(object, key, path, "a string");
  if (!value.isString()) fail(JsonPath(path, key), "expected a string");
  return value.asString();
}

// Must come before any member lookup in `value`, because jsoncpp's find() treats a call on a list
// or a scalar as a usage error instead of returning null.
void require_object(const Json::Value& value, const JsonPath& path) {
  if (!value.isObject()) fail(path, "expected an object");
}

ThreeVector vector_at(const Json::Value& object, const char* key, const JsonPath& path) {
  const JsonPath here(path, key);
  const Json::Value& value = required_member(object, key, path, "an object");
  require_object(value, here);
  return ThreeVector(number_at(value, "x", here), number_at(value, "y", here), number_at(value, "z", here));
}

// The numbers of the list `object[key]`, of any length.
std::vector<double> numbers_at(const Json::Value& object, const char* key, const JsonPath& path) {
  const JsonPath here(path, key);
  const Json::Value& list = required_member(object, key, path, "a list of numbers");
  if (!list.isArray()) fail(here, "expected a list of numbers");
  std::vector<double> numbers;
  numbers.reserve(list.size());
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& value = list[i];
    if (!value.isNumeric()) fail(JsonPath(here, i), "expected a number");
    numbers.push_back(value.asDouble());
  }
  return numbers;
}

// As numbers_at, for a list that must hold exactly `count` numbers.
std::vector<double> numbers_at(const Json::Value& object, const char* key, const JsonPath& path,
                               std::size_t count) {
  std::vector<double> numbers = numbers_at(object, key, path);
  // The message gives both counts, for example "expected 13 numbers, found 12", under the path of
  // the list itself.
  if (numbers.size() != count) {
    fail(JsonPath(path, key),
         "expected " + std::to_string(count) + " numbers, found " + std::to_string(numbers.size()));
  }
  return numbers;
}

// The list `object[key]`, or null when it is absent or null.
const Json::Value* optional_list(const Json::Value& object, const char* key, const JsonPath& path) {
  const Json::Value* list = JsonWrapper::FindMember(object, key);
  if (!list || list->isNull()) return nullptr;
  if (!list->isArray()) fail(JsonPath(path, key), "expected a list or null");
  return list;
}

TMatrixT<double> matrix(std::size_t rows, std::size_t columns, const std::vector<double>& elements) {
  // data() of an empty vector may be null, so no elements gives a default matrix instead of one
  // built from that pointer.
  if (elements.empty()) return TMatrixT<double>();
  return TMatrixT<double>(static_cast<Int_t>(rows), static_cast<Int_t>(columns), elements.data());
}

// Exact lengths of "fit_covariance" for the two kinds of track; a list of any other length fails
// the read.
constexpr std::size_t kHelicalCovarianceSize = 13;
constexpr std::size_t kStraightCovarianceSize = 8;

// Reads one spill document; one object per document.
class SpillJsonReader {
 public:
  SpillJsonReader() : _refs(RefManager::GetInstance()) {}

  std::unique_ptr<Data> read(const Json::Value& doc) {
    auto data = std::make_unique<Data>();
    // Null is a valid document: it gives a Data on which no spill has been set.
    if (doc.isNull()) return data;
    const JsonPath root;
    if (!doc.isObject()) fail(root, "expected an object (a spill) or null (no spill)");
    data->SetSpill(new Spill());
    read_spill(doc, root, *data->GetSpill());
    resolve_track_references();
    return data;
  }

 private:
  // A seed's "pr_track", resolved once every track of the spill exists.
  struct PendingTrackReference {
    // Not owned. The pointer stays good when read_seeds moves ownership from its unique_ptr to the
    // event, since the seed itself does not move.
    SciFiSeed* seed;
    std::string address;
    // The two indices serve only to rebuild the seed's path for an error message; the lookup uses
    // `address` alone.
    Json::ArrayIndex event;
    Json::ArrayIndex seed_index;
  };

  // The first three members are required, the other two may be absent or null. Members with other
  // names are ignored.
  void read_spill(const Json::Value& doc, const JsonPath& path, Spill& spill) {
    spill.SetDaqEventType(string_at(doc, "daq_event_type", path));
    spill.SetRunNumber(integer_at(doc, "run_number", path));
    spill.SetSpillNumber(integer_at(doc, "spill_number", path));
    // An absent or null list skips SetReconEvents altogether, whereas [] sets an empty list, so
    // the two cases stay distinct.
    if (const Json::Value* events = optional_list(doc, "recon_events", path)) {
      read_recon_events(*events, JsonPath(path, "recon_events"), spill);
    }
    read_errors(doc, path, spill);
  }

  void read_recon_events(const Json::Value& list, const JsonPath& path, Spill& spill) {
    auto* events = new std::vector<ReconEvent*>();
    // The spill takes the list before it is filled, so if a later event is malformed, the spill's
    // destructor deletes the events already read.
    spill.SetReconEvents(events);
    // With the room reserved here, push_back cannot reallocate and throw while it holds a new
    // event that nothing owns yet.
    events->reserve(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      // A null entry stays null, as the writer writes it: the seeding skips it.
      if (list[i].isNull()) {
        events->push_back(nullptr);
        continue;
      }
      const JsonPath here(path, i);
      require_object(list[i], here);
      events->push_back(new ReconEvent());
      const Json::Value* scifi = JsonWrapper::FindMember(list[i], "sci_fi_event");
      if (!scifi || scifi->isNull()) continue;
      const JsonPath scifi_path(here, "sci_fi_event");
      require_object(*scifi, scifi_path);
      events->back()->SetSciFiEvent(new SciFiEvent());
      read_scifi_event(*scifi, scifi_path, i, *events->back()->GetSciFiEvent());
    }
  }

  void read_scifi_event(const Json::Value& doc, const JsonPath& path, Json::ArrayIndex event_index,
                        SciFiEvent& event) {
    if (const Json::Value* list = optional_list(doc, TrackListKey(TrackList::helical), path)) {
      const JsonPath list_path(path, TrackListKey(TrackList::helical));
      for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        auto track = read_helical_track((*list)[i], JsonPath(list_path, i));
        // The unique_ptr keeps the track until this call returns, so a throw here still frees it.
        // Only then does release() leave it to the event, whose destructor deletes its tracks.
        event.add_helical_track(track.get());
        register_track(event_index, TrackList::helical, i, track.release());
      }
    }
    if (const Json::Value* list = optional_list(doc, TrackListKey(TrackList::straight), path)) {
      const JsonPath list_path(path, TrackListKey(TrackList::straight));
      for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
        auto track = read_straight_track((*list)[i], JsonPath(list_path, i));
        event.add_straight_track(track.get());
        register_track(event_index, TrackList::straight, i, track.release());
      }
    }
    if (const Json::Value* list = optional_list(doc, "seeds", path)) {
      read_seeds(*list, JsonPath(path, "seeds"), event_index, event);
    }
  }

  // Both kinds of track are stored as TObject, the type resolve_track_references asks for, so a
  // seed's address can name either kind. `event` and `index` are positions in the document, with
  // null events counted.
  void register_track(Json::ArrayIndex event, TrackList list, Json::ArrayIndex index, TObject* track) {
    _refs.SetPointerAsValue<TObject>(TrackAddress(event, list, index), track);
  }

  static std::unique_ptr<SciFiHelicalPRTrack> read_helical_track(const Json::Value& doc, const JsonPath& path) {
    require_object(doc, path);
    auto track = std::make_unique<SciFiHelicalPRTrack>();
    track->set_tracker_number(integer_at(doc, "tracker_number", path));
    track->set_charge(integer_at(doc, "charge", path));
    track->set_position(vector_at(doc, "position", path));
    track->set_momentum(vector_at(doc, "momentum", path));
    track->set_radius(number_at(doc, "radius", path));
    track->set_sz_slope(number_at(doc, "sz_slope", path));
    track->set_sz_intercept(number_at(doc, "sz_intercept", path));
    track->set_fit_covariance(numbers_at(doc, "fit_covariance", path, kHelicalCovarianceSize));
    return track;
  }

  static std::unique_ptr<SciFiStraightPRTrack> read_straight_track(const Json::Value& doc, const JsonPath& path) {
    require_object(doc, path);
    auto track = std::make_unique<SciFiStraightPRTrack>();
    track->set_tracker_number(integer_at(doc, "tracker_number", path));
    track->set_position(vector_at(doc, "position", path));
    track->set_momentum(vector_at(doc, "momentum", path));
    track->set_fit_covariance(numbers_at(doc, "fit_covariance", path, kStraightCovarianceSize));
    return track;
  }

  void read_seeds(const Json::Value& list, const JsonPath& path, Json::ArrayIndex event_index, SciFiEvent& event) {
    // Holds the seeds until the whole list has been read, so a failure at any entry frees the ones
    // before it.
    std::vector<std::unique_ptr<SciFiSeed>> seeds;
    seeds.reserve(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const JsonPath seed_path(path, i);
      seeds.push_back(read_seed(list[i], seed_path));
      // read_seed has already checked that this entry is an object, as the lookup requires.
      const Json::Value* ref = JsonWrapper::FindMember(list[i], "pr_track");
      if (!ref || ref->isNull()) continue;
      if (!ref->isString()) fail(JsonPath(seed_path, "pr_track"), "expected a JSON address (a string) or null");
      _pending.push_back({seeds.back().get(), ref->asString(), event_index, i});
    }
    std::vector<SciFiSeed*> owned;
    // Reserving first means that no push_back below can throw after a seed has been released from
    // its unique_ptr.
    owned.reserve(seeds.size());
    for (auto& seed : seeds) owned.push_back(seed.release());
    event.assign_seeds(std::move(owned));
  }

  static std::unique_ptr<SciFiSeed> read_seed(const Json::Value& doc, const JsonPath& path) {
    require_object(doc, path);
    auto seed = std::make_unique<SciFiSeed>();
    seed->setTrackerNumber(integer_at(doc, "tracker_number", path));
    seed->setTrackModel(integer_at(doc, "track_model", path));
    const std::vector<double> state = numbers_at(doc, "state_vector", path);
    // The state vector sets the size of the covariance: 5 numbers make a 5 by 1 state and require
    // 25 covariance numbers, row after row. An empty state requires an empty covariance list.
    const std::size_t n = state.size();
    seed->setStateVector(matrix(n, 1, state));
    seed->setCovariance(matrix(n, n, numbers_at(doc, "covariance", path, n * n)));
    return seed;
  }

  void read_errors(const Json::Value& doc, const JsonPath& path, Spill& spill) {
    const Json::Value* errors = JsonWrapper::FindMember(doc, "errors");
    if (!errors || errors->isNull()) return;
    const JsonPath errors_path(path, "errors");
    require_object(*errors, errors_path);
    Spill::ErrorMap record;
    for (auto module = errors->begin(); module != errors->end(); ++module) {
      // A named local, because module_path keeps only a view of it.
      const std::string name = module.name();
      const JsonPath module_path(errors_path, name);
      if (!module->isArray()) fail(module_path, "expected a list of strings");
      // Creates the entry even when the list is empty, so a module without messages still appears
      // in the record.
      std::vector<std::string>& messages = record[name];
      messages.reserve(module->size());
      for (Json::ArrayIndex i = 0; i < module->size(); ++i) {
        const Json::Value& message = (*module)[i];
        if (!message.isString()) fail(JsonPath(module_path, i), "expected a string");
        messages.push_back(message.asString());
      }
    }
    spill.SetErrors(record);
  }

  void resolve_track_references() {
    for (const PendingTrackReference& pending : _pending) {
      // By now the tracks of all events are registered, so a seed of event 0 may name a track of
      // event 2.
      TObject* track = _refs.GetPointerAsValue<TObject>(pending.address);
      if (!track) {
        // The path frames used during reading are gone, so the chain is rebuilt from the stored
        // indices, giving for example "recon_events/1/sci_fi_event/seeds/3/pr_track". Each frame
        // is a named local because the next one points to it.
        const JsonPath root;
        const JsonPath events(root, "recon_events");
        const JsonPath event(events, pending.event);
        const JsonPath scifi(event, "sci_fi_event");
        const JsonPath seeds(scifi, "seeds");
        const JsonPath seed(seeds, pending.seed_index);
        fail(JsonPath(seed, "pr_track"), "\"" + pending.address + "\" is not the address of a track of this spill");
      }
      pending.seed->setPRTrackRef(track);
    }
  }

  RefManager& _refs;
  std::vector<PendingTrackReference> _pending;
};

// Empties the reference tables when made and when destroyed, so that a read
// starts from nothing and leaves no pointer behind, whichever way it ends.
class ReferenceTablesScope {
 public:
  ReferenceTablesScope() { RefManager::GetInstance().ClearAllTables(); }
  ~ReferenceTablesScope() { RefManager::GetInstance().ClearAllTables(); }
  ReferenceTablesScope(const ReferenceTablesScope&) = delete;
  ReferenceTablesScope& operator=(const ReferenceTablesScope&) = delete;
};

}  // namespace

std::unique_ptr<Data> ReadSpillDocument(const Json::Value& doc) {
  // Must be a named object: a temporary would be destroyed at the end of this line, and its second
  // clearing would come before the read instead of after it.
  const ReferenceTablesScope tables;
  return SpillJsonReader().read(doc);
}

}  // namespace KELM
