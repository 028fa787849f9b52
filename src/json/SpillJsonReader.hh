#ifndef KELM_JSON_SPILLJSONREADER_HH
#define KELM_JSON_SPILLJSONREADER_HH

#include <memory>

#include <json/value.h>

#include "event/Data.hh"

namespace KELM {

class FastJsonDocument;

/** Builds a new Data from a spill document (docs/spill-format.md); the
 *  document null gives a Data without a spill. Throws Exceptions::Exception
 *  whose message starts with the JSON path of the fault, for example
 *  "recon_events/0/sci_fi_event/helical_tracks/2/radius: expected a number".
 *
 *  Once the tracks are read, and only if a seed refers to one, they are
 *  registered under their addresses in RefManager's TObject table and the
 *  seeds' "pr_track" addresses are resolved through it; the tables are
 *  emptied before and after, so no pointer into this spill can be resolved
 *  later. */
std::unique_ptr<Data> ReadSpillDocument(const Json::Value& doc);

/** As above, from a document simdjson parsed: the same spill, or the same
 *  failure, as from the Json::Value of the same text. */
std::unique_ptr<Data> ReadSpillDocument(const FastJsonDocument& doc);

}  // namespace KELM

#endif
