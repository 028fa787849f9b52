#include "rootio/RootErrorCapture.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace KELM {

namespace {

// The innermost capture alive; ROOT's handler is a plain function.
RootErrorCapture* current_capture = nullptr;

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

RootErrorCapture::RootErrorCapture() : _previous(GetErrorHandler()), _outer(current_capture) {
  current_capture = this;
  SetErrorHandler(&RootErrorCapture::handle);
}

RootErrorCapture::~RootErrorCapture() {
  current_capture = _outer;
  SetErrorHandler(_previous);
}

void RootErrorCapture::handle(int level, Bool_t abort, const char* location, const char* message) {
  // Read before anything else can change it: the reason of a failed system call.
  const int system_error = errno;
  RootErrorCapture* capture = current_capture;
  if (level < kError || level >= kFatal) {
    capture->_previous(level, abort, location, message);
    return;
  }
  if (!capture->_cause.empty()) return;
  if (level >= kSysError && system_error != 0) {
    capture->_cause = std::strerror(system_error);
  } else {
    capture->_cause = one_line(message ? message : "ROOT reported an error");
  }
}

}  // namespace KELM
