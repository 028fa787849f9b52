#include "json/SpillJsonReader.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TMatrixT.h"

#include "core/Exception.hh"
#include "json/FastJsonDocument.hh"
#include "json/JsonNonFinite.hh"
#include "json/JsonWrapper.hh"
#include "json/RefManager.hh"
#include "json/ReferenceResolverJsonToCpp.hh"
#include "json/SpillJsonAddress.hh"
#include "json/SpillJsonMembers.hh"

namespace KELM {

namespace {

using namespace SpillJsonMember;

using ReferenceResolver::JsonToCpp::RefManager;
using ReferenceResolver::JsonToCpp::Resolver;
using ReferenceResolver::JsonToCpp::SeedTrackResolver;

// A number as a document holds it: jsoncpp's three kinds, which simdjson
// gives for the same texts.
struct JsonNumber {
  enum class Kind { integer, unsigned_integer, real };
  // Says which one of the three fields below holds the value; the other two stay zero.
  Kind kind;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0.;
};

// jsoncpp's asDouble() of a number.
double as_double(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::integer:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(n.integer);
    case JsonNumber::Kind::unsigned_integer:
      return static_cast<double>(n.unsigned_integer);
    case JsonNumber::Kind::real:
      break;
  }
  return n.real;
}

// jsoncpp's isInt() and asInt() of a number: a 32-bit value, also when it
// is written as a real with an integral value (7.0).
std::optional<int> as_int(const JsonNumber& n) {
  constexpr int lowest = std::numeric_limits<int>::min();
  constexpr int highest = std::numeric_limits<int>::max();
  switch (n.kind) {
    case JsonNumber::Kind::integer:
      if (n.integer >= lowest && n.integer <= highest) return static_cast<int>(n.integer);
      return std::nullopt;
    case JsonNumber::Kind::unsigned_integer:
      return std::nullopt;  // above the largest Int64
    case JsonNumber::Kind::real:
      break;
  }
  double integral = 0.;
  // The range test comes first because casting an out-of-range double to int is undefined; NaN
  // fails it too, as every comparison with NaN is false. Then modf must leave no fraction: 7.0
  // gives 7, while 7.5 leaves 0.5 and gives nothing.
  if (n.real >= lowest && n.real <= highest && std::modf(n.real, &integral) == 0.) return static_cast<int>(n.real);
  return std::nullopt;
}

// The reader walks one of two kinds of document through the same calls:
//   is_null(), is_object(), is_array(), is_string(), number(), string(),
//   member(key) (the last of repeated names), size() (a hint),
//   for_each_element(visit(index, node)), and
//   for_each_member(visit(name, node)) in jsoncpp's order: by name, each
//   name once, the last of repeated ones.

// A jsoncpp document (the converters' Json::Value).
class JsonCppNode {
 public:
  // Keeps only the address, so the Json::Value must outlive the node and every node reached from
  // it.
  explicit JsonCppNode(const Json::Value& value) : _value(&value) {}

  bool is_null() const { return _value->isNull(); }
  bool is_object() const { return _value->isObject(); }
  bool is_array() const { return _value->isArray(); }
  bool is_string() const { return _value->isString(); }

  std::optional<JsonNumber> number() const {
    switch (_value->type()) {
      case Json::intValue:
        return JsonNumber{JsonNumber::Kind::integer, _value->asInt64()};
      case Json::uintValue:
        // jsoncpp keeps a non-negative integer as unsigned only above the
        // largest Int64; one of its own making may be smaller.
        if (_value->isInt64()) return JsonNumber{JsonNumber::Kind::integer, _value->asInt64()};
        // The fields are filled by position: the 0 is for the signed integer, which this kind does
        // not use.
        return JsonNumber{JsonNumber::Kind::unsigned_integer, 0, _value->asUInt64()};
      case Json::realValue:
        return JsonNumber{JsonNumber::Kind::real, 0, 0, _value->asDouble()};
      default:
        // Booleans, strings and null are not numbers here, so true is never read as 1.
        return std::nullopt;
    }
  }

