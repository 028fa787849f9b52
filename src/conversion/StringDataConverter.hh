#ifndef KELM_CONVERSION_STRINGDATACONVERTER_HH
#define KELM_CONVERSION_STRINGDATACONVERTER_HH

#include <string>

#include "core/ConverterBase.hh"
#include "event/Data.hh"

namespace KELM {

/** JSON text -> new Data: read straight into the spill where the fast
 *  parser accepts the text (DataFromFastJsonText, which gives the spill and
 *  the failures the document road gives), else through a parsed document
 *  (StringJsonConverter, then JsonCppSpillConverter). Named
 *  "StringDataConverter". */
class StringDataConverter : public ConverterBase<std::string, Data> {
 public:
  StringDataConverter() : ConverterBase<std::string, Data>("StringDataConverter") {}
  ~StringDataConverter() override = default;

 protected:
  /** A new spill built from `text`. Failures of the fast reader and of
   *  either link pass through unchanged, after the document has been
   *  released. */
  Data* _convert(const std::string* text) const override;
};

}  // namespace KELM

#endif
