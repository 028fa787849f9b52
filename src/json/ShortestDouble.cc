#include "json/ShortestDouble.hh"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace KELM {

namespace {

// "00" to "99": two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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

// Integers of 128 bits, for the digits of integers beyond 2^64.
__extension__ using Unsigned128 = unsigned __int128;

// The most significant digits a double's shortest text has.
constexpr int kMaxDigits = 17;
constexpr std::uint32_t kEightDigits = 100000000;

int digit_count(std::uint64_t value) {
  // log10(2) ~ 1233 / 4096: the count of a value of this many bits, or one more.
  const int bits = 64 - __builtin_clzll(value | 1);
  const int guess = (bits * 1233) >> 12;
  return guess + 1 - (value < kPowersOfTen[guess]);
}

void write_pair(char* at, std::uint32_t pair) { std::memcpy(at, kDigitPairs + pair * 2, 2); }

// The eight digits of `value` (below 10^8), leading zeros included, at `at`.
void write_eight_digits(char* at, std::uint32_t value) {
  const std::uint32_t high = value / 10000;
  const std::uint32_t low = value % 10000;
  write_pair(at, high / 100);
  write_pair(at + 2, high % 100);
  write_pair(at + 4, low / 100);
  write_pair(at + 6, low % 100);
}

// The kMaxDigits digits of `value` (below 10^17), leading zeros included.
struct Digits {
  explicit Digits(std::uint64_t value) {
    const std::uint64_t high = value / kEightDigits;
    text[0] = static_cast<char>('0' + high / kEightDigits);
    write_eight_digits(text + 1, static_cast<std::uint32_t>(high % kEightDigits));
    write_eight_digits(text + 9, static_cast<std::uint32_t>(value % kEightDigits));
  }
  // The first of the `count` digits that are not leading zeros.
  const char* significant(int count) const { return text + kMaxDigits - count; }

  // Room for the copies of 16 characters from any digit.
  char text[kMaxDigits + 16];
};

// All the digits of the positive `integer`, at `out`.
template <typename Unsigned>
char* write_all_digits(char* out, Unsigned integer) {
  char digits[40];
  char* start = digits + sizeof digits;
  while (integer >= kEightDigits) {
    start -= 8;
    write_eight_digits(start, static_cast<std::uint32_t>(integer % kEightDigits));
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
char* write_scientific(char* out, const char* digits, int count, int exponent) {
  out[0] = digits[0];
  out[1] = '.';
  std::memcpy(out + 2, digits + 1, 16);
  out += count > 1 ? count + 1 : 1;
  out[0] = 'e';
  out[1] = exponent < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint32_t>(exponent < 0 ? -exponent : exponent);
  if (magnitude < 100) {
    write_pair(out + 2, magnitude);
    return out + 4;
  }
  out[2] = static_cast<char>('0' + magnitude / 100);
  write_pair(out + 3, magnitude % 100);
  return out + 5;
}

// The digits with a point before the last -`exponent` of them (exponent < 0).
char* write_fraction(char* out, const char* digits, int count, int exponent) {
  const int point = count + exponent;
  if (point > 0) {
    std::memcpy(out, digits, 16);
    out[point] = '.';
    std::memcpy(out + point + 1, digits + point, 16);
    return out + count + 1;
  }
  // Fixed notation is the shorter only for a few zeros after the point.
  std::memcpy(out, "0.00000000", 8);
  out += 2 - point;
  std::memcpy(out, digits, 16);
  std::memcpy(out + 16, digits + 16, 1);
  return out + count;
}

// WriteShortestDouble, with ".0" after an integer's text when `real`.
char* write_shortest(char* out, double value, bool real) {
  if (std::signbit(value)) *out++ = '-';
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
    out = write_integer(out, std::fabs(value));
    if (!real) return out;
    constexpr char kPointZero[] = {'.', '0'};
    std::memcpy(out, kPointZero, sizeof kPointZero);
    return out + sizeof kPointZero;
  }
  const Digits digits(decimal.significand);
  if (fixed_length > scientific_length) {
    return write_scientific(out, digits.significant(count), count, scientific_exponent);
  }
  return write_fraction(out, digits.significant(count), count, exponent);
}

}  // namespace

char* WriteShortestDouble(char* out, double value) { return write_shortest(out, value, false); }

char* WriteShortestReal(char* out, double value) { return write_shortest(out, value, true); }

}  // namespace KELM