  std::string_view string() const {
    const char* begin = nullptr;
    const char* end = nullptr;
    // Taking both ends instead of a C string keeps a text with embedded null characters whole. The
    // view points into the document, and callers check is_string() first.
    _value->getString(&begin, &end);
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
  }

  std::optional<JsonCppNode> member(std::string_view key) const {
    // Needs an object: the reader checks is_object() before it asks for a member.
    const Json::Value* found = JsonWrapper::FindMember(*_value, key);
    if (!found) return std::nullopt;
    return JsonCppNode(*found);
  }

  std::size_t size() const { return _value->size(); }

  template <typename Visit>
  void for_each_element(Visit visit) const {
    Json::ArrayIndex index = 0;
    for (const Json::Value& element : *_value) visit(index++, JsonCppNode(element));
  }

  template <typename Visit>
  void for_each_member(Visit visit) const {
    for (auto member = _value->begin(); member != _value->end(); ++member) {
      const char* end = nullptr;
      const char* begin = member.memberName(&end);
      visit(std::string_view(begin, static_cast<std::size_t>(end - begin)), JsonCppNode(*member));
    }
  }

 private:
  const Json::Value* _value;
};

// A simdjson document (the text readers' fast path).
class SimdJsonNode {
 public:
  // An element is a small handle into the parser's buffers, so nodes are cheap to copy but last
  // only as long as the parsed document.
  explicit SimdJsonNode(simdjson::dom::element element) : _element(element) {}

  bool is_null() const { return _element.is_null(); }
  bool is_object() const { return _element.type() == simdjson::dom::element_type::OBJECT; }
  bool is_array() const { return _element.type() == simdjson::dom::element_type::ARRAY; }
  bool is_string() const { return _element.type() == simdjson::dom::element_type::STRING; }

  std::optional<JsonNumber> number() const {
    switch (_element.type()) {
      case simdjson::dom::element_type::INT64:
        return JsonNumber{JsonNumber::Kind::integer, _element.get_int64().value_unsafe()};
      case simdjson::dom::element_type::UINT64:
        return JsonNumber{JsonNumber::Kind::unsigned_integer, 0, _element.get_uint64().value_unsafe()};
      case simdjson::dom::element_type::DOUBLE:
        return JsonNumber{JsonNumber::Kind::real, 0, 0, _element.get_double().value_unsafe()};
      default:
        return std::nullopt;
    }
  }

  // Unchecked access: the type must already be known to be a string, as with array() and object()
  // below for their types.
  std::string_view string() const { return _element.get_string().value_unsafe(); }

  std::optional<SimdJsonNode> member(std::string_view key) const {
    std::optional<SimdJsonNode> found;
    // The scan does not stop at the first match, so that the last of repeated names wins: {"x": 1,
    // "x": 2} gives 2. Each lookup therefore costs a pass over the whole object.
    for (const simdjson::dom::key_value_pair field : object()) {
      if (field.key == key) found = SimdJsonNode(field.value);
    }
    return found;
  }

  // simdjson caps the count it stores for very large arrays, so this may be too small; use it to
  // reserve room, not to check a length.
  std::size_t size() const { return array().size(); }

  template <typename Visit>
  void for_each_element(Visit visit) const {
    std::size_t index = 0;
    for (const simdjson::dom::element element : array()) visit(index++, SimdJsonNode(element));
  }

