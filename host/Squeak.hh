#ifndef KELM_HOST_SQUEAK_HH
#define KELM_HOST_SQUEAK_HH

#include <ostream>

namespace KELM {

/** The framework log. */
class Squeak {
 public:
  enum errorLevel { debug = 0, info = 1, warning = 2, error = 3, fatal = 4 };

  /** The log stream for `level`; standard error unless redirected. */
  static std::ostream& mout(errorLevel level);
  /** Sends every level to `stream` (not owned); null restores standard error. */
  static void setOutput(std::ostream* stream);
};

}  // namespace KELM

#endif
