#ifndef KELM_JSON_SPILLJSONWRITER_HH
#define KELM_JSON_SPILLJSONWRITER_HH

#include <string>

#include <json/value.h>

#include "event/Data.hh"
#include "json/JsonNonFinite.hh"

namespace KELM {

/** The spill document (docs/spill-format.md) of `data`; null for a Data
 *  without a spill. A seed whose track is not one of the spill's own is
 *  written with "pr_track" null, since no address in the document names it. */
Json::Value WriteSpillDocument(const Data& data);

/** The same document as one line of JSON text, written directly: members in
 *  name order, each double in the shortest form that reads back to it (with
 *  a point or an exponent, so that it reads back as a double), non-finite
 *  numbers as `non_finite` says, strings in ASCII with \u escapes. */
std::string WriteSpillText(const Data& data, JsonNonFinite non_finite);

/** WriteSpillText's line, appended to `text`; true when it holds a number
 *  written as a bare NaN, Infinity or -Infinity (only the bare form can). */
bool AppendSpillText(const Data& data, JsonNonFinite non_finite, std::string& text);

}  // namespace KELM

#endif