  template <typename Visit>
  void for_each_member(Visit visit) const {
    struct Field {
      std::string_view name;
      // Position in the document, which tells repeated names apart after sorting.
      std::size_t order;
      simdjson::dom::element value;
    };
    std::vector<Field> fields;
    for (const simdjson::dom::key_value_pair field : object()) {
      // The size is read before the push, so it is the new field's own position: 0, 1, 2 and so
      // on.
      fields.push_back({field.key, fields.size(), field.value});
    }
    // std::sort does not keep equal elements in order, hence the tie-break on position. Names
    // compare byte by byte, the order in which jsoncpp keeps its members.
    std::sort(fields.begin(), fields.end(),
              [](const Field& a, const Field& b) { return a.name != b.name ? a.name < b.name : a.order < b.order; });
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Skips a field when the next one has the same name, leaving the last of each run. For b:1,
      // a:2, b:3 the sorted order is a:2, b:1, b:3, and the visits are a:2 and b:3.
      if (i + 1 < fields.size() && fields[i + 1].name == fields[i].name) continue;
      visit(fields[i].name, SimdJsonNode(fields[i].value));
    }
  }

 private:
  // Copies out of the results: a range-for over value_unsafe() of a
  // temporary result would walk a destroyed object.
  simdjson::dom::array array() const { return _element.get_array().value_unsafe(); }
  simdjson::dom::object object() const { return _element.get_object().value_unsafe(); }

  simdjson::dom::element _element;
};

// A place in the document, kept as a chain of stack frames; its text is
// made only for an error message, so a sound spill costs no path strings.
class JsonPath {
 public:
  JsonPath() = default;
  // Keeps the parent's address and a view of the key, so both must outlive this path. Parents are
  // locals of the calling functions, and keys are constants or names inside the document.
  JsonPath(const JsonPath& parent, std::string_view key) : _parent(&parent), _key(key) {}
  JsonPath(const JsonPath& parent, std::size_t index) : _parent(&parent), _index(index), _is_index(true) {}

  /** "recon_events/0/sci_fi_event", keys escaped as in JSON Pointer;
   *  "document" for the document itself. */
  std::string text() const {
    if (!_parent) return "document";
    std::string step = _is_index ? std::to_string(_index) : escaped(_key);
    // A parent without a parent is the root, whose word "document" is left out of longer paths;
    // the text then starts with this step.
    return _parent->_parent ? _parent->text() + "/" + step : step;
  }

 private:
  static std::string escaped(std::string_view key) {
    std::string text;
    // One pass over the original characters, so the "~" of an inserted "~1" is not escaped again:
    // "a/b~c" becomes "a~1b~0c".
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

  // Null only for the document itself.
  const JsonPath* _parent = nullptr;
  std::string_view _key;
  std::size_t _index = 0;
  // Needed because index 0 with an empty key would otherwise look the same as an empty member
  // name.
  bool _is_index = false;
};

[[noreturn]] void fail(const JsonPath& path, const std::string& problem) {
  throw Exceptions::Exception(Exceptions::recoverable, path.text() + ": " + problem, kSpillReaderLocation);
}

// simdjson refuses invalid UTF-8 while parsing, but a Json::Value can hold any bytes, so texts are
// checked here for both kinds of document.
bool is_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// The elements are given row by row, and there must be exactly rows * columns of them: the copy
// below does not check the room in the matrix.
TMatrixT<double> matrix(std::size_t rows, std::size_t columns, const std::vector<double>& elements) {
  // An empty state vector leads here with no elements, and gives a matrix without rows or columns.
  if (elements.empty()) return TMatrixT<double>();
  // Filled through the array: the constructor that takes the elements
  // parses an option text on every call.
  TMatrixT<double> m(static_cast<Int_t>(rows), static_cast<Int_t>(columns));
  std::copy(elements.begin(), elements.end(), m.GetMatrixArray());
  return m;
}

// Reads one spill document of either kind; one object per document.
template <typename Node>
class SpillJsonReader {
 public:
  std::unique_ptr<Data> read(const Node& doc) {
    auto data = std::make_unique<Data>();
    // A null document gives a Data on which no spill was set, which is not an error.
    if (doc.is_null()) return data;
    const JsonPath root;
    if (!doc.is_object()) fail(root, "expected an object (a spill) or null (no spill)");
    data->SetSpill(new Spill());
    read_spill(doc, root, *data->GetSpill());
    // Must come last: a seed may refer to a track of a later event, which exists only after the
    // whole document has been read.
    resolve_track_references();
    return data;
  }

