/*
 * Fills the pointers that could not be set while a spill's objects were still being made. Each
 * resolver carries an address text and a destination, looks the address up in RefManager's TObject
 * table and stores the object found, so the targets must be registered before ResolveReferences
 * runs. An address without an entry ends in a recoverable exception, with the destination left
 * unset.
 */
#include "json/ReferenceResolverJsonToCpp.hh"

#include <cstdint>

#include "TObject.h"
#include "TRefArray.h"

#include "core/Exception.hh"
#include "core/STLUtils.hh"
#include "event/SciFiSeed.hh"
#include "json/RefManager.hh"
#include "json/SpillJsonAddress.hh"

namespace KELM {
namespace ReferenceResolver {
namespace JsonToCpp {

void TRefArrayResolver::ResolveReferences() {
  const char* const location = "ReferenceResolver::TRefArrayResolver::ResolveReferences";
  if (!target_array) return;
  const size_t size = static_cast<size_t>(static_cast<std::int64_t>(target_array->GetSize()));
  if (element_index > size) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                "Index out of range while resolving pointer to array " + target_address, location);
  }
  TObject* target = RefManager::GetInstance().GetPointerAsValue<TObject>(target_address);
  if (!target) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                "Failed to resolve reference at " + target_address + " on TRefArray element " +
                                    STLUtils::ToString<unsigned long>(element_index),
                                location);
  }
  // AddAt would drop an index equal to the size with only a printed error;
  // AddAtAndExpand appends there instead.
  target_array->AddAtAndExpand(target, static_cast<Int_t>(element_index));
}

void SeedTrackResolver::ResolveReferences() {
  // Tables are separate for each pointee type, so a track registered under its own class instead
  // of TObject would not be found here.
  TObject* track = RefManager::GetInstance().GetPointerAsValue<TObject>(target_address);
  if (!track) {
    throw Exceptions::Exception(Exceptions::recoverable,
                                SeedTrackReferencePath(event, seed_index) + ": \"" + target_address +
                                    "\" is not the address of a track of this spill",
                                kSpillReaderLocation);
  }
  target_seed->setPRTrackRef(track);
}

}  // namespace JsonToCpp
}  // namespace ReferenceResolver
}  // namespace KELM
