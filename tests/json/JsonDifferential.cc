/*
 * Produces both sides of a differential test of JSON readers: awkward texts to read, and jsoncpp's
 * answer to hold another reader to. The mutator scans a text for string and number tokens,
 * tolerating broken input, then replaces, repeats, inserts or cuts pieces. Its choices come from
 * one seeded generator, so the order of the draws is part of what a seed means. The reference
 * parse ends in a document, a one-line message or a too-deep flag, and two documents are compared
 * by a recursive walk that stops at the first difference.
 */
#include "tests/json/JsonDifferential.hh"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include <json/reader.h>

namespace KELM {
namespace testing {

namespace {

using namespace std::string_view_literals;

// Number texts where readers part ways: integer and double limits, the
// sign of zero, exponents out of range, forms JSON does not allow.
constexpr std::array kNumbers = {"0"sv,
                                 "-0"sv,
                                 "-0.0"sv,
                                 "0.0"sv,
                                 "7.0"sv,
                                 "7.5"sv,
                                 "1E2"sv,
                                 "1e+2"sv,
                                 "1e-7"sv,
                                 "1e400"sv,
                                 "-1e400"sv,
                                 "1e-400"sv,
                                 "4.9e-324"sv,
                                 "2.2250738585072011e-308"sv,
                                 "1.7976931348623157e308"sv,
                                 "1.7976931348623159e308"sv,
                                 "9223372036854775807"sv,
                                 "9223372036854775808"sv,
                                 "-9223372036854775808"sv,
                                 "-9223372036854775809"sv,
                                 "18446744073709551615"sv,
                                 "18446744073709551616"sv,
                                 "2147483647"sv,
                                 "2147483648"sv,
                                 "-2147483648"sv,
                                 "-2147483649"sv,
                                 "123456789012345678901234567890"sv,
                                 "0.1000000000000000055511151231257827"sv,
                                 "01"sv,
                                 "1."sv,
                                 ".5"sv,
                                 "-"sv,
                                 "+1"sv,
                                 "0x10"sv,
                                 "NaN"sv,
                                 "-NaN"sv,
                                 "Infinity"sv,
                                 "-Infinity"sv,
                                 "inf"sv,
                                 "true"sv,
                                 "null"sv,
                                 "\"NaN\""sv,
                                 "\"Infinity\""sv,
                                 "\"-Infinity\""sv,
                                 "\"nan\""sv,
                                 "[]"sv,
                                 "{}"sv};

// String contents: escapes good and bad, surrogates, invalid UTF-8, raw
// control characters, and the texts the spill format gives a meaning.
constexpr std::array kStringContents = {""sv,
                                        "\\u0000"sv,
                                        "\\ud83d\\ude00"sv,
                                        "\\ud800"sv,
                                        "\\udc00"sv,
                                        "\\ud800\\u0041"sv,
                                        "caf\xc3\xa9"sv,
                                        "\\u00e9"sv,
                                        "\xff"sv,
                                        "\xc3"sv,
                                        "\xed\xa0\x80"sv,
                                        "\xf4\x90\x80\x80"sv,
                                        "\xc0\x80"sv,
                                        "\xe2\x82"sv,
                                        "\\\""sv,
                                        "\\/"sv,
                                        "\\x"sv,
                                        "a\tb"sv,
                                        "\\b\\f\\n\\r\\t"sv,
                                        "physics_event"sv,
                                        "NaN"sv,
                                        "Infinity"sv,
                                        "-Infinity"sv,
                                        "#/recon_events/0/sci_fi_event/helical_tracks/0"sv,
                                        "#/recon_events/0/sci_fi_event/straight_tracks/0"sv,
                                        "\\u0041"sv};

// Pieces put anywhere.
constexpr std::array kFragments = {"/*c*/"sv,
                                   "//c\n"sv,
                                   "\xef\xbb\xbf"sv,
                                   ","sv,
                                   "]"sv,
                                   "}"sv,
                                   "["sv,
                                   "{"sv,
                                   ":"sv,
                                   "\""sv,
                                   "\\"sv,
                                   " "sv,
                                   "\n"sv,
                                   "\r"sv,
                                   "\r\n"sv,
                                   "\t"sv,
                                   std::string_view("\0", 1),
                                   "\x01"sv,
                                   "\x7f"sv,
                                   ",\"radius\":1"sv,
                                   ",\"errors\":{\"A\":[\"x\"],\"A\":5}"sv,
                                   "\"k\":1,"sv,
                                   "[[[["sv,
                                   "]]]]"sv,
                                   "null"sv};

// Tests single characters, not grammar: a run such as "1-2" or "1e+" counts as one number token,
// which suits texts that are already broken.
bool is_number_character(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A half-open range of byte offsets, so an empty string has begin equal to end. Offsets hold only
// until the text is edited, which is why each mutation scans afresh and uses one span.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The contents of the string tokens and the number tokens of `text`,
// however broken the text is.
void find_tokens(const std::string& text, std::vector<Span>& strings, std::vector<Span>& numbers) {
  // One pass from left to right. In {"a":-1e4} the string contents are the span 2 to 3, without
  // the quotes, and the number is the span 5 to 9.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      const std::size_t begin = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // A backslash skips the character after it, so an escaped quote does not end the string.
      // When the backslash is the last byte of an unclosed string, that step carries i one past
      // the end, and the clamp keeps the span inside the text.
      strings.push_back({begin, std::min(i, text.size())});
      ++i;
    } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
      // A minus sign starts a token whatever follows, so -Infinity gives a span holding only the
      // sign, and replacing it can yield texts such as 7.5Infinity.
      const std::size_t begin = i;
      while (i < text.size() && is_number_character(text[i])) ++i;
      numbers.push_back({begin, i});
    } else {
      ++i;
    }
  }
}

// The first of jsoncpp's errors ("* Line 1, Column 5\n  Problem\n", more
// lines of the same error, then "* Line ..." of the next one) as one line.
std::string first_jsoncpp_error(const std::string& errors) {
  std::istringstream lines(errors);
  std::string line;
  std::string first;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '*' && !first.empty()) break;
    const std::string trimmed = line.substr(line.find_first_not_of("* "));
    first += first.empty() ? trimmed : ": " + trimmed;
  }
  return first;
}