 private:
  // A track, kept until the seeds' references are resolved.
  struct TrackPlace {
    // Event, list and index together give the track's address in the document.
    std::size_t event;
    TrackList list;
    std::size_t index;
    // Not owned; the event the track was added to holds it.
    TObject* track;
  };

  // --- members and values ---

  static Node required_member(const Node& object, const char* key, const JsonPath& path, const char* expected) {
    std::optional<Node> member = object.member(key);
    // Only an absent member fails here. One that is present but null is returned, and the caller
    // decides whether null is acceptable.
    if (!member) fail(JsonPath(path, key), std::string("missing, expected ") + expected);
    return *member;
  }

  // A number, or one of the forms a writer gives a non-finite number:
  // null (NaN), or the text "NaN", "Infinity" or "-Infinity".
  static double number_of(const Node& value, const JsonPath& path) {
    if (const std::optional<JsonNumber> number = value.number()) return as_double(*number);
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (value.is_string()) {
      // Any other text, such as "1.5" or "nan", falls through to the failure below.
      if (const std::optional<double> named = NonFiniteFromText(value.string())) return *named;
    }
    fail(path, "expected a number");
  }

  static double number_at(const Node& object, const char* key, const JsonPath& path) {
    return number_of(required_member(object, key, path, "a number"), JsonPath(path, key));
  }

  static int integer_at(const Node& object, const char* key, const JsonPath& path) {
    const std::optional<JsonNumber> number = required_member(object, key, path, "an integer").number();
    // A value that is no number and a number that is no 32-bit integer end in the same message.
    // Unlike number_of, this refuses null, since an int has no NaN to stand for it.
    const std::optional<int> integer = number ? as_int(*number) : std::nullopt;
    if (!integer) fail(JsonPath(path, key), "expected an integer");
    return *integer;
  }

  // The text of a string value; it must be valid UTF-8.
  static std::string text_of(const Node& value, const JsonPath& path) {
    const std::string_view text = value.string();
    if (!is_utf8(text)) fail(path, "not valid UTF-8");
    return std::string(text);
  }

  static std::string string_at(const Node& object, const char* key, const JsonPath& path) {
    const Node value = required_member(object, key, path, "a string");
    if (!value.is_string()) fail(JsonPath(path, key), "expected a string");
    return text_of(value, JsonPath(path, key));
  }

  static void require_object(const Node& value, const JsonPath& path) {
    if (!value.is_object()) fail(path, "expected an object");
  }

  static ThreeVector vector_at(const Node& object, const char* key, const JsonPath& path) {
    const JsonPath here(path, key);
    const Node value = required_member(object, key, path, "an object");
    require_object(value, here);
    // The members are looked up under `here`, so a fault is reported as, for example,
    // ".../position/x" and not only as the vector.
    return ThreeVector(number_at(value, kX, here), number_at(value, kY, here), number_at(value, kZ, here));
  }

  // The numbers of the list `object[key]`, of any length.
  static std::vector<double> numbers_at(const Node& object, const char* key, const JsonPath& path) {
    const JsonPath here(path, key);
    const Node list = required_member(object, key, path, "a list of numbers");
    if (!list.is_array()) fail(here, "expected a list of numbers");
    std::vector<double> numbers;
    numbers.reserve(list.size());
    list.for_each_element(
        [&](std::size_t i, const Node& value) { numbers.push_back(number_of(value, JsonPath(here, i))); });
    return numbers;
  }

  // As numbers_at, for a list that must hold exactly `count` numbers, or
  // (when given) exactly `other_count`.
  static std::vector<double> numbers_at(const Node& object, const char* key, const JsonPath& path, std::size_t count,
                                        std::optional<std::size_t> other_count = std::nullopt) {
    std::vector<double> numbers = numbers_at(object, key, path);
    if (numbers.size() != count && numbers.size() != other_count) {
      const std::string counts =
          std::to_string(count) + (other_count ? " or " + std::to_string(*other_count) : std::string());
      fail(JsonPath(path, key), "expected " + counts + " numbers, found " + std::to_string(numbers.size()));
    }
    return numbers;
  }

