#ifndef KELM_TESTS_HOST_JSONMUTATOR_HH
#define KELM_TESTS_HOST_JSONMUTATOR_HH

#include <cstdint>
#include <random>
#include <string>

namespace KELM {
namespace testing {

/** Seeded mutations of JSON texts, for differential tests of the readers:
 *  byte edits with the characters JSON is made of, numbers and string
 *  contents replaced by ones at the edges of what readers accept (64-bit
 *  limits, -0, subnormals, NaN words, surrogates, invalid UTF-8), repeated
 *  member names, comments, a BOM, NUL bytes, truncation. Equal seeds give
 *  equal sequences of texts. */
class JsonMutator {
 public:
  explicit JsonMutator(std::uint64_t seed) : _random(seed) {}

  /** `text` after one to three mutations. */
  std::string Mutate(const std::string& text);

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(_random); }
  void mutate_once(std::string& text);

  std::mt19937_64 _random;
};

}  // namespace testing
}  // namespace KELM

#endif
