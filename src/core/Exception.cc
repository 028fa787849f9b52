/*
 * Prepares the text and the stack trace of an exception when it is constructed, so that what()
 * only hands back a ready buffer. Each object owns its buffer as a raw array, which is why copying
 * and assignment allocate a new one. A copy keeps the trace of the original throw site and takes
 * none of its own.
 */
#include "core/Exception.hh"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace KELM {
namespace Exceptions {

namespace {

// "module(mangled+0x12) [0x...]" -> "module: demangled+0x12"
std::string readable_frame(const char* symbol) {
  const std::string frame(symbol);
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open);
  // A frame with nothing between "(" and "+", such as "module(+0x12) [0x1]", has no name to
  // demangle and is returned whole.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  // A plain C name such as "main" is not a mangled one, so demangling fails and the frame stays as
  // it was.
  if (status != 0 || !demangled) return frame;
  return frame.substr(0, open) + ": " + demangled.get();
}

std::string make_stack_trace() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // The array and its strings are one malloc'd block, so a single free releases them all.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  if (!symbols) return "\n  (no stack trace available)";
  std::ostringstream trace;
  // Frame 0 is make_stack_trace itself and frame 1 the constructor.
  for (int i = 2; i < count; ++i) trace << "\n  " << readable_frame(symbols.get()[i]);
  return trace.str();
}

char* copy_text(const std::string& text) {
  char* buffer = new char[text.size() + 1];
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return buffer;
}

}  // namespace

Exception::Exception(exceptionLevel level, std::string message, std::string location)
    : _message(std::move(message)), _location(std::move(location)), _stacktrace(make_stack_trace()), _level(level) {
  MakeWhat();
}

Exception::Exception(const Exception& other)
    : std::exception(other),
      _message(other._message),
      _location(other._location),
      _stacktrace(other._stacktrace),
      _level(other._level) {
  MakeWhat();
}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    // Allocated before any member changes, so running out of memory here leaves the exception as
    // it was.
    char* what = copy_text(other._what ? other._what : "");
    _message = other._message;
    _location = other._location;
    _stacktrace = other._stacktrace;
    _level = other._level;
    delete[] _what;
    _what = what;
  }
  return *this;
}

Exception::~Exception() {
  delete[] _what;
  _what = nullptr;
}

const char* Exception::what() const noexcept { return _what ? _what : ""; }

void Exception::MakeWhat() { _what = copy_text(_message + " (at " + _location + ")"); }

}  // namespace Exceptions
}  // namespace KELM
