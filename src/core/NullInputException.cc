/*
 * Words the null-input message, leaving storage of the text to the base.
 */
#include "core/NullInputException.hh"

namespace KELM {

const char* NullInputException::_what() const noexcept {
  return StoreText("The input to '", GetName(), "' was a null pointer");
}

}  // namespace KELM
