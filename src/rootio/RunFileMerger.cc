#include "rootio/RunFileMerger.hh"

#include <ostream>

#include "TFile.h"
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
// Baskets copied as they are.
const char* const kFastCopy = "fast";

}  // namespace

RunFileMerger::RunFileMerger(const std::string& path, const std::string& configuration, RunFileWriter::Trees trees,
                             int compression)
    : _configuration(configuration), _trees(trees), _compression(compression), _failure(path) {
  std::string cause;
  _file = NewRunFile(path, configuration, compression, cause);
  if (!_file) _failure.Fail(cause, kOpening);
  if (trees == RunFileWriter::Trees::all) _tree_names.push_back(RunFileWriter::kDataTreeName);
  _tree_names.push_back(RunFileWriter::kSpillTreeName);
  _tree_names.push_back(RunFileWriter::kSeedTreeName);
  _merged.assign(_tree_names.size(), nullptr);
}

RunFileMerger::~RunFileMerger() {
  if (!_file) return;
  const bool reported = _failure.Happened();
  try {
    Close();
  } catch (const Exceptions::Exception& exc) {
    if (!reported) Squeak::mout(Squeak::error) << exc.GetMessage() << '\n';
  }
}

void RunFileMerger::Append(const std::string& part) {
  if (_failure.Happened()) _failure.Raise(kAppending);
  if (!_file) _failure.Fail("the file is closed", kAppending);
  // A local file, never one ROOT would take for a URL.
  if (!NamesItself(part)) _failure.Fail("ROOT would take the part " + part + " for another file", kAppending);
  RootErrorCapture capture;
  auto input = std::make_unique<TFile>(part.c_str(), "READ");
  if (input->IsZombie()) {
    _failure.Fail("cannot read the part " + part + (capture.HasError() ? ": " + capture.GetCause() : ""), kAppending);
  }
  std::string cause;
  _file->BreakOffOnFailure(&_stop);
  try {
    cause = copyTrees(*input, part);
  } catch (const WriteBroken& broken) {
    abandon(input.release());
    _failure.Fail(broken.what(), kAppending);
  }
  _file->BreakOffOnFailure(nullptr);
  if (cause.empty() && capture.HasError()) cause = capture.GetCause();
  if (!cause.empty()) _failure.Fail(cause, kAppending);
  ++_parts;
}

std::string RunFileMerger::copyTrees(TFile& part, const std::string& path) {
  for (std::size_t index = 0; index < _tree_names.size(); ++index) {
    auto* tree = part.Get<TTree>(_tree_names[index]);
    if (!tree) return "the part " + path + " holds no tree " + _tree_names[index];
    TTree*& merged = _merged[index];
    if (!merged) {
      _file->cd();
      merged = tree->CloneTree(0);
      if (!merged) return "cannot copy the tree " + std::string(_tree_names[index]) + " of the part " + path;
      merged->SetDirectory(_file.get());
    }
    const Long64_t before = merged->GetEntries();
    merged->CopyEntries(tree, -1, kFastCopy);
    if (merged->GetEntries() - before != tree->GetEntries()) {
      return "cannot copy the tree " + std::string(_tree_names[index]) + " of the part " + path;
    }
    // The part goes once copied: nothing may point into it.
    merged->ResetBranchAddresses();
  }
  // The spill tree comes before the seed tree, last.
  _spills = static_cast<long>(_merged[_tree_names.size() - 2]->GetEntries());
  return "";
}

void RunFileMerger::Close() {
  if (!_file) return;
  if (_failure.Happened()) {
    // Closed as it is, for the caller to remove (a copy that broke off
    // dropped the file already).
    {
      RootErrorCapture capture;
      _file->Close();
    }
    _file.reset();
    _failure.Raise(kClosing);
  }
  std::string cause;
  {
    RootErrorCapture capture;
    _file->BreakOffOnFailure(&_stop);
    try {
      // A tree is written into the current directory.
      _file->cd();
      for (TTree* merged : _merged) {
        if (merged && merged->Write() <= 0 && cause.empty())
          cause = "cannot write the tree " + std::string(merged->GetName());
      }
      _file->Close();
    } catch (const WriteBroken& broken) {
      abandon(nullptr);
      _failure.Fail(broken.what(), kClosing);
    }
    if (cause.empty() && capture.HasError()) cause = capture.GetCause();
    if (cause.empty() && _file->TestBit(TFile::kWriteError)) cause = "ROOT reported a write error";
  }
  _file.reset();
  if (!cause.empty()) _failure.Fail(cause, kClosing);
  // No part, no trees to merge: the file of no spill is a writer's.
  if (_parts == 0) RunFileWriter(GetPath(), _configuration, _trees, _compression).Close();
}

void RunFileMerger::abandon(TFile* part) {
  // ROOT's trees were left in the middle of a write (or hold what failed):
  // closing or deleting them, or the part they read, would write again, or
  // free what is half built. They are left as they are, out of ROOT's list
  // of files (which ROOT closes at the end of the process), and the caller
  // removes the file.
  TSeqCollection* files = gROOT->GetListOfFiles();
  files->Remove(_file.get());
  if (part) files->Remove(part);
  gROOT->cd();
  static_cast<void>(_file.release());
}

}  // namespace KELM