// Settings other than these two keep the builder's defaults, comments and the nesting limit among
// them. newCharReader hands over a raw pointer, which the caller owns.
std::unique_ptr<Json::CharReader> reference_reader() {
  Json::CharReaderBuilder builder;
  builder["allowSpecialFloats"] = true;
  builder["failIfExtra"] = true;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Copies the representation, since a numeric comparison hides the sign of zero: 0.0 gives 0 and
// -0.0 gives 0x8000000000000000.
std::uint64_t bits(double value) {
  std::uint64_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// Returns an empty string for equal documents, else the first difference found depth first. The
// path grows by one step and a slash at each level, so the third element of member "a" is reported
// at /a/2/. Types are compared first because the branches below read both values as a's type; a
// signed and an unsigned integer of the same value therefore differ.
std::string difference(const Json::Value& a, const Json::Value& b, const std::string& path) {
  if (a.type() != b.type()) {
    return "at " + path + ": types " + std::to_string(a.type()) + " and " + std::to_string(b.type());
  }
  switch (a.type()) {
    case Json::realValue:
      if (bits(a.asDouble()) != bits(b.asDouble())) return "at " + path + ": doubles of other bits";
      return "";
    case Json::arrayValue:
      if (a.size() != b.size()) return "at " + path + ": lists of other lengths";
      for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
        const std::string found = difference(a[i], b[i], path + std::to_string(i) + "/");
        if (!found.empty()) return found;
      }
      return "";
    case Json::objectValue: {
      // Member names come back sorted, so the order of members in the text does not matter. Once
      // the names agree, the lookups below find a member on both sides.
      if (a.getMemberNames() != b.getMemberNames()) return "at " + path + ": other member names";
      for (const std::string& name : a.getMemberNames()) {
        const std::string found = difference(a[name], b[name], path + name + "/");
        if (!found.empty()) return found;
      }
      return "";
    }
    default:
      return a == b ? "" : "at " + path + ": other values";
  }
}

// Not JSON as it stands: the word EXTRA in the first state_vector must be replaced before use, and
// it may occur only once, because only the first occurrence is replaced.
const char* const kSmallSpill =
    R"({"daq_event_type":"physics_event","errors":{"A":["x","y"],"B":[]},)"
    R"("recon_events":[{"sci_fi_event":{"helical_tracks":[{"charge":-1,"fit_covariance":[0.5,0,0,0,0.5,0,0,0,)"
    R"(0.25,4,-0.012,-0.015,1e-4],"momentum":{"x":18,"y":9.5,"z":201},"position":{"x":12.5,"y":-3.25,"z":1100},)"
    R"("radius":85.25,"sz_intercept":-4,"sz_slope":0.1,"tracker_number":0}],"seeds":[{"covariance":[1,0,0,2],)"
    R"("pr_track":"#/recon_events/0/sci_fi_event/helical_tracks/0","state_vector":[1.5,EXTRA],"track_model":1,)"
    R"("tracker_number":0},{"covariance":[],"pr_track":null,"state_vector":[],"track_model":0,)"
    R"("tracker_number":1}],"straight_tracks":[{"fit_covariance":[0.2,0,0,1e-4,0.2,0,0,1e-4],)"
    R"("momentum":{"x":2,"y":-4,"z":200},"position":{"x":3,"y":4,"z":-1100},"tracker_number":1}]}},)"
    R"({"sci_fi_event":null},null],"run_number":7,"spill_number":1})";

}  // namespace

