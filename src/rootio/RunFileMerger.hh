#ifndef KELM_ROOTIO_RUNFILEMERGER_HH
#define KELM_ROOTIO_RUNFILEMERGER_HH

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "rootio/InterruptAwareFile.hh"
#include "rootio/RunFileWriter.hh"
#include "rootio/WriteFailure.hh"

class TFile;
class TTree;

namespace KELM {

/** Assembles run files written by RunFileWriter, the parts of one run
 *  seeded apart, into one new run file at `path`: its trees "kelm",
 *  "spills" and "seeds" hold the entries of the parts in the order the
 *  parts are appended, as one RunFileWriter given all their spills in that
 *  order would have written them, and its provenance is written once, from
 *  `configuration` (as RunFileWriter records it).
 *
 *  Each part is copied in when it is appended, its baskets as they are
 *  (ROOT's fast cloning) rather than read back into spills, onto trees
 *  that stay in memory, so that nothing written is read back: a caller can
 *  merge the parts as they come, while the later ones are still being
 *  seeded, and the part can go once appended. The file is an
 *  InterruptAwareFile, so a Ctrl-C during a copy is not lost, and a copy
 *  breaks off at the first write that fails (ROOT's copy would go on into a
 *  file that takes nothing more) or once Stop is called.
 *
 *  Every failure to create, copy into, write or close the file throws
 *  Exceptions::Exception whose message is one line, "cannot write PATH:
 *  CAUSE"; ROOT's own error messages are kept out of the log meanwhile. */
class RunFileMerger {
 public:
  /** Creates (or replaces) the file at `path` and writes the provenance;
   *  with RunFileWriter::Trees::flat, only the flat trees of the parts are
   *  merged (the file a RunFileWriter of flat trees would write). The
   *  file is compressed as `compression` says (see NewRunFile): the
   *  parts' own, so that their baskets are copied as they are. */
  RunFileMerger(const std::string& path, const std::string& configuration,
                RunFileWriter::Trees trees = RunFileWriter::Trees::all, int compression = kDefaultRunFileCompression);
  /** Closes the file if Close was not called; a failure then goes to the
   *  framework log (unless it was thrown to the caller before). */
  ~RunFileMerger();
  RunFileMerger(const RunFileMerger&) = delete;
  RunFileMerger& operator=(const RunFileMerger&) = delete;

  /** Copies the trees of the run file at `part` (a local file) after the
   *  parts appended before. After a failure, throws that failure again. */
  void Append(const std::string& part);
  /** Writes the trees and closes the file (with no part, the file is the
   *  one RunFileWriter writes of no spill); nothing after a first call.
   *  After a failure, closes the file without writing the trees and throws
   *  that failure again. */
  void Close();
  /** Breaks off a copy under way in another thread (or the next one) at
   *  its next write: it then fails with "stopped by a signal". Safe to call
   *  from any thread at any time. */
  void Stop() { _stop.store(true); }

  const std::string& GetPath() const { return _failure.GetPath(); }
  /** Number of spills (rows of "spills") merged so far. */
  long GetSpillCount() const { return _spills; }

 private:
  /** Copies the trees of the open `part` (named `path`); returns the
   *  cause of a failure, or "". */
  std::string copyTrees(TFile& part, const std::string& path);
  /** Drops the file, and the part being copied (or null), after a copy
   *  that broke off. */
  void abandon(TFile* part);

  std::string _configuration;
  RunFileWriter::Trees _trees;
  int _compression;
  std::unique_ptr<InterruptAwareFile> _file;
  std::vector<const char*> _tree_names;
  std::vector<TTree*> _merged;  // as _tree_names, owned by _file; null before the first part
  std::atomic<bool> _stop{false};
  long _parts = 0;
  long _spills = 0;
  WriteFailure _failure;  // the path, and the first failure once there was one
};

}  // namespace KELM

#endif
