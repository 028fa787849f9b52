#ifndef KELM_TESTS_JSON_JSONDIFFERENTIAL_HH
#define KELM_TESTS_JSON_JSONDIFFERENTIAL_HH

#include <cstdint>
#include <random>
#include <string>

#include <json/value.h>

namespace KELM {
namespace testing {

/** "Failed to parse JSON text: ", which begins every parse failure. */
inline const char* const kParseFailure = "Failed to parse JSON text: ";

/** What a reader made of a text: a document, or the message of its refusal. */
struct Parsed {
  bool accepted = false;
  Json::Value doc;
  std::string message;
  /** True when jsoncpp threw for nesting beyond its limit. */
  bool too_deep = false;
};

/** The reference for the host's readers: jsoncpp alone, set up as the host's
 *  reader has always been (NaN and Infinity allowed, nothing after the
 *  document). A refusal's message is the first of jsoncpp's errors in the
 *  host's form, "Failed to parse JSON text: Line 1, Column 5: Problem". */
Parsed ParseWithJsoncppAlone(const std::string& text);

/** The first difference between two documents, "at <path>: <what>", or
 *  nothing. Doubles are compared bit for bit: operator== takes NaN for
 *  unequal to itself and -0 for equal to +0. */
std::string DocumentDifference(const Json::Value& a, const Json::Value& b);

/** `text` with every byte outside printable ASCII as \xNN, for messages. */
std::string Printable(const std::string& text);

/** A small spill document with every kind of content (tracks, seeds with
 *  and without a track, a null event entry, errors); with the NaN and
 *  -Infinity words the writer writes when `with_non_finite_words`.
 *  Small, since jsoncpp reads about 4 MB/s. */
std::string SmallSpillText(bool with_non_finite_words);

/** Seeded mutations of JSON texts, for differential tests of the readers:
 *  numbers and string contents replaced by ones at the edges of what
 *  readers accept (64-bit limits, -0, subnormals, NaN words, surrogates,
 *  invalid UTF-8), repeated member names, byte edits with the characters
 *  JSON is made of, comments, a BOM, NUL bytes, truncation. Equal seeds give
 *  equal sequences of texts. */
class JsonMutator {
 public:
  explicit JsonMutator(std::uint64_t seed) : _random(seed) {}

  /** `text` after one or two mutations. */
  std::string Mutate(const std::string& text);

 private:
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(_random);
  }
  void mutate_once(std::string& text);

  std::mt19937_64 _random;
};

}  // namespace testing
}  // namespace KELM

#endif
