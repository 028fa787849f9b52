#ifndef KELM_ROOTIO_PROVENANCERECORD_HH
#define KELM_ROOTIO_PROVENANCERECORD_HH

#include <string>

class TFile;

namespace KELM {

/** The name of the TNamed whose title is a run file's provenance. */
inline constexpr const char* kProvenanceName = "provenance";

/** Writes the TNamed kProvenanceName with the title `text` into the open,
 *  writable `file`, replacing one it holds; returns the cause of a
 *  failure (one line), or "". */
std::string WriteProvenanceRecord(TFile& file, const std::string& text);

/** Adds the TNamed kProvenanceName with the title `text` to the closed
 *  ROOT file `path`, replacing one it holds. Throws Exceptions::Exception,
 *  whose message is "cannot write PATH: CAUSE", when the file cannot be
 *  opened for update, written or closed. */
void RecordProvenance(const std::string& path, const std::string& text);

/** The version of ROOT this library was built against ("6.32/02"). */
std::string RootVersion();

}  // namespace KELM

#endif
