#ifndef KELM_ROOTIO_RUNFILEMERGER_HH
#define KELM_ROOTIO_RUNFILEMERGER_HH

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rootio/InterruptAwareFile.hh"
#include "rootio/RunFileWriter.hh"
#include "rootio/WriteFailure.hh"

class TFileMerger;

namespace KELM {

/** Assembles run files written by RunFileWriter, the parts of one run
 *  seeded apart, into one new run file at `path`: its trees "kelm",
 *  "spills" and "seeds" hold the entries of the parts in the order the
 *  parts are appended, as one RunFileWriter given all their spills in that
 *  order would have written them, and its provenance is written once, from
 *  `configuration` (as RunFileWriter records it).
 *
 *  The trees are merged with ROOT's own merger, TFileMerger (the engine of
 *  hadd), all parts at once when the file is closed, their baskets copied as
 *  they are rather than read back into spills; the parts must stay until
 *  then. The file is an InterruptAwareFile, so a Ctrl-C during the merge is
 *  not lost, and the merge breaks off at the first write that fails (ROOT's
 *  merger would go on copying into a file that takes nothing more, without
 *  end on a full disk) or once Stop is called.
 *
 *  Every failure to create, merge into, write or close the file throws
 *  Exceptions::Exception whose message is one line, "cannot write PATH:
 *  CAUSE"; ROOT's own error messages are kept out of the log meanwhile. */
class RunFileMerger {
 public:
  /** Creates (or replaces) the file at `path` and writes the provenance;
   *  with RunFileWriter::Trees::flat, only the flat trees of the parts are
   *  merged (the file a RunFileWriter of flat trees would write). */
  RunFileMerger(const std::string& path, const std::string& configuration,
                RunFileWriter::Trees trees = RunFileWriter::Trees::all);
  /** Closes the file if Close was not called; a failure then goes to the
   *  framework log (unless it was thrown to the caller before). */
  ~RunFileMerger();
  RunFileMerger(const RunFileMerger&) = delete;
  RunFileMerger& operator=(const RunFileMerger&) = delete;

  /** Adds the run file at `part` (a local file, which must stay until
   *  Close) after the parts added before. After a failure, throws that
   *  failure again. */
  void Append(const std::string& part);
  /** Merges the trees of the parts into the file and closes it (with no
   *  part, the file is the one RunFileWriter writes of no spill); nothing
   *  after a first call. After a failure, closes the file without merging
   *  and throws that failure again. */
  void Close();
  /** Breaks off a merge under way in another thread (or the next one) at
   *  its next write: Close then fails with "stopped by a signal". Safe to
   *  call from any thread at any time. */
  void Stop() { _stop.store(true); }

  const std::string& GetPath() const { return _failure.GetPath(); }
  /** Number of spills (rows of "spills") merged, once closed. */
  long GetSpillCount() const { return _spills; }

 private:
  /** Merges the parts; returns the cause of a failure, or "". */
  std::string merge();
  /** Drops the merger and its file after a merge that broke off. */
  void abandon();

  std::string _configuration;
  RunFileWriter::Trees _trees;
  std::unique_ptr<TFileMerger> _merger;
  InterruptAwareFile* _file = nullptr;  // owned by _merger
  std::atomic<bool> _stop{false};
  bool _broken = false;  // a merge broke off: the file is left as it was
  std::vector<std::string> _part_paths;  // as appended
  long _spills = 0;
  WriteFailure _failure;  // the path, and the first failure once there was one
};

}  // namespace KELM

#endif
