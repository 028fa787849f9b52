/*
 * Turns NaN and the infinities into words and back, using one set of constants for both directions
 * so that the spellings agree.
 */
#include "json/JsonNonFinite.hh"

#include <cmath>
#include <limits>

namespace KELM {

namespace {
constexpr std::string_view kNaN = "NaN";
constexpr std::string_view kInfinity = "Infinity";
constexpr std::string_view kMinusInfinity = "-Infinity";
}  // namespace

std::string_view NonFiniteText(double value) {
  if (std::isnan(value)) return kNaN;
  // Expects a non-finite value: 2.5 would give "Infinity" here too.
  return value > 0 ? kInfinity : kMinusInfinity;
}

std::optional<double> NonFiniteFromText(std::string_view text) {
  if (text == kNaN) return std::numeric_limits<double>::quiet_NaN();
  if (text == kInfinity) return std::numeric_limits<double>::infinity();
  if (text == kMinusInfinity) return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

}  // namespace KELM
