#ifndef KELM_JSON_REFERENCERESOLVERJSONTOCPP_HH
#define KELM_JSON_REFERENCERESOLVERJSONTOCPP_HH

#include <cstddef>
#include <string>
#include <utility>

class TRefArray;

namespace KELM {
class SciFiSeed;
}

namespace KELM {
namespace ReferenceResolver {
namespace JsonToCpp {

/** A pointer still to be filled once every object of a spill exists. */
class Resolver {
 public:
  virtual ~Resolver() = default;
  /** Looks the target up and fills the pointer; throws if it cannot. */
  virtual void ResolveReferences() = 0;
};

/** Fills element `element_index` of `target_array` with the TObject
 *  registered under `target_address`. Owns only the address text. */
class TRefArrayResolver : public Resolver {
 public:
  TRefArrayResolver(std::string address, TRefArray* array, size_t index)
      : target_address(std::move(address)), target_array(array), element_index(index) {}
  ~TRefArrayResolver() override = default;

  /** Does nothing for a null array. An index above the array's size is out
   *  of range; an index equal to it appends. Throws Exceptions::Exception
   *  when the index is out of range or the address resolves to nothing. */
  void ResolveReferences() override;

  std::string target_address;
  TRefArray* target_array;
  size_t element_index;
};

/** Points `seed` at the track registered under `target_address` (in the
 *  TObject table): a seed's "pr_track" in a spill document. `event` and
 *  `seed_index` are where the seed stands in the document, for the message
 *  of an address that names no track. Owns only the address text. */
class SeedTrackResolver : public Resolver {
 public:
  SeedTrackResolver(std::string address, SciFiSeed* seed, std::size_t seed_event, std::size_t index)
      : target_address(std::move(address)), target_seed(seed), event(seed_event), seed_index(index) {}
  ~SeedTrackResolver() override = default;

  /** Sets the seed's track reference. Throws Exceptions::Exception naming
   *  the seed's "pr_track" in the document when no track is registered
   *  under the address. */
  void ResolveReferences() override;

  std::string target_address;
  SciFiSeed* target_seed;
  std::size_t event;
  std::size_t seed_index;
};

}  // namespace JsonToCpp
}  // namespace ReferenceResolver
}  // namespace KELM

#endif
