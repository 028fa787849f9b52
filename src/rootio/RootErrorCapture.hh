#ifndef KELM_ROOTIO_ROOTERRORCAPTURE_HH
#define KELM_ROOTIO_ROOTERRORCAPTURE_HH

#include <string>

#include "TError.h"

namespace KELM {

/** While alive, ROOT's errors are kept here instead of being printed, so
 *  that a failed call can be reported once, in the caller's own words;
 *  ROOT's warnings and notes go on to the handler that was in place. Only
 *  one capture is active at a time (the innermost); it is not meant for
 *  use from several threads. */
class RootErrorCapture {
 public:
  RootErrorCapture();
  ~RootErrorCapture();
  RootErrorCapture(const RootErrorCapture&) = delete;
  RootErrorCapture& operator=(const RootErrorCapture&) = delete;

  /** True once ROOT has reported an error during the capture. */
  bool HasError() const { return !_cause.empty(); }
  /** What went wrong, in one line: the system's reason (as strerror gives
   *  it) for a failed system call, else ROOT's first error message. */
  const std::string& GetCause() const { return _cause; }

 private:
  static void handle(int level, Bool_t abort, const char* location, const char* message);

  std::string _cause;
  ErrorHandlerFunc_t _previous;
  RootErrorCapture* _outer;
};

}  // namespace KELM

#endif
