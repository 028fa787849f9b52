#ifndef KELM_CONVERSION_DISALLOWEDCONVERTER_HH
#define KELM_CONVERSION_DISALLOWEDCONVERTER_HH

#include "core/ConverterBase.hh"
#include "core/Exception.hh"

namespace KELM {

/** Refuses a conversion that is not allowed, such as a job or run record
 *  handed over in place of a spill. Named "DisallowedConverter". */
template <typename In, typename Out>
class DisallowedConverter : public ConverterBase<In, Out> {
 public:
  DisallowedConverter() : ConverterBase<In, Out>("DisallowedConverter") {}
  ~DisallowedConverter() override = default;

 protected:
  /** Never returns: throws Exceptions::Exception "Attempt to make disallowed
   *  conversion between types" at "DisallowedConverter::convert". */
  Out* _convert(const In*) const override {
    throw Exceptions::Exception(Exceptions::recoverable, "Attempt to make disallowed conversion between types",
                                "DisallowedConverter::convert");
  }
};

}  // namespace KELM

#endif
