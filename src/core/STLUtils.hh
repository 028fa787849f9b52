#ifndef KELM_CORE_STLUTILS_HH
#define KELM_CORE_STLUTILS_HH

#include <sstream>
#include <string>

namespace STLUtils {

/** `value` written by a default-formatted string stream. */
template <typename T>
std::string ToString(T value) {
  std::stringstream stream;
  stream << value;
  return stream.str();
}

}  // namespace STLUtils

#endif
