#ifndef KELM_ROOTIO_INTERRUPTAWAREFILE_HH
#define KELM_ROOTIO_INTERRUPTAWAREFILE_HH

#include <atomic>
#include <stdexcept>

#include "TFile.h"

namespace KELM {

/** A new ROOT file (as TFile(path, "RECREATE")) whose writes leave the
 *  process's SIGINT handler in place.
 *
 *  TFile::WriteBuffer sets SIGINT to "ignore" around every write(2) so that
 *  an interactive ROOT session cannot break off in the middle of a record.
 *  A SIGINT that comes meanwhile is thrown away by the kernel: a Ctrl-C
 *  sent to a run writing its output would go unnoticed. Here a write keeps
 *  the handler, goes on after EINTR and finishes a short write; the run
 *  itself stops only between spills, so a record is never cut short.
 *  That needs a handler that only notes the signal, as Python's does: the
 *  handler of ROOT's own prompt jumps out of the code it interrupts, and
 *  could break off a write of this file.
 *
 *  The file on disk is a plain TFile: the class has no dictionary of its
 *  own, and IsA() is TFile's. The writes of the constructor itself (the
 *  header of the new file) are TFile's. */
class InterruptAwareFile : public TFile {
 public:
  /** Creates (or replaces) the file at `path`; check IsZombie(). */
  explicit InterruptAwareFile(const char* path);
  /** Closes the file here, so that its last writes are this class's too. */
  ~InterruptAwareFile() override;

  /** Writes `len` bytes at the current offset, through the write cache if
   *  there is one. Returns kTRUE on failure, as TFile does (setting
   *  kWriteError and reporting through ROOT's error handler). */
  Bool_t WriteBuffer(const char* buf, Int_t len) override;

  /** From now on (`stop` not null), a write that fails, and every write
   *  once `*stop` is true, throws WriteBroken instead of returning: for a
   *  caller whose ROOT callees would go on after a failed write (a merge
   *  copies tree after tree into a file that takes nothing more). Null
   *  returns to failures that are only reported. */
  void BreakOffOnFailure(const std::atomic<bool>* stop) { _stop = stop; }

 private:
  /** Throws WriteBroken, with `cause`, when writes break off on failure. */
  void breakOff(const std::string& cause) const;

  const std::atomic<bool>* _stop = nullptr;
};

/** A write of an InterruptAwareFile that broke off (see BreakOffOnFailure):
 *  the file was left in the middle of a record, and takes no more. */
class WriteBroken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace KELM

#endif
