#include "json/SpillJsonWriter.hh"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TMatrixT.h"

#include "event/TrackPlaces.hh"
#include "json/ShortestDouble.hh"
#include "json/SpillJsonAddress.hh"
#include "json/SpillJsonMembers.hh"

namespace KELM {

namespace {

using namespace SpillJsonMember;

// The writer emits a spill through one of two outputs, with the same calls:
//   null(), integer(int), number(double), numbers(values, count) for a
//   list of numbers, text(string_view), track_address(place) for the
//   string of a track's address,
//   begin_object(), member(name) before each value, end_object(),
//   begin_list(), end_list().
// Member names are string literals, or with member_named() any text.

// Builds a Json::Value, each value in its place. Literal member names are
// kept as StaticString, which jsoncpp stores without a copy.
class DocumentOutput {
 public:
  Json::Value take() { return std::move(_root); }

  void null() { slot() = Json::Value(); }
  void integer(int value) { slot() = value; }
  void number(double value) { slot() = value; }
  void numbers(const double* values, std::size_t count) {
    begin_list();
    for (std::size_t i = 0; i < count; ++i) number(values[i]);
    end_list();
  }
  void text(std::string_view value) { slot() = Json::Value(value.data(), value.data() + value.size()); }
  void track_address(const TrackPlace& place) { text(TrackAddress(place.event, place.list, place.index)); }

  void begin_object() { open(Json::objectValue); }
  void member(const char* name) { _name = name; }
  void member_named(std::string_view name) {
    _name = nullptr;
    _named = name;
  }
  void end_object() { _open.pop_back(); }

  void begin_list() { open(Json::arrayValue); }
  void end_list() { _open.pop_back(); }

 private:
  // Where the next value goes: the root, the next entry of the list being
  // written, or the member just named.
  Json::Value& slot() {
    if (_open.empty()) return _root;
    Json::Value& container = *_open.back();
    if (container.isArray()) return container.append(Json::Value());
    if (_name) return container[Json::StaticString(_name)];
    return container[std::string(_named)];
  }

  void open(Json::ValueType type) {
    Json::Value& container = slot();
    container = Json::Value(type);
    _open.push_back(&container);
  }

  Json::Value _root;
  std::vector<Json::Value*> _open;
  const char* _name = nullptr;
  std::string_view _named;
};

// The end of a string written through a cursor: room is made ahead (the
// string's size covers it, its capacity growing as std::string's does),
// and the string is cut to what was written when the cursor goes.
class TextCursor {
 public:
  explicit TextCursor(std::string& text) : _text(text), _size(text.size()) {}
  ~TextCursor() { _text.resize(_size); }
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  // Where the next `count` characters go: call advance_to once written.
  char* room(std::size_t count) {
    if (_text.size() - _size < count) _text.resize(_size + count + kSlack);
    return _text.data() + _size;
  }
  void advance_to(const char* end) { _size = static_cast<std::size_t>(end - _text.data()); }

  void put(char c) {
    *room(1) = c;
    ++_size;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    _size += text.size();
  }

 private:
  // The room made beyond what is asked for, so that most writes find it.
  static constexpr std::size_t kSlack = 16 * 1024;

  std::string& _text;
  std::size_t _size;
};

// Writes one line of JSON text at the end of a string, as jsoncpp's writer
// writes it but for the numbers: the shortest text that reads back to the
// same double, and non-finite numbers in the form asked for.
class TextOutput {
 public:
  TextOutput(JsonNonFinite non_finite, std::string& text) : _text(text), _non_finite(non_finite) {}

  // Whether a non-finite number was written as a bare word.
  bool wrote_bare_non_finite() const { return _bare_non_finite; }

