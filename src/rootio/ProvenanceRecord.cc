/*
 * Stores a text as the title of a named object in a ROOT file. WriteProvenanceRecord works on a
 * file already open and returns the cause of a failure; RecordProvenance opens the file by path,
 * calls it, closes the file and turns a failure into an exception.
 */
#include "rootio/ProvenanceRecord.hh"

#include <memory>

#include "RVersion.h"
#include "TFile.h"
#include "TNamed.h"
#include "core/Exception.hh"
#include "rootio/RootErrorCapture.hh"

namespace KELM {

std::string WriteProvenanceRecord(TFile& file, const std::string& text) {
  RootErrorCapture capture;
  TNamed record(kProvenanceName, text.c_str());
  const Int_t written = file.WriteTObject(&record, kProvenanceName, "Overwrite");
  // A captured error goes first, since it says more than the byte count.
  if (capture.HasError()) return capture.GetCause();
  return written > 0 ? std::string() : std::string("ROOT wrote no provenance");
}

void RecordProvenance(const std::string& path, const std::string& text) {
  const auto failed = [&path](const std::string& cause) {
    return Exceptions::Exception(Exceptions::recoverable, "cannot write " + path + ": " + cause,
                                 "KELM::RecordProvenance");
  };
  RootErrorCapture capture;
  std::unique_ptr<TFile> file(TFile::Open(path.c_str(), "UPDATE"));
  if (!file || file->IsZombie() || !file->IsWritable()) {
    throw failed(capture.HasError() ? capture.GetCause() : "ROOT cannot open it for update");
  }
  const std::string cause = WriteProvenanceRecord(*file, text);
  // Closed explicitly while `capture` is still listening, because closing writes too; `cause`
  // waits until afterwards, so the file is closed either way.
  file->Close();
  if (capture.HasError()) throw failed(capture.GetCause());
  if (!cause.empty()) throw failed(cause);
}

// The release this library was built against: asking gROOT would start
// ROOT's interpreter, which a run of JSON lines does without.
std::string RootVersion() { return ROOT_RELEASE; }

}  // namespace KELM
