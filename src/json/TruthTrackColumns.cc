/*
 * Turns one JSON line into one row spread over parallel vectors. Append parses the line, picks out
 * the members it knows, checks and converts them into local variables, and pushes to the columns
 * only once nothing can be refused, so the columns stay equally long. The parsed elements point
 * into the parser's own storage, which the next parse reuses, so only plain numbers outlive a
 * call.
 */
#include "json/TruthTrackColumns.hh"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "event/SciFiEvent.hh"

namespace KELM {

// Defined here so that the header needs no simdjson; one parser serves every line, which lets its
// buffers be reused.
struct TruthTrackColumns::Parser {
  simdjson::dom::parser parser;
};

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The members of a track record this reader looks at.
enum Member : std::size_t {
  // The order matters: the values index kMemberNames, and those below kState also index the
  // `numbers` array in Append.
  kRun,
  kSpill,
  kEvent,
  kTrackList,
  kTrackIndex,
  kTracker,
  kState,
  kCharge,
  kHelix,
  kLine,
  kMembers
};
constexpr std::array<std::string_view, kMembers> kMemberNames = {
    "run_number",     "spill_number", "event",  "track_list", "track_index",
    "tracker_number", "state",        "charge", "helix",      "line"};

// A name's position here is its slot in the track's fit row, so radius lands in slot 2.
constexpr std::array<std::string_view, TruthTrackColumns::kWidth> kHelixMembers = {"centre_x", "centre_y", "radius",
                                                                                   "sz_intercept", "sz_slope"};
constexpr std::array<std::string_view, 4> kLineMembers = {"x", "dx_dz", "y", "dy_dz"};

// The members of `object` named in `names`, each at its position; false
// when one of them is given twice.
template <std::size_t N>
bool members_of(simdjson::dom::object object, const std::array<std::string_view, N>& names,
                std::array<std::optional<element>, N>* found) {
  for (const simdjson::dom::key_value_pair field : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key != names[i]) continue;
      // Iterating the object shows both of two equal keys, so a repeat finds its slot filled.
      // Members outside `names` may repeat.
      if ((*found)[i]) return false;
      (*found)[i] = field.value;
    }
  }
  return true;
}

// An integer member, 64-bit numbers above the largest signed one held at
// it; nothing for a value that is no integer.
std::optional<std::int64_t> integer_of(const std::optional<element>& value) {
  if (!value) return std::nullopt;
  if (value->type() == element_type::INT64) return int64_t(*value);
  // simdjson gives UINT64 only to integers too large for int64, so 9223372036854775808 is held at
  // 9223372036854775807.
  if (value->type() == element_type::UINT64) return std::numeric_limits<std::int64_t>::max();
  return std::nullopt;
}

// A number as a double that is exactly what the truth file's reader makes
// of it; nothing for another value, or for an integer above 64 signed bits.
std::optional<double> number_of(const element& value) {
  if (value.type() == element_type::DOUBLE) return double(value);
  if (value.type() == element_type::INT64) return static_cast<double>(int64_t(value));
  return std::nullopt;
}

// The true fit parameters of the members `names` of the object `given`, if
// it is one, NaN-padded; false when they cannot be read exactly.
template <std::size_t N>
bool fit_of(const std::optional<element>& given, const std::array<std::string_view, N>& names,
            std::array<double, TruthTrackColumns::kWidth>* fit) {
  fit->fill(kNaN);
  // A missing fit, or one that is null, is no reason to refuse the line: its row stays all NaN.
  if (!given || given->type() != element_type::OBJECT) return true;
  std::array<std::optional<element>, N> found;
  if (!members_of(simdjson::dom::object(*given), names, &found)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!found[i]) continue;
    const element_type type = found[i]->type();
    if (type == element_type::BOOL) {
      (*fit)[i] = bool(*found[i]) ? 1.0 : 0.0;
    } else if (type == element_type::UINT64) {
      // Refuses the whole line, whereas a string or null member merely leaves its NaN.
      return false;
    } else if (const std::optional<double> number = number_of(*found[i])) {
      (*fit)[i] = *number;
    }
  }
  return true;
}

}  // namespace

TruthTrackColumns::TruthTrackColumns() : _parser(std::make_unique<Parser>()) {}

// Must stand where Parser is complete, since unique_ptr deletes it here.
TruthTrackColumns::~TruthTrackColumns() = default;

bool TruthTrackColumns::Append(long number, std::string_view text) {
  // Tested before parsing, as the parser may skip the mark and accept the line.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return false;
  element root;
  if (_parser->parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS ||
      root.type() != element_type::OBJECT) {
    return false;
  }
  std::array<std::optional<element>, kMembers> members;
  if (!members_of(simdjson::dom::object(root), kMemberNames, &members)) return false;
  if (!members[kTrackList] || members[kTrackList]->type() != element_type::STRING) return false;
  const std::string_view list_name(*members[kTrackList]);
  const bool helical = list_name == "helical_tracks";
  if (!helical && list_name != "straight_tracks") return false;
  // Sized by kState, so the largest index used, kTracker, fits; the kTrackList slot stays empty.
  std::array<std::optional<std::int64_t>, kState> numbers;
  for (std::size_t i : {kRun, kSpill, kEvent, kTrackIndex, kTracker}) {
    numbers[i] = integer_of(members[i]);
    if (!numbers[i]) return false;
  }
  // Only these two must not be negative; run, spill and tracker may be.
  if (*numbers[kEvent] < 0 || *numbers[kTrackIndex] < 0) return false;
  if (!members[kState] || members[kState]->type() != element_type::ARRAY) return false;
  const simdjson::dom::array state_values(*members[kState]);
  const std::size_t size = helical ? kWidth : kLineMembers.size();
  // Five values for a helical track, four for a straight one; this also keeps k within true_state
  // below.
  if (state_values.size() != size) return false;
  std::array<double, kWidth> true_state;
  true_state.fill(kNaN);
  std::size_t k = 0;
  for (const element value : state_values) {
    const std::optional<double> entry = number_of(value);
    if (!entry) return false;
    true_state[k++] = *entry;
  }
  std::array<double, kWidth> true_fit;
  if (!(helical ? fit_of(members[kHelix], kHelixMembers, &true_fit)
                : fit_of(members[kLine], kLineMembers, &true_fit))) {
    return false;
  }
  std::int64_t true_charge = 0;
  // A charge of -1 is kept; 1.0, a string or a missing charge becomes 0 without refusing the line.
  if (helical && members[kCharge] && members[kCharge]->type() != element_type::BOOL) {
    true_charge = integer_of(members[kCharge]).value_or(0);
  }
  line.push_back(number);
  run.push_back(*numbers[kRun]);
  spill.push_back(*numbers[kSpill]);
  event.push_back(*numbers[kEvent]);
  track_list.push_back(static_cast<std::int64_t>(helical ? TrackList::helical : TrackList::straight));
  track_index.push_back(*numbers[kTrackIndex]);
  tracker.push_back(*numbers[kTracker]);
  charge.push_back(true_charge);
  // Track n starts at n * kWidth: track 2 fills entries 10 to 14, and if it is straight, entry 14
  // is NaN.
  state.insert(state.end(), true_state.begin(), true_state.end());
  fit.insert(fit.end(), true_fit.begin(), true_fit.end());
  return true;
}

}  // namespace KELM
