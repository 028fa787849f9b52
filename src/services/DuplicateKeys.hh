#ifndef KELM_SERVICES_DUPLICATEKEYS_HH
#define KELM_SERVICES_DUPLICATEKEYS_HH

#include <string>

namespace KELM {

/** The first key that the JSON text `text` gives twice in one object (at
 *  any depth), where a JSON reader silently keeps the last; empty when
 *  there is none, or when the text is not JSON (its parse names the
 *  fault). Read as JsonWrapper::StringToJson reads (NaN and Infinity
 *  allowed). */
std::string FirstDuplicateKey(const std::string& text);

/** `text` with every control character (a NUL included) and DEL written as
 *  \u00XX, so that a message quoting a configuration key neither ends early
 *  nor breaks its line. */
std::string PrintableKey(const std::string& text);

}  // namespace KELM

#endif