// The reader is built on the first call and reused by later ones. The text is passed by its two
// ends, so NUL bytes within it reach the parser. Use doc only when accepted is true.
Parsed ParseWithJsoncppAlone(const std::string& text) {
  static const std::unique_ptr<Json::CharReader> reader = reference_reader();
  Parsed parsed;
  std::string errors;
  try {
    parsed.accepted = reader->parse(text.data(), text.data() + text.size(), &parsed.doc, &errors);
  } catch (const Json::Exception&) {
    // The exception leaves accepted false and no error text to quote, so callers must look at
    // too_deep before comparing messages.
    parsed.too_deep = true;
    return parsed;
  }
  if (!parsed.accepted) parsed.message = kParseFailure + first_jsoncpp_error(errors);
  return parsed;
}

std::string DocumentDifference(const Json::Value& a, const Json::Value& b) { return difference(a, b, "/"); }

// The cast to unsigned comes first because a negative char would give wrong digit indexes. Byte
// 0xc3 becomes \xc3 and a tab \x09. A backslash is printed as it is, so the output cannot always
// be turned back into the text.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
    } else {
      const char* const digits = "0123456789abcdef";
      shown += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
    }
  }
  return shown;
}

std::string SmallSpillText(bool with_non_finite_words) {
  std::string text = kSmallSpill;
  // The 5 is the length of EXTRA. The list becomes [1.5,-0.0] or [1.5,NaN,-Infinity].
  text.replace(text.find("EXTRA"), 5, with_non_finite_words ? "NaN,-Infinity" : "-0.0");
  return text;
}

std::string JsonMutator::Mutate(const std::string& text) {
  std::string mutated = text;
  const std::size_t mutations = 1 + below(2);
  // The second mutation works on the result of the first, so it can break or undo what that one
  // did.
  for (std::size_t i = 0; i < mutations; ++i) mutate_once(mutated);
  return mutated;
}

void JsonMutator::mutate_once(std::string& text) {
  std::vector<Span> strings;
  std::vector<Span> numbers;
  find_tokens(text, strings, numbers);
  // Drawn even for the edits that ignore it, and it may equal the size, which means the end of the
  // text. Adding, dropping or moving a draw changes the later texts of a seed. Of twelve equal
  // chances, numbers take three, strings, repeated members and fragments two each, and the last
  // three edits one each.
  const std::size_t at = below(text.size() + 1);
  // Edits that keep the text well-formed come first and most often: they
  // reach the documents, the others mostly the messages.
  switch (below(12)) {
    case 0:
    case 1:
    case 2:
      if (!numbers.empty()) {
        const Span span = numbers[below(numbers.size())];
        text.replace(span.begin, span.end - span.begin, kNumbers[below(kNumbers.size())]);
      }
      return;
    case 3:
    case 4:
      if (!strings.empty()) {
        const Span span = strings[below(strings.size())];
        text.replace(span.begin, span.end - span.begin, kStringContents[below(kStringContents.size())]);
      }
      return;
    case 5:
    case 6: {
      // A member repeated under the name of one already there, first (after
      // a '{') or last (before a '}'), with a value of its own.
      if (strings.empty()) return;
      // The list holds string values as well as member names, so the name drawn may be new to the
      // object it lands in.
      const Span name = strings[below(strings.size())];
      // The name is copied as spelled, escapes included, so no quoting is needed.
      const std::string member =
          "\"" + text.substr(name.begin, name.end - name.begin) + "\":" + std::string(kNumbers[below(kNumbers.size())]);
      const bool first = below(2) == 0;
      // The search runs forward from the drawn position and leaves the text alone when no brace
      // follows. In {"a":2}, inserting "a":1 first gives {"a":1,"a":2}; in an empty object the
      // added comma makes the text malformed.
      const std::size_t brace = first ? text.find('{', at) : text.find('}', at);
      if (brace == std::string::npos) return;
      if (first) {
        text.insert(brace + 1, member + ",");
      } else {
        text.insert(brace, "," + member);
      }
      return;
    }
    case 7:
    case 8:
      text.insert(at, kFragments[below(kFragments.size())]);
      return;
    case 9:
      // Removes one to four bytes, fewer near the end. A position equal to the size is valid here
      // and removes nothing.
      text.erase(at, 1 + below(4));
      return;
    case 10:
      if (at < text.size()) text[at] = static_cast<char>(below(256));
      return;
    default:
      // Cuts the text at the drawn position: 0 leaves it empty, the full size leaves it unchanged.
      text.resize(at);
      return;
  }
}

}  // namespace testing
}  // namespace KELM
