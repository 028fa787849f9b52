#ifndef KELM_HOST_SPILLJSONWRITER_HH
#define KELM_HOST_SPILLJSONWRITER_HH

#include <json/value.h>

#include "host/Data.hh"

namespace KELM {

/** The spill document (docs/spill-format.md) of `data`; null for a Data
 *  without a spill. A seed whose track is not one of the spill's own is
 *  written with "pr_track" null, since no address in the document names it. */
Json::Value WriteSpillDocument(const Data& data);

}  // namespace KELM

#endif