  // The list `object[key]`, or nothing when it is absent or null.
  static std::optional<Node> optional_list(const Node& object, const char* key, const JsonPath& path) {
    std::optional<Node> list = object.member(key);
    // Absent and null mean the same to the callers: there is nothing to read. An empty list is
    // still returned as a list.
    if (!list || list->is_null()) return std::nullopt;
    if (!list->is_array()) fail(JsonPath(path, key), "expected a list or null");
    return list;
  }

  // --- the parts of a spill ---

  void read_spill(const Node& doc, const JsonPath& path, Spill& spill) {
    // The first three members are required, while the events and errors may be absent. The order
    // of these calls decides which fault is reported when a document has several.
    spill.SetDaqEventType(string_at(doc, kDaqEventType, path));
    spill.SetRunNumber(integer_at(doc, kRunNumber, path));
    spill.SetSpillNumber(integer_at(doc, kSpillNumber, path));
    if (const std::optional<Node> events = optional_list(doc, kReconEvents, path)) {
      read_recon_events(*events, JsonPath(path, kReconEvents), spill);
    }
    read_errors(doc, path, spill);
  }

  void read_recon_events(const Node& list, const JsonPath& path, Spill& spill) {
    auto* events = new std::vector<ReconEvent*>();
    // The spill gets the vector while it is still empty, and the loop goes on filling it through
    // `events`; this relies on the spill keeping this very pointer.
    spill.SetReconEvents(events);
    events->reserve(list.size());
    list.for_each_element([&](std::size_t i, const Node& entry) {
      // A null entry stays null, as the writer writes it: the seeding skips it.
      if (entry.is_null()) {
        events->push_back(nullptr);
        return;
      }
      const JsonPath here(path, i);
      require_object(entry, here);
      // Added before "sci_fi_event" is looked at, so an entry without one still takes its place
      // and the events keep the positions they have in the document.
      events->push_back(new ReconEvent());
      const std::optional<Node> scifi = entry.member(kSciFiEvent);
      if (!scifi || scifi->is_null()) return;
      const JsonPath scifi_path(here, kSciFiEvent);
      require_object(*scifi, scifi_path);
      events->back()->SetSciFiEvent(new SciFiEvent());
      // The event's position goes along because track addresses and the messages about seed
      // references contain it.
      read_scifi_event(*scifi, scifi_path, i, *events->back()->GetSciFiEvent());
    });
  }

  void read_scifi_event(const Node& doc, const JsonPath& path, std::size_t event_index, SciFiEvent& event) {
    if (const std::optional<Node> list = optional_list(doc, TrackListKey(TrackList::helical), path)) {
      const JsonPath list_path(path, TrackListKey(TrackList::helical));
      list->for_each_element([&](std::size_t i, const Node& entry) {
        // A null entry stays null, as the writer writes it.
        if (entry.is_null()) return event.add_helical_track(nullptr);
        auto track = read_helical_track(entry, JsonPath(list_path, i));
        // The event gets the pointer first and release() follows, so the unique_ptr still frees
        // the track if adding it throws.
        event.add_helical_track(track.get());
        _tracks.push_back({event_index, TrackList::helical, i, track.release()});
      });
    }
    if (const std::optional<Node> list = optional_list(doc, TrackListKey(TrackList::straight), path)) {
      const JsonPath list_path(path, TrackListKey(TrackList::straight));
      list->for_each_element([&](std::size_t i, const Node& entry) {
        if (entry.is_null()) return event.add_straight_track(nullptr);
        auto track = read_straight_track(entry, JsonPath(list_path, i));
        event.add_straight_track(track.get());
        // Stored as a TObject pointer, so that both kinds of track share one list and later one
        // reference table.
        _tracks.push_back({event_index, TrackList::straight, i, track.release()});
      });
    }
    if (const std::optional<Node> list = optional_list(doc, kSeeds, path)) {
      read_seeds(*list, JsonPath(path, kSeeds), event_index, event);
    }
  }

