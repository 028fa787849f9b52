#ifndef KELM_ROOTIO_NEWRUNFILE_HH
#define KELM_ROOTIO_NEWRUNFILE_HH

#include <memory>
#include <string>

#include "rootio/InterruptAwareFile.hh"

namespace KELM {

/** The provenance every run file records: TNamed objects whose titles
 *  hold the configuration the seeds were made with, this package's
 *  version and ROOT's. */
struct RunProvenance {
  static constexpr const char* kConfigurationName = "configuration";
  static constexpr const char* kPackageVersionName = "kelm_version";
  static constexpr const char* kRootVersionName = "root_version";
};

/** The compression of a run file unless asked otherwise, as ROOT's
 *  settings give it (algorithm * 100 + level): zlib at level 1, which
 *  every reader reads, uproot with Python's own zlib, and whose checksums
 *  turn a damaged basket into an entry that cannot be read
 *  (KELM.rootfile.DEFAULT_COMPRESSION says the same to Python). */
inline constexpr int kDefaultRunFileCompression = 101;

/** True when ROOT opens `path` as the file of that very name: TFile reads
 *  its name as a URL, so that "a?b.root" would be "a" with the options
 *  "b.root", and "file:x.root" would be "x.root". */
bool NamesItself(const std::string& path);

/** Creates (or replaces) the local ROOT file at `path` as a run file whose
 *  objects and trees are compressed as `compression` says (ROOT's
 *  settings, algorithm * 100 + level; 0 for none) and writes its
 *  provenance, `configuration` recorded as given. Refuses a
 *  folder, and a name that ROOT would read as a URL and so write under
 *  another name. Returns the open file; on failure, null, with the cause
 *  (one line) in `cause` (a file it could create stays for the caller to
 *  remove). */
std::unique_ptr<InterruptAwareFile> NewRunFile(const std::string& path, const std::string& configuration,
                                               int compression, std::string& cause);

}  // namespace KELM

#endif
