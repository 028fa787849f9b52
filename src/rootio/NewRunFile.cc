#include "rootio/NewRunFile.hh"

#include <filesystem>
#include <utility>

#include "TNamed.h"
#include "TROOT.h"
#include "TUrl.h"

#include "rootio/RootErrorCapture.hh"

namespace KELM {

namespace {

// Writes the provenance records; returns the cause of a failure, or "".
std::string write_provenance(TFile& file, const std::string& configuration) {
  const std::pair<const char*, std::string> records[] = {
      {RunProvenance::kConfigurationName, configuration},
      {RunProvenance::kPackageVersionName, KELM_VERSION},
      {RunProvenance::kRootVersionName, gROOT->GetVersion()},
  };
  for (const auto& [name, value] : records) {
    RootErrorCapture capture;
    TNamed record(name, value.c_str());
    // WriteTObject returns the number of bytes written, so zero is a failure even if ROOT reported
    // nothing.
    if (file.WriteTObject(&record) <= 0 || capture.HasError()) {
      return capture.HasError() ? capture.GetCause() : std::string("cannot record the ") + name;
    }
  }
  return "";
}

}  // namespace

bool NamesItself(const std::string& path) { return TUrl(path.c_str(), kTRUE).GetFile() == path; }

std::unique_ptr<InterruptAwareFile> NewRunFile(const std::string& path, const std::string& configuration,
                                               int compression, std::string& cause) {
  if (!NamesItself(path)) {
    cause = "ROOT would take this name for another file ('?', '#', a 'file:' prefix and outer spaces are URL syntax)";
    return nullptr;
  }
  // ROOT's RECREATE would remove an empty folder to put the file there.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    cause = "it is a folder";
    return nullptr;
  }
  std::unique_ptr<InterruptAwareFile> file;
  {
    RootErrorCapture capture;
    // A constructor, not TFile::Open: a local file, never a remote one.
    file = std::make_unique<InterruptAwareFile>(path.c_str());
    if (file->IsZombie() || file->TestBit(TFile::kWriteError) || capture.HasError()) {
      cause = capture.HasError() ? capture.GetCause() : "ROOT cannot create it";
      return nullptr;
    }
  }
  // Before anything is written: the trees made in the file take it too.
  file->SetCompressionSettings(compression);
  cause = write_provenance(*file, configuration);
  return cause.empty() ? std::move(file) : nullptr;
}

}  // namespace KELM