  static std::unique_ptr<SciFiHelicalPRTrack> read_helical_track(const Node& doc, const JsonPath& path) {
    require_object(doc, path);
    auto track = std::make_unique<SciFiHelicalPRTrack>();
    track->set_tracker_number(integer_at(doc, kTrackerNumber, path));
    track->set_charge(integer_at(doc, kCharge, path));
    track->set_position(vector_at(doc, kPosition, path));
    track->set_momentum(vector_at(doc, kMomentum, path));
    track->set_radius(number_at(doc, kRadius, path));
    track->set_sz_slope(number_at(doc, kSzSlope, path));
    track->set_sz_intercept(number_at(doc, kSzIntercept, path));
    // The two blocks alone, or with the block between them.
    track->set_fit_covariance(numbers_at(doc, kFitCovariance, path, SciFiHelicalPRTrack::kFitCovarianceSize,
                                         SciFiHelicalPRTrack::kWholeFitCovarianceSize));
    return track;
  }

  static std::unique_ptr<SciFiStraightPRTrack> read_straight_track(const Node& doc, const JsonPath& path) {
    require_object(doc, path);
    auto track = std::make_unique<SciFiStraightPRTrack>();
    // Charge, radius and the sz members are not read for a straight track; if present they are
    // ignored without an error.
    track->set_tracker_number(integer_at(doc, kTrackerNumber, path));
    track->set_position(vector_at(doc, kPosition, path));
    track->set_momentum(vector_at(doc, kMomentum, path));
    track->set_fit_covariance(numbers_at(doc, kFitCovariance, path, SciFiStraightPRTrack::kFitCovarianceSize));
    return track;
  }

  void read_seeds(const Node& list, const JsonPath& path, std::size_t event_index, SciFiEvent& event) {
    // The seeds stay owned here until the whole list has been read, so a fault in a later seed
    // frees the earlier ones.
    std::vector<std::unique_ptr<SciFiSeed>> seeds;
    seeds.reserve(list.size());
    list.for_each_element([&](std::size_t i, const Node& entry) {
      if (entry.is_null()) return seeds.push_back(nullptr);
      const JsonPath seed_path(path, i);
      seeds.push_back(read_seed(entry, seed_path));
      // Asking for a member is allowed here because read_seed has already required the entry to be
      // an object.
      const std::optional<Node> ref = entry.member(kPrTrack);
      if (!ref || ref->is_null()) return;
      const JsonPath ref_path(seed_path, kPrTrack);
      if (!ref->is_string()) fail(ref_path, "expected a JSON address (a string) or null");
      // The resolver keeps a plain pointer to the seed. It stays good when the seed is released
      // below, since only the ownership moves, not the object. If reading fails instead, the seeds
      // are freed, but the resolvers are then never run.
      _resolvers.push_back(
          std::make_unique<SeedTrackResolver>(text_of(*ref, ref_path), seeds.back().get(), event_index, i));
    });
    std::vector<SciFiSeed*> owned;
    // With the room reserved first, no push_back below has to allocate after a seed has been
    // released, when nothing would free it.
    owned.reserve(seeds.size());
    for (auto& seed : seeds) owned.push_back(seed.release());
    event.assign_seeds(std::move(owned));
  }

  static std::unique_ptr<SciFiSeed> read_seed(const Node& doc, const JsonPath& path) {
    require_object(doc, path);
    auto seed = std::make_unique<SciFiSeed>();
    seed->setTrackerNumber(integer_at(doc, kTrackerNumber, path));
    seed->setTrackModel(integer_at(doc, kTrackModel, path));
    const std::vector<double> state = numbers_at(doc, kStateVector, path);
    // The state vector may have any length, and that length fixes the covariance: 5 state values
    // require 25 covariance numbers, and an empty state requires an empty covariance list.
    const std::size_t n = state.size();
    seed->setStateVector(matrix(n, 1, state));
    seed->setCovariance(matrix(n, n, numbers_at(doc, kCovariance, path, n * n)));
    return seed;
  }

