/*
 * Keeps the first write failure for one path and throws it each time; an empty _message means none
 * yet, so later causes are dropped.
 */
#include "rootio/WriteFailure.hh"

#include <utility>

#include "core/Exception.hh"

namespace KELM {

WriteFailure::WriteFailure(std::string path) : _path(std::move(path)) {}

void WriteFailure::Fail(const std::string& cause, const char* location) {
  if (_message.empty()) _message = "cannot write " + _path + ": " + cause;
  Raise(location);
}

void WriteFailure::Raise(const char* location) const {
  throw Exceptions::Exception(Exceptions::recoverable, _message, location);
}

}  // namespace KELM
