#ifndef KELM_JSON_JSONNONFINITE_HH
#define KELM_JSON_JSONNONFINITE_HH

#include <optional>
#include <string_view>

namespace KELM {

/** How a spill writer puts NaN, Infinity and -Infinity into JSON text, which
 *  has no numbers for them (seeds of degenerate tracks hold them):
 *  - bare: the words NaN, Infinity, -Infinity, as Python's json module and
 *    jsoncpp write them (not standard JSON);
 *  - null: null, which strict readers take, losing which of the three it was;
 *  - string: the texts "NaN", "Infinity", "-Infinity".
 *  The spill reader takes all three forms wherever it expects a number. */
enum class JsonNonFinite { bare, null, string };

/** "NaN", "Infinity" or "-Infinity": the word for a non-finite `value`. */
std::string_view NonFiniteText(double value);

/** The value named by exactly one of the words NonFiniteText gives, or
 *  nothing for any other text. */
std::optional<double> NonFiniteFromText(std::string_view text);

}  // namespace KELM

#endif
