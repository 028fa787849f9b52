#include "core/KELMExceptionBase.hh"

namespace KELM {

KELMExceptionBase::KELMExceptionBase(const std::string& name) : _name(name) {}

KELMExceptionBase::~KELMExceptionBase() = default;

const char* KELMExceptionBase::what() const noexcept { return _what(); }

const char* KELMExceptionBase::_what() const noexcept {
  return StoreText("A KELMException was thrown by '", _name, "'");
}

const char* KELMExceptionBase::StoreText(const char* first, const std::string& name, const char* last) const noexcept {
  try {
    _text = std::string(first) + name + last;
    return _text.c_str();
  } catch (...) {
    // Out of memory while building the text: what() must not throw.
    return first;
  }
}

}  // namespace KELM
