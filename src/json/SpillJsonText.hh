#ifndef KELM_JSON_SPILLJSONTEXT_HH
#define KELM_JSON_SPILLJSONTEXT_HH

#include <string>

#include "event/Data.hh"
#include "json/JsonNonFinite.hh"

namespace KELM {

/** The spill of `data` as one line of JSON text (docs/spill-format.md);
 *  NaN and the infinities written as `non_finite` says: by default as the
 *  bare words NaN, Infinity and -Infinity, as Python's json module writes
 *  them. */
std::string DataToJsonText(const Data& data, JsonNonFinite non_finite = JsonNonFinite::bare);

/** A new Data read from JSON text; the caller owns it. Throws
 *  Exceptions::Exception for text that is not a valid spill document. */
Data* DataFromJsonText(const std::string& text);

}  // namespace KELM

#endif
