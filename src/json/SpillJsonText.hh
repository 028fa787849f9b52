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

/** A new Data read straight from JSON text by the fast parser (no document
 *  tree in between), or null when the fast parser refuses the text: that
 *  text is for the reader of jsoncpp's documents, which accepts more and
 *  names the fault. For text the fast parser accepts, the spill, or the
 *  Exceptions::Exception of a text that is not a valid spill document, is
 *  the one the document's reader gives. */
Data* DataFromFastJsonText(const std::string& text);

}  // namespace KELM

#endif
