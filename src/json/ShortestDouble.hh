#ifndef KELM_JSON_SHORTESTDOUBLE_HH
#define KELM_JSON_SHORTESTDOUBLE_HH

#include <cstddef>

namespace KELM {

/** The room WriteShortestDouble needs at `out`: the text and the
 *  characters beyond it that it may write over. */
inline constexpr std::size_t kShortestDoubleSize = 48;

/** Writes the finite `value` at `out` (kShortestDoubleSize chars)
 *  exactly as std::to_chars(out, end, value) writes it, and returns the end
 *  of the text: the fewest significant digits that read back to `value`,
 *  in fixed notation unless scientific notation ("1e-07", two exponent
 *  digits at least) is shorter, fixed notation of an integer giving all of
 *  its digits ("123456789012345683968"); zero is "0" or "-0". */
char* WriteShortestDouble(char* out, double value);

/** The room WriteShortestReal needs at `out`. */
inline constexpr std::size_t kShortestRealSize = kShortestDoubleSize + 2;

/** As WriteShortestDouble, followed by ".0" when that text has neither a
 *  point nor an exponent ("3.0", "-0.0", "100.0"), so that a JSON reader
 *  reads it back as a double rather than as an integer. */
char* WriteShortestReal(char* out, double value);

}  // namespace KELM

#endif