  void null() {
    separate();
    _text.put("null");
  }
  void integer(int value) {
    char* out = _text.room(kIntegerRoom);
    out = separated(out);
    _text.advance_to(std::to_chars(out, out + kIntegerRoom - 1, value).ptr);
  }
  void number(double value) {
    char* out = _text.room(kNumberRoom + 1);
    _text.advance_to(write_number(separated(out), value));
  }
  // The list of `count` numbers at `values`, in room made once for all.
  void numbers(const double* values, std::size_t count) {
    char* out = separated(_text.room(count * (kNumberRoom + 1) + 2));
    *out++ = '[';
    for (std::size_t i = 0; i < count; ++i) {
      *out = ',';
      out = write_number(out + (i > 0), values[i]);
    }
    *out++ = ']';
    _text.advance_to(out);
  }
  void text(std::string_view value) {
    separate();
    quoted(value);
  }
  // The address as a string, written in place: it needs no escape.
  void track_address(const TrackPlace& place) {
    char* out = separated(_text.room(kTrackAddressSize + 2));
    *out = '"';
    out = WriteTrackAddress(out + 1, place.event, place.list, place.index);
    *out = '"';
    _text.advance_to(out + 1);
  }

  void begin_object() { open('{'); }
  // A name of this writer's own, which needs no escape; inlined, its
  // length is known where it is written.
  __attribute__((always_inline)) void member(std::string_view name) {
    char* out = separated(_text.room(name.size() + 4));
    *out++ = '"';
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = '"';
    *out++ = ':';
    _text.advance_to(out);
    _first = true;
  }
  void member_named(std::string_view name) {
    separate();
    quoted(name);
    _text.put(':');
    _first = true;
  }
  void end_object() { close('}'); }

  void begin_list() { open('['); }
  void end_list() { close(']'); }

 private:
  // A comma and the sign of an int at most, and its digits.
  static constexpr std::size_t kIntegerRoom = 16;
  // The longest text of a number: a finite one, or "-Infinity" in quotes.
  static constexpr std::size_t kNumberRoom = kShortestRealSize;
  static_assert(kNumberRoom >= 11, "room for \"-Infinity\"");

  void separate() {
    if (!_first) _text.put(',');
    _first = false;
  }
  // separate() into room already made at `out`; the end of what it wrote.
  char* separated(char* out) {
    if (!_first) *out++ = ',';
    _first = false;
    return out;
  }
  void open(char bracket) {
    separate();
    _text.put(bracket);
    _first = true;
  }
  void close(char bracket) {
    _text.put(bracket);
    _first = false;
  }

  // The text of `value` at `out`, in kNumberRoom; the end of it.
  char* write_number(char* out, double value) {
    if (std::isfinite(value)) return WriteShortestReal(out, value);
    return write_non_finite(out, value);
  }

  char* write_non_finite(char* out, double value) {
    const std::string_view word = NonFiniteText(value);
    switch (_non_finite) {
      case JsonNonFinite::bare:
        _bare_non_finite = true;
        return copy(out, word);
      case JsonNonFinite::null:
        return copy(out, "null");
      case JsonNonFinite::string:
        // The words need no escape.
        *out = '"';
        out = copy(out + 1, word);
        *out = '"';
        return out + 1;
    }
    return out;
  }

  static char* copy(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }

  // "\u00e9": as jsoncpp's writer, everything beyond ASCII as \u escapes (a
  // surrogate pair beyond U+FFFF), so the text is plain ASCII.
  void escape(unsigned code) {
    const char* const hex = "0123456789abcdef";
    const char digits[] = {'\\',          'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15], hex[(code >> 4) & 15],
                           hex[code & 15]};
    _text.put(std::string_view(digits, sizeof digits));
  }

  void quoted(std::string_view value) {
    _text.put('"');
    std::size_t i = 0;
    while (i < value.size()) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (plain(c)) {
        const std::size_t start = i;
        while (i < value.size() && plain(static_cast<unsigned char>(value[i]))) ++i;
        _text.put(value.substr(start, i - start));
        continue;
      }
      if (c >= 0x80) {
        const auto [code, length] = code_point(value, i);
        if (code > 0xffff) {
          escape(0xd800 + ((code - 0x10000) >> 10));
          escape(0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
          escape(code);
        }
        i += length;
        continue;
      }
      switch (c) {
        case '"':
          _text.put("\\\"");
          break;
        case '\\':
          _text.put("\\\\");
          break;
        case '\b':
          _text.put("\\b");
          break;
        case '\f':
          _text.put("\\f");
          break;
        case '\n':
          _text.put("\\n");
          break;
        case '\r':
          _text.put("\\r");
          break;
        case '\t':
          _text.put("\\t");
          break;
        default:
          escape(c);
          break;
      }
      ++i;
    }
    _text.put('"');
  }

  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  struct CodePoint {
    unsigned code;
    std::size_t length;
  };

