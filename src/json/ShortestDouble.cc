#include "json/ShortestDouble.hh"

#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Dragonbox with its table of every power of ten it needs (10 kB), rather
// than a compressed table that costs two more 128-bit products a number.
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

namespace KELM {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "digits are put together in 64-bit words whose lowest byte is the first character");

constexpr std::uint64_t kPowersOfTen[] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000,
                                          10000000000000000,
                                          100000000000000000,
                                          1000000000000000000,
                                          10000000000000000000u};

// Integers of 128 bits, for the digits of integers beyond 2^64 and for the
// 16 characters of two 64-bit words.
__extension__ using Unsigned128 = unsigned __int128;

// The most significant digits a double's shortest text has.
constexpr int kMaxDigits = 17;
constexpr std::uint32_t kEightDigits = 100000000;
// Eight '0' characters in a word; added to eight digit values, their text.
constexpr std::uint64_t kEightZeros = 0x3030303030303030;

int digit_count(std::uint64_t value) {
  // log10(2) ~ 1233 / 4096: the count of a value of this many bits, or one more.
  const int bits = 64 - __builtin_clzll(value | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + 1 - (value < kPowersOfTen[guess]);
}

// The eight digits of `value` (below 10^8), leading zeros included, as the
// characters of a word, the first in its lowest byte: the halves, quarters
// and digits are split off in parallel, each in its own lane of the word.
inline __attribute__((always_inline)) std::uint64_t eight_digits(std::uint32_t value) {
  const std::uint64_t high = value / 10000;
  std::uint64_t lanes = high | (static_cast<std::uint64_t>(value - high * 10000) << 32);
  // n / 100 as (n * 10486) >> 20, exact for n below 10^4, in 32-bit lanes.
  std::uint64_t hundreds = ((lanes * 10486) >> 20) & 0x0000007f0000007f;
  lanes = hundreds | ((lanes - hundreds * 100) << 16);
  // n / 10 as (n * 103) >> 10, exact for n below 100, in 16-bit lanes.
  const std::uint64_t tens = ((lanes * 103) >> 10) & 0x000f000f000f000f;
  lanes = tens | ((lanes - tens * 10) << 8);
  return lanes + kEightZeros;
}

#ifdef __SSE2__
// The eight digits of two four-digit numbers u and l as 16-bit lanes:
// `fours` holds 4u in its first four lanes and 4l in the next four. Lane k
// of each four takes n / 10^(3-k) as ((4n * m_k) >> 16) >> s_k, exact for n
// below 10^4, less ten times the lane before it.
__m128i digits_of_fours(__m128i fours) {
  const __m128i quotients =
      _mm_mulhi_epu16(_mm_mulhi_epu16(fours, _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768)),
                      _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768));
  return _mm_sub_epi16(quotients, _mm_slli_epi64(_mm_mullo_epi16(quotients, _mm_set1_epi16(10)), 16));
}
#endif

// The digits of `high` and then of `low` (each below 10^8, leading zeros
// included) as the characters of a 128-bit word, the first in its lowest
// byte. With SSE2, in its lanes: each number is split into four-digit
// halves by a 32-bit product, and those into digits by 16-bit products.
Unsigned128 sixteen_digits(std::uint32_t high, std::uint32_t low) {
#ifdef __SSE2__
  const __m128i values = _mm_set_epi64x(low, high);
  // n / 10^4 as (n * 0xd1b71759) >> 45, exact for n below 2^32.
  const __m128i upper = _mm_srli_epi64(_mm_mul_epu32(values, _mm_set1_epi32(static_cast<int>(0xd1b71759))), 45);
  const __m128i lower = _mm_sub_epi32(values, _mm_mul_epu32(upper, _mm_set1_epi32(10000)));
  // 16-bit lanes: 4 times the upper and the lower half of `high`, two
  // zeros, and the same of `low`.
  const __m128i halves = _mm_slli_epi16(_mm_or_si128(upper, _mm_slli_epi64(lower, 16)), 2);
  const __m128i high_halves = _mm_unpacklo_epi16(halves, halves);
  const __m128i low_halves = _mm_unpackhi_epi16(halves, halves);
  const __m128i digits = _mm_packus_epi16(digits_of_fours(_mm_unpacklo_epi32(high_halves, high_halves)),
                                          digits_of_fours(_mm_unpacklo_epi32(low_halves, low_halves)));
  const __m128i text = _mm_add_epi8(digits, _mm_set1_epi8('0'));
  Unsigned128 words = 0;
  std::memcpy(&words, &text, sizeof words);
  return words;
#else
  return static_cast<Unsigned128>(eight_digits(low)) << 64 | eight_digits(high);
#endif
}

void store(char* at, std::uint64_t word) { std::memcpy(at, &word, sizeof word); }

void store(char* at, Unsigned128 words) { std::memcpy(at, &words, sizeof words); }

// The digits of a significand below 10^17 that has `count` of them, made
// 17 by zeros after them: the first, and the 16 others in a 128-bit word
// whose lowest byte is the second digit.
struct Digits {
  Digits(std::uint64_t significand, int count) {
    const std::uint64_t aligned = significand * kPowersOfTen[kMaxDigits - count];
    // Below 10^9: 32-bit products for the first digit.
    const auto high = static_cast<std::uint32_t>(aligned / kEightDigits);
    first = static_cast<char>('0' + high / kEightDigits);
    others = sixteen_digits(high % kEightDigits, static_cast<std::uint32_t>(aligned % kEightDigits));
  }

