#ifndef KELM_SERVICES_SQUEAK_HH
#define KELM_SERVICES_SQUEAK_HH

#include <ostream>
#include <string>

namespace KELM {

/** The framework log. Each message has a level; messages below the
 *  threshold are dropped. The threshold is warning unless the environment
 *  variable KELM_LOG_LEVEL names another level (debug, info, warning,
 *  error or fatal) when the log is first used, or setThreshold sets one. */
class Squeak {
 public:
  enum errorLevel { debug = 0, info = 1, warning = 2, error = 3, fatal = 4 };

  /** The log stream for `level`: the log's output (standard error unless
   *  redirected) when `level` is at or above the threshold, else a stream
   *  that drops what is written to it. */
  static std::ostream& mout(errorLevel level);

  /** The lowest level that is written. */
  static errorLevel threshold();
  /** Makes `level` the lowest level that is written. */
  static void setThreshold(errorLevel level);

  /** Sends the log to `stream` (not owned); null restores standard error. */
  static void setOutput(std::ostream* stream);
  /** Sends the log to the file `path`, appending; an empty path restores
   *  standard error. Throws Exceptions::Exception if the file cannot be
   *  opened, and the log then stays where it was. */
  static void setOutputFile(const std::string& path);

  /** Flushes the log's output. False once writing to it has failed since
   *  it was last set (a log file on a full disk, say): what it lost is
   *  gone, and the output writes nothing more. */
  static bool flushOutput();

  /** While `divert` is true, what is written to std::cout goes to the log
   *  at level info instead, so that a program can keep its own standard
   *  output for its product. */
  static void divertStandardOutput(bool divert);
};

}  // namespace KELM

#endif