  // The code point of the UTF-8 sequence at `at`; a byte that begins no
  // valid sequence stands for U+FFFD, the replacement character (the
  // reader refuses such text, so only a spill made in code can hold it).
  static CodePoint code_point(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
      return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
    };
    const auto continuation = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xbf) {
      return byte(i) >= low && byte(i) <= high;
    };
    const unsigned lead = byte(0);
    if (lead >= 0xc2 && lead <= 0xdf && continuation(1)) return {((lead & 0x1fu) << 6) | (byte(1) & 0x3fu), 2};
    if (lead >= 0xe0 && lead <= 0xef) {
      const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;
      const unsigned high = lead == 0xed ? 0x9f : 0xbf;
      if (continuation(1, low, high) && continuation(2)) {
        return {((lead & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu), 3};
      }
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
      const unsigned low = lead == 0xf0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xf4 ? 0x8f : 0xbf;
      if (continuation(1, low, high) && continuation(2) && continuation(3)) {
        return {((lead & 0x07u) << 18) | ((byte(1) & 0x3fu) << 12) | ((byte(2) & 0x3fu) << 6) | (byte(3) & 0x3fu), 4};
      }
    }
    return {0xfffd, 1};
  }

  TextCursor _text;
  JsonNonFinite _non_finite;
  bool _first = true;
  bool _bare_non_finite = false;
};

// The places of the spill's own tracks, found on first need: most spills
// written carry no seed references at all.
class TrackAddressBook {
 public:
  explicit TrackAddressBook(const std::vector<ReconEvent*>& events) : _events(events) {}

  /** The place of `track`, or null when it is not one of the spill's. */
  const TrackPlace* place_of(const TObject* track) {
    if (!_places) _places.emplace(_events);
    return _places->find(track);
  }

 private:
  const std::vector<ReconEvent*>& _events;
  std::optional<TrackPlaces> _places;
};

// The spill document of a Data into `Out`, members in name order: the
// order jsoncpp keeps them in, and so the order of the text it wrote.
template <typename Out>
class SpillJsonWriter {
 public:
  explicit SpillJsonWriter(Out& out) : _out(out) {}

  void write(const Data& data) {
    const Spill* spill = data.GetSpill();
    if (!spill) {
      _out.null();
      return;
    }
    _out.begin_object();
    _out.member(kDaqEventType);
    _out.text(spill->GetDaqEventType());
    _out.member(kErrors);
    errors(spill->GetErrors());
    _out.member(kReconEvents);
    if (const std::vector<ReconEvent*>* events = spill->GetReconEvents()) {
      recon_events(*events);
    } else {
      _out.null();
    }
    _out.member(kRunNumber);
    _out.integer(spill->GetRunNumber());
    _out.member(kSpillNumber);
    _out.integer(spill->GetSpillNumber());
    _out.end_object();
  }

 private:
  void numbers(const std::vector<double>& values) { _out.numbers(values.data(), values.size()); }

  // Row after row, as the reader expects.
  void numbers(const TMatrixT<double>& matrix) {
    _out.numbers(matrix.GetMatrixArray(), static_cast<std::size_t>(matrix.GetNoElements()));
  }

  void vector(const ThreeVector& v) {
    _out.begin_object();
    _out.member(kX);
    _out.number(v.x());
    _out.member(kY);
    _out.number(v.y());
    _out.member(kZ);
    _out.number(v.z());
    _out.end_object();
  }

