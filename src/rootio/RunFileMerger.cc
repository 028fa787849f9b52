#include "rootio/RunFileMerger.hh"

#include <ostream>

#include "TFileMerger.h"
#include "TROOT.h"
#include "TTree.h"

#include "core/Exception.hh"
#include "rootio/NewRunFile.hh"
#include "rootio/RootErrorCapture.hh"
#include "rootio/RunFileWriter.hh"
#include "services/Squeak.hh"

namespace KELM {

namespace {

const char* const kOpening = "RunFileMerger::RunFileMerger";
const char* const kAppending = "RunFileMerger::Append";
const char* const kClosing = "RunFileMerger::Close";
// The parts go into the open file, which keeps its own provenance: only
// their trees are taken. All of them in one merge: a merge into a file that
// holds trees reads back what earlier merges wrote, so that merging part by
// part takes time that grows with the square of their number.
const Int_t kMergeType = TFileMerger::kAllIncremental | TFileMerger::kOnlyListed;

}  // namespace

RunFileMerger::RunFileMerger(const std::string& path, const std::string& configuration, RunFileWriter::Trees trees)
    : _configuration(configuration), _trees(trees), _failure(path) {
  std::string cause;
  std::unique_ptr<InterruptAwareFile> file = NewRunFile(path, configuration, cause);
  if (!file) _failure.Fail(cause, kOpening);
  _file = file.get();
  // Not local: the parts are read where they are, not copied first.
  _merger = std::make_unique<TFileMerger>(kFALSE, kFALSE);
  _merger->SetPrintLevel(0);
  if (trees == RunFileWriter::Trees::all) _merger->AddObjectNames(RunFileWriter::kDataTreeName);
  for (const char* tree : {RunFileWriter::kSpillTreeName, RunFileWriter::kSeedTreeName}) _merger->AddObjectNames(tree);
  RootErrorCapture capture;
  if (!_merger->OutputFile(std::move(file)) || capture.HasError()) {
    _file = nullptr;
    _failure.Fail(capture.HasError() ? capture.GetCause() : "ROOT cannot merge into it", kOpening);
  }
}

RunFileMerger::~RunFileMerger() {
  if (!_merger) return;
  const bool reported = _failure.Happened();
  try {
    Close();
  } catch (const Exceptions::Exception& exc) {
    if (!reported) Squeak::mout(Squeak::error) << exc.GetMessage() << '\n';
  }
}

void RunFileMerger::Append(const std::string& part) {
  if (_failure.Happened()) _failure.Raise(kAppending);
  if (!_merger) _failure.Fail("the file is closed", kAppending);
  // TFileMerger opens its files by URL: a local file, never a remote one.
  if (!NamesItself(part)) _failure.Fail("ROOT would take the part " + part + " for another file", kAppending);
  RootErrorCapture capture;
  if (!_merger->AddFile(part.c_str(), kFALSE) || capture.HasError()) {
    _failure.Fail("cannot read the part " + part + (capture.HasError() ? ": " + capture.GetCause() : ""), kAppending);
  }
  _part_paths.push_back(part);
}

void RunFileMerger::Close() {
  if (!_merger) return;
  const bool intact = !_failure.Happened();
  std::string cause;
  {
    RootErrorCapture capture;
    if (intact) cause = merge();
    if (_broken) {
      abandon();
      _failure.Fail(cause, kClosing);
    }
    _file->Close();
    if (cause.empty() && capture.HasError()) cause = capture.GetCause();
    if (cause.empty() && _file->TestBit(TFile::kWriteError)) cause = "ROOT reported a write error";
    _merger->CloseOutputFile();
  }
  _file = nullptr;
  _merger.reset();
  if (!intact) _failure.Raise(kClosing);
  if (!cause.empty()) _failure.Fail(cause, kClosing);
  // No part, no trees to merge: the file of no spill is a writer's.
  if (_part_paths.empty()) RunFileWriter(GetPath(), _configuration, _trees).Close();
}

std::string RunFileMerger::merge() {
  if (_part_paths.empty()) return "";
  RootErrorCapture capture;
  _file->BreakOffOnFailure(&_stop);
  bool merged_all = false;
  try {
    merged_all = _merger->PartialMerge(kMergeType);
  } catch (const WriteBroken& broken) {
    _broken = true;
    _file->BreakOffOnFailure(nullptr);
    return broken.what();
  }
  _file->BreakOffOnFailure(nullptr);
  if (!merged_all || capture.HasError()) {
    return capture.HasError() ? capture.GetCause() : "ROOT cannot merge the parts";
  }
  auto* merged = _file->Get<TTree>(RunFileWriter::kSpillTreeName);
  if (!merged) return std::string("the parts hold no tree ") + RunFileWriter::kSpillTreeName;
  _spills = static_cast<long>(merged->GetEntries());
  return "";
}

void RunFileMerger::abandon() {
  // ROOT's merger and trees were left in the middle of a write: closing or
  // deleting them, or the parts they read, would write again, or free what
  // is half built. They are left as they are, out of ROOT's list of files
  // (which ROOT closes at the end of the process), and the caller removes
  // the file.
  TSeqCollection* files = gROOT->GetListOfFiles();
  files->Remove(_file);
  for (const std::string& part : _part_paths) {
    while (TObject* open = files->FindObject(part.c_str())) files->Remove(open);
  }
  gROOT->cd();
  static_cast<void>(_merger.release());
  _file = nullptr;
}

}  // namespace KELM
