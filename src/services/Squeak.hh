#ifndef KELM_SERVICES_SQUEAK_HH
#define KELM_SERVICES_SQUEAK_HH

#include <ostream>
#include <string>

namespace KELM {

/** The framework log. Each message has a level; messages below the
 *  threshold are dropped. The threshold is warning unless the environment
 *  variable KELM_LOG_LEVEL names another level (debug, info, warning,
 *  error or fatal) when the log is first used, or setThreshold sets one.
 *
 *  What is written to `mout(level)` up to the end of a line is one record,
 *  written to the log's output whole, under a header line (one line, folded
 *  here):
 *
 *      2025-03-14T09:26:53.589+0100 debug run7.root entry 4: run 7 spill 5: Tracker 1 has no seed
 *        distance in the tracker geometry (...) (at MapCppTrackerPRFullSeed::_make_helical_seed)
 *      Stack trace:
 *        .../libKELMMap.so: KELM::MapCppTrackerPRFullSeed::_process(KELM::Data*) const
 *        ...
 *
 *  The header gives the local time, the level, the input origin when one
 *  is set (see setOrigin) and the record's message: the what() of the
 *  exception being handled when the record is begun inside a handler (the
 *  map logs the stack trace of a failure it caught, and the header names
 *  that failure), else the record's first line. The rest of the text
 *  follows the header as it was written, so a record begun with
 *  "Stack trace:" keeps that line and the frames below the header. A
 *  record ends where a write ends a line, or at a flush. */
class Squeak {
 public:
  enum errorLevel { debug = 0, info = 1, warning = 2, error = 3, fatal = 4 };

  /** The log stream for `level`: a record of the log (see the class
   *  comment) when `level` is at or above the threshold, else a stream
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

  /** The input origin of the spill this thread works on, which every
   *  record begun on this thread names until clearOrigin: `place` is where
   *  the spill was read ("FILE:LINE", or "FILE entry N" for a ROOT file),
   *  and the run and spill numbers are the spill's. This is the one way
   *  the log learns where its records come from: whatever seeds spills
   *  for a run sets the origin before each spill and clears it after, on
   *  the thread that seeds it (the Python seeding path,
   *  KELM.execution.seeding, through the bridge; native code directly). */
  static void setOrigin(const std::string& place, int run_number, int spill_number);
  /** The origin of a spill whose run and spill numbers are not known (a
   *  text that could not be read as a spill): records say "run ? spill ?". */
  static void setOrigin(const std::string& place);
  /** Ends the origin set on this thread: later records name none. */
  static void clearOrigin();
};

}  // namespace KELM

#endif
