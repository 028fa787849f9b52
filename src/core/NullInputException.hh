#ifndef KELM_CORE_NULLINPUTEXCEPTION_HH
#define KELM_CORE_NULLINPUTEXCEPTION_HH

#include <string>

#include "core/KELMExceptionBase.hh"

namespace KELM {

/** Thrown by a converter given a null input; the name is the converter's. */
class NullInputException : public KELMExceptionBase {
 public:
  explicit NullInputException(const std::string& name) : KELMExceptionBase(name) {}
  ~NullInputException() override = default;

 protected:
  /** "The input to '<name>' was a null pointer". */
  const char* _what() const noexcept override;
};

}  // namespace KELM

#endif
