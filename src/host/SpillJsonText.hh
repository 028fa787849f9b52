#ifndef KELM_HOST_SPILLJSONTEXT_HH
#define KELM_HOST_SPILLJSONTEXT_HH

#include <string>

#include "host/Data.hh"

namespace KELM {

/** The spill of `data` as one line of JSON text. */
std::string DataToJsonText(const Data& data);

/** A new Data read from JSON text; the caller owns it. Throws
 *  Exceptions::Exception for text that is not a valid spill document. */
Data* DataFromJsonText(const std::string& text);

}  // namespace KELM

#endif
