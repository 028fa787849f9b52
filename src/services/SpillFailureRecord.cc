/*
 * Adapts the spill reader and writer to the raw owning pointers that RecordFailure's templates
 * work with.
 */
#include "services/SpillFailureRecord.hh"

#include "json/SpillJsonReader.hh"
#include "json/SpillJsonWriter.hh"

namespace KELM {

Json::Value* SpillDocuments::ToDocument(const Data* data) const {
  return data ? new Json::Value(WriteSpillDocument(*data)) : nullptr;
}

// `document` must not be null: it is dereferenced unchecked.
Data* SpillDocuments::FromDocument(const Json::Value* document) const { return ReadSpillDocument(*document).release(); }

}  // namespace KELM