  void read_errors(const Node& doc, const JsonPath& path, Spill& spill) {
    const std::optional<Node> errors = doc.member(kErrors);
    // Leaves the spill's errors as the Spill was made with them.
    if (!errors || errors->is_null()) return;
    const JsonPath errors_path(path, kErrors);
    require_object(*errors, errors_path);
    Spill::ErrorMap record;
    errors->for_each_member([&](std::string_view name, const Node& module) {
      // Reported under the errors object and not under the name, which would put the invalid bytes
      // into the message.
      if (!is_utf8(name)) fail(errors_path, "a module name is not valid UTF-8");
      const JsonPath module_path(errors_path, name);
      if (!module.is_array()) fail(module_path, "expected a list of strings");
      // Makes the entry even when the list turns out empty, so a module without messages is still
      // recorded.
      std::vector<std::string>& messages = record[std::string(name)];
      messages.reserve(module.size());
      module.for_each_element([&](std::size_t i, const Node& message) {
        const JsonPath message_path(module_path, i);
        if (!message.is_string()) fail(message_path, "expected a string");
        messages.push_back(text_of(message, message_path));
      });
    });
    // Handed over only once every module has been read without a fault.
    spill.SetErrors(record);
  }

  // --- references ---

  // Once every track exists, the tracks are registered under their
  // addresses and the seeds' references resolved; only when some seed
  // refers to a track: most spills read carry no seed references at all.
  void resolve_track_references() {
    if (_resolvers.empty()) return;
    RefManager& refs = RefManager::GetInstance();
    for (const TrackPlace& place : _tracks) {
      // Track 2 of the straight tracks in event 0 is registered as
      // "#/recon_events/0/sci_fi_event/straight_tracks/2"; a seed's "pr_track" must hold exactly
      // this text to match.
      refs.SetPointerAsValue<TObject>(TrackAddress(place.event, place.list, place.index), place.track);
    }
    // Runs after all tracks are registered, so the order of events does not matter. The first
    // address without a track throws and ends the read.
    for (const std::unique_ptr<Resolver>& resolver : _resolvers) resolver->ResolveReferences();
  }

  // Filled while the events are read and used once, which is why a reader object serves a single
  // document.
  std::vector<TrackPlace> _tracks;
  std::vector<std::unique_ptr<Resolver>> _resolvers;
};

// Empties the reference tables when made and when destroyed, so that a read
// starts from nothing and leaves no pointer behind, whichever way it ends.
class ReferenceTablesScope {
 public:
  ReferenceTablesScope() { RefManager::GetInstance().ClearAllTables(); }
  ~ReferenceTablesScope() { RefManager::GetInstance().ClearAllTables(); }
  // A copy would empty the tables again when it is destroyed, possibly in the middle of a read.
  ReferenceTablesScope(const ReferenceTablesScope&) = delete;
  ReferenceTablesScope& operator=(const ReferenceTablesScope&) = delete;
};

template <typename Node>
std::unique_ptr<Data> read_document(const Node& doc) {
  // It needs a name: an unnamed temporary would be destroyed at the end of this line. Emptying the
  // tables on return does not touch the tracks, which the tables only point to.
  const ReferenceTablesScope tables;
  return SpillJsonReader<Node>().read(doc);
}

}  // namespace

std::unique_ptr<Data> ReadSpillDocument(const Json::Value& doc) { return read_document(JsonCppNode(doc)); }

// The caller must have checked parsed() first. The result keeps no views into the document,
// because its texts are copied into strings, so it may outlive the parser's buffers.
std::unique_ptr<Data> ReadSpillDocument(const FastJsonDocument& doc) { return read_document(SimdJsonNode(doc.root())); }

}  // namespace KELM