  // The 17 characters at `out`: the `count` digits and zeros.
  void write(char* out) const {
    out[0] = first;
    store(out + 1, others);
  }

  // The characters from the `from`th (1 to 16) on at `out`, and zero bytes
  // up to 16.
  void write_from(char* out, int from) const { store(out, others >> (8 * (from - 1))); }

  char first;
  Unsigned128 others;
};

// All the digits of the positive `integer`, at `out`.
template <typename Unsigned>
char* write_all_digits(char* out, Unsigned integer) {
  char digits[40];
  char* start = digits + sizeof digits;
  while (integer >= kEightDigits) {
    start -= 8;
    store(start, eight_digits(static_cast<std::uint32_t>(integer % kEightDigits)));
    integer /= kEightDigits;
  }
  for (auto rest = static_cast<std::uint32_t>(integer); rest > 0; rest /= 10)
    *--start = static_cast<char>('0' + rest % 10);
  const auto count = static_cast<std::size_t>(digits + sizeof digits - start);
  std::memcpy(out, start, count);
  return out + count;
}

// All the digits of `value`, a positive integer below 2^128.
char* write_integer(char* out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const int shift = static_cast<int>((bits >> 52) & 0x7ff) - 1075;
  const std::uint64_t significand = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1) << 52);
  if (shift <= 0) return write_all_digits(out, significand >> -shift);
  // Below 2^64 in 64 bits; beyond, in 128.
  if (shift <= 11) return write_all_digits(out, significand << shift);
  return write_all_digits(out, static_cast<Unsigned128>(significand) << shift);
}

// d.ddde-XX: the digits with a point after the first, and the exponent
// (two digits at least).
char* write_scientific(char* out, const Digits& digits, int count, int exponent) {
  digits.write(out + 1);
  out[0] = digits.first;
  out[1] = '.';
  out += count > 1 ? count + 1 : 1;
  out[0] = 'e';
  out[1] = exponent < 0 ? '-' : '+';
  auto magnitude = static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent);
  out += 2;
  if (magnitude >= 100) {
    *out++ = static_cast<char>('0' + magnitude / 100);
    magnitude %= 100;
  }
  out[0] = static_cast<char>('0' + magnitude / 10);
  out[1] = static_cast<char>('0' + magnitude % 10);
  return out + 2;
}

// The digits with a point before the last -`exponent` of them (exponent < 0).
char* write_fraction(char* out, const Digits& digits, int count, int exponent) {
  const int point = count + exponent;
  if (point > 0) {
    digits.write(out);
    digits.write_from(out + point + 1, point);
    out[point] = '.';
    return out + count + 1;
  }
  // Fixed notation is the shorter only for a few zeros after the point.
  std::memcpy(out, "0.00000000", 8);
  out += 2 - point;
  digits.write(out);
  return out + count;
}

// The integer of the `count` digits and `exponent` zeros after them, below
// 2^53 (so at most 16 digits, and the double's exact value).
char* write_small_integer(char* out, const Digits& digits, int count, int exponent) {
  digits.write(out);
  return out + count + exponent;
}

// WriteShortestDouble, with ".0" after an integer's text when `real`.
__attribute__((flatten)) char* write_shortest(char* out, double value, bool real) {
  // The sign without a branch: random signs would defeat its prediction.
  *out = '-';
  out += std::signbit(value);
  if (value == 0) {
    constexpr char kZero[] = {'0', '.', '0'};
    std::memcpy(out, kZero, sizeof kZero);
    return out + (real ? sizeof kZero : 1);
  }
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  const int count = digit_count(decimal.significand);
  const int exponent = decimal.exponent;
  // The lengths of both notations, the sign left out: fixed when it is not
  // longer.
  const int scientific_exponent = count - 1 + exponent;
  const int magnitude = scientific_exponent < 0 ? -scientific_exponent : scientific_exponent;
  const int scientific_length = count + (count > 1) + 2 + (magnitude >= 100 ? 3 : 2);
  int fixed_length = 0;
  if (exponent >= 0) {
    fixed_length = count + exponent;
  } else if (scientific_exponent >= 0) {
    fixed_length = count + 1;
  } else {
    fixed_length = count + 1 - scientific_exponent;
  }
  if (fixed_length <= scientific_length && exponent >= 0) {
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    if (std::fabs(value) < kExactIntegers) {
      out = write_small_integer(out, Digits(decimal.significand, count), count, exponent);
    } else {
      out = write_integer(out, std::fabs(value));
    }
    if (!real) return out;
    constexpr char kPointZero[] = {'.', '0'};
    std::memcpy(out, kPointZero, sizeof kPointZero);
    return out + sizeof kPointZero;
  }
  const Digits digits(decimal.significand, count);
  if (fixed_length > scientific_length) return write_scientific(out, digits, count, scientific_exponent);
  return write_fraction(out, digits, count, exponent);
}

}  // namespace

char* WriteShortestDouble(char* out, double value) { return write_shortest(out, value, false); }

char* WriteShortestReal(char* out, double value) { return write_shortest(out, value, true); }

}  // namespace KELM
