#include "tests/host/JsonMutator.hh"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace KELM {
namespace testing {

namespace {

using namespace std::string_view_literals;

// Number texts where readers part ways: integer and double limits, the
// sign of zero, exponents out of range, forms JSON does not allow.
constexpr std::array kNumbers = {
    "0"sv, "-0"sv, "-0.0"sv, "0.0"sv, "7.0"sv, "7.5"sv, "1E2"sv, "1e+2"sv, "1e-7"sv, "1e400"sv, "-1e400"sv,
    "1e-400"sv, "4.9e-324"sv, "2.2250738585072011e-308"sv, "1.7976931348623157e308"sv, "1.7976931348623159e308"sv,
    "9223372036854775807"sv, "9223372036854775808"sv, "-9223372036854775808"sv, "-9223372036854775809"sv,
    "18446744073709551615"sv, "18446744073709551616"sv, "2147483647"sv, "2147483648"sv, "-2147483648"sv,
    "-2147483649"sv, "123456789012345678901234567890"sv, "0.1000000000000000055511151231257827"sv, "01"sv, "1."sv,
    ".5"sv, "-"sv, "+1"sv, "0x10"sv, "NaN"sv, "-NaN"sv, "Infinity"sv, "-Infinity"sv, "inf"sv, "true"sv, "null"sv,
    "\"NaN\""sv, "\"Infinity\""sv, "\"-Infinity\""sv, "\"nan\""sv, "[]"sv, "{}"sv};

// String contents: escapes good and bad, surrogates, invalid UTF-8, raw
// control characters, and the texts the spill format gives a meaning.
constexpr std::array kStringContents = {
    ""sv, "\\u0000"sv, "\\ud83d\\ude00"sv, "\\ud800"sv, "\\udc00"sv, "\\ud800\\u0041"sv, "caf\xc3\xa9"sv,
    "\\u00e9"sv, "\xff"sv, "\xc3"sv, "\xed\xa0\x80"sv, "\xf4\x90\x80\x80"sv, "\xc0\x80"sv, "\xe2\x82"sv,
    "\\\""sv, "\\/"sv, "\\x"sv, "a\tb"sv, "\\b\\f\\n\\r\\t"sv, "physics_event"sv, "NaN"sv, "Infinity"sv,
    "-Infinity"sv, "#/recon_events/0/sci_fi_event/helical_tracks/0"sv,
    "#/recon_events/0/sci_fi_event/straight_tracks/0"sv, "\\u0041"sv};

// Pieces put anywhere.
constexpr std::array kFragments = {
    "/*c*/"sv, "//c\n"sv, "\xef\xbb\xbf"sv, ","sv, "]"sv, "}"sv, "["sv, "{"sv, ":"sv, "\""sv, "\\"sv, " "sv, "\n"sv,
    "\r"sv, "\r\n"sv, "\t"sv, std::string_view("\0", 1), "\x01"sv, "\x7f"sv, ",\"radius\":1"sv,
    ",\"errors\":{\"A\":[\"x\"],\"A\":5}"sv, "\"k\":1,"sv, "[[[["sv, "]]]]"sv, "null"sv};

bool is_number_character(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The contents of the string tokens and the number tokens of `text`,
// however broken the text is.
void find_tokens(const std::string& text, std::vector<Span>& strings, std::vector<Span>& numbers) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      const std::size_t begin = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      strings.push_back({begin, std::min(i, text.size())});
      ++i;
    } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
      const std::size_t begin = i;
      while (i < text.size() && is_number_character(text[i])) ++i;
      numbers.push_back({begin, i});
    } else {
      ++i;
    }
  }
}

}  // namespace

std::string JsonMutator::Mutate(const std::string& text) {
  std::string mutated = text;
  const std::size_t mutations = 1 + below(2);
  for (std::size_t i = 0; i < mutations; ++i) mutate_once(mutated);
  return mutated;
}

void JsonMutator::mutate_once(std::string& text) {
  std::vector<Span> strings;
  std::vector<Span> numbers;
  find_tokens(text, strings, numbers);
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
      const Span name = strings[below(strings.size())];
      const std::string member =
          "\"" + text.substr(name.begin, name.end - name.begin) + "\":" + std::string(kNumbers[below(kNumbers.size())]);
      const bool first = below(2) == 0;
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
      text.erase(at, 1 + below(4));
      return;
    case 10:
      if (at < text.size()) text[at] = static_cast<char>(below(256));
      return;
    default:
      text.resize(at);
      return;
  }
}

}  // namespace testing
}  // namespace KELM