  // A list of `items`, each written by `write`; a null item is written as null.
  template <typename Item, typename Write>
  void list_of(const std::vector<Item*>& items, Write write) {
    _out.begin_list();
    for (const Item* item : items) {
      if (item) {
        write(*item);
      } else {
        _out.null();
      }
    }
    _out.end_list();
  }

  void helical_track(const SciFiHelicalPRTrack& track) {
    _out.begin_object();
    _out.member(kCharge);
    _out.integer(track.charge());
    _out.member(kFitCovariance);
    numbers(track.fit_covariance());
    _out.member(kMomentum);
    vector(track.momentum());
    _out.member(kPosition);
    vector(track.position());
    _out.member(kRadius);
    _out.number(track.radius());
    _out.member(kSzIntercept);
    _out.number(track.sz_intercept());
    _out.member(kSzSlope);
    _out.number(track.sz_slope());
    _out.member(kTrackerNumber);
    _out.integer(track.tracker_number());
    _out.end_object();
  }

  void straight_track(const SciFiStraightPRTrack& track) {
    _out.begin_object();
    _out.member(kFitCovariance);
    numbers(track.fit_covariance());
    _out.member(kMomentum);
    vector(track.momentum());
    _out.member(kPosition);
    vector(track.position());
    _out.member(kTrackerNumber);
    _out.integer(track.tracker_number());
    _out.end_object();
  }

  void seed(const SciFiSeed& seed, TrackAddressBook& addresses) {
    _out.begin_object();
    _out.member(kCovariance);
    numbers(seed.getCovariance());
    _out.member(kPrTrack);
    const TObject* track = seed.getPRTrack();
    if (const TrackPlace* place = track ? addresses.place_of(track) : nullptr) {
      _out.track_address(*place);
    } else {
      _out.null();
    }
    _out.member(kStateVector);
    numbers(seed.getStateVector());
    _out.member(kTrackModel);
    _out.integer(seed.getTrackModel());
    _out.member(kTrackerNumber);
    _out.integer(seed.getTrackerNumber());
    _out.end_object();
  }

  void scifi_event(const SciFiEvent& event, TrackAddressBook& addresses) {
    _out.begin_object();
    _out.member(TrackListKey(TrackList::helical));
    list_of(event.helical_tracks(), [&](const SciFiHelicalPRTrack& track) { helical_track(track); });
    _out.member(kSeeds);
    list_of(event.seeds(), [&](const SciFiSeed& s) { seed(s, addresses); });
    _out.member(TrackListKey(TrackList::straight));
    list_of(event.straight_tracks(), [&](const SciFiStraightPRTrack& track) { straight_track(track); });
    _out.end_object();
  }

  void recon_events(const std::vector<ReconEvent*>& events) {
    TrackAddressBook addresses(events);
    list_of(events, [&](const ReconEvent& event) {
      _out.begin_object();
      _out.member(kSciFiEvent);
      if (const SciFiEvent* scifi = event.GetSciFiEvent()) {
        scifi_event(*scifi, addresses);
      } else {
        _out.null();
      }
      _out.end_object();
    });
  }

  void errors(const Spill::ErrorMap& record) {
    _out.begin_object();
    for (const auto& module : record) {
      _out.member_named(module.first);
      _out.begin_list();
      for (const std::string& message : module.second) _out.text(message);
      _out.end_list();
    }
    _out.end_object();
  }

  Out& _out;
};

}  // namespace

Json::Value WriteSpillDocument(const Data& data) {
  DocumentOutput out;
  SpillJsonWriter<DocumentOutput>(out).write(data);
  return out.take();
}

bool AppendSpillText(const Data& data, JsonNonFinite non_finite, std::string& text) {
  TextOutput out(non_finite, text);
  SpillJsonWriter<TextOutput>(out).write(data);
  return out.wrote_bare_non_finite();
}

std::string WriteSpillText(const Data& data, JsonNonFinite non_finite) {
  std::string text;
  AppendSpillText(data, non_finite, text);
  return text;
}

}  // namespace KELM
