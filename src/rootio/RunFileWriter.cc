#include "rootio/RunFileWriter.hh"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "TDirectory.h"
#include "TTree.h"

#include "core/Exception.hh"
#include "rootio/NewRunFile.hh"
#include "rootio/ProvenanceRecord.hh"
#include "rootio/RootErrorCapture.hh"
#include "services/Squeak.hh"

namespace KELM {

namespace {

const char* const kOpening = "RunFileWriter::RunFileWriter";
const char* const kWriting = "RunFileWriter::Write";
const char* const kClosing = "RunFileWriter::Close";
const char* const kRecording = "RunFileWriter::RecordProvenance";
// ROOT's defaults for a branch of an object: buffer size and split level.
const int kBufferSize = 32000;
const int kSplitLevel = 99;
// The compressed bytes after which a tree writes out its baskets (ROOT's
// auto-flush, given as a negative number of bytes). At the first flush ROOT
// sizes every basket to hold that much of its branch, and the baskets of
// the seed tree stay that size (those of the kelm and spill trees go back
// to their first size, see keep_initial_baskets): with ROOT's default of
// 30 MB they took some 80 MB once the seed tree reached it, a step up in
// memory part-way through a run. A few megabytes keep the baskets small
// and the memory flat, for a few more baskets per branch.
const Long64_t kClusterBytes = 4000000;
// The empty spill of the spill row of a Data without one.
const Spill kNoSpill;

// The leaf list of a fixed-size array of doubles: "name[n]/D", or
// "name[n][n]/D" for a square one.
std::string double_array_leaf(const char* name, std::size_t size, bool square = false) {
  // For "state" and 5 this gives "state[5]/D"; for "covariance", 5 and square,
  // "covariance[5][5]/D", which is 25 doubles row by row.
  const std::string dimension = "[" + std::to_string(size) + "]";
  return name + dimension + (square ? dimension : "") + "/D";
}

// A branch titled `title` of the plain numbers at `address`, laid out as
// the leaf list `leaves` says.
void add_branch(TTree& tree, const char* name, void* address, const std::string& leaves, const char* title) {
  tree.Branch(name, address, leaves.c_str())->SetTitle(title);
}

// A branch titled `title` of an object that ROOT knows how to store (a
// string, a vector).
template <typename Object>
void add_branch(TTree& tree, const char* name, Object* address, const char* title) {
  // ROOT takes the class from the pointer's type and keeps the address, so the object must outlive
  // the fills.
  tree.Branch(name, address)->SetTitle(title);
}

}  // namespace

RunFileWriter::RunFileWriter(const std::string& path, const std::string& configuration, Trees trees, int compression)
    : _failure(path) {
  std::string cause;
  _file = NewRunFile(path, configuration, compression, cause);
  if (!_file) _failure.Fail(cause, kOpening);
  make_trees(trees);
}

RunFileWriter::~RunFileWriter() {
  if (!_file) return;
  // A failure raised before was reported to the caller already.
  const bool reported = _failure.Happened();
  // Close throws an old failure again as well as a new one. Only the flag taken before the call
  // tells them apart, since a new failure also makes Happened() true.
  try {
    Close();
  } catch (const Exceptions::Exception& exc) {
    if (!reported) Squeak::mout(Squeak::error) << exc.GetMessage() << '\n';
  }
}

void RunFileWriter::make_trees(Trees trees) {
  if (trees == Trees::all) {
    _data_tree = new TTree(kDataTreeName, "KELM spills, one entry per spill", kSplitLevel, _file.get());
    _data_entry = &_no_data;
    _data_tree->Branch(kDataBranchName, &_data_entry, kBufferSize, kSplitLevel);
  }
  make_spill_tree();
  make_seed_tree();
  for (TTree* tree : {_data_tree, _spill_tree, _seed_tree}) {
    if (tree) tree->SetAutoFlush(-kClusterBytes);
  }
}

void RunFileWriter::make_spill_tree() {
  _spill_tree = new TTree(kSpillTreeName, "one row per spill, in the order written (that of the kelm tree)",
                          kSplitLevel, _file.get());
  TTree& spills = *_spill_tree;
  SpillRow& row = _spill_row;
  add_branch(spills, "run", &row.run, "run/I", "run number");
  add_branch(spills, "spill", &row.spill, "spill/I", "spill number");
  add_branch(spills, "daq_event_type", &row.daq_event_type, "DAQ event type (physics_event for a physics spill)");
  add_branch(spills, "error_count", &row.error_count, "error_count/I", "number of messages in the error record");
  add_branch(spills, "errors", &row.errors, "messages of the error record, each module: message");
}

void RunFileWriter::make_seed_tree() {
  _seed_tree = new TTree(kSeedTreeName, "one row per seed", kSplitLevel, _file.get());
  TTree& seeds = *_seed_tree;
  SeedRow& row = _seed_row;
  constexpr std::size_t n = SeedTable::kStateSize;
  add_branch(seeds, "run", &row.run, "run/I", "run number");
  add_branch(seeds, "spill", &row.spill, "spill/I", "spill number");
  add_branch(seeds, "event", &row.event, "event/I", "index of the reconstructed event in its spill");
  add_branch(seeds, "tracker", &row.tracker, "tracker/I", "tracker number");
  add_branch(seeds, "track_model", &row.track_model, "track_model/I", "track model: 1 helical, 0 straight");
  add_branch(seeds, "track_list", &row.track_list, "track_list/I",
             "list of the seed's track: 1 helical_tracks, 0 straight_tracks, -1 no track of its spill");
  add_branch(seeds, "track_event", &row.track_event, "track_event/I",
             "reconstructed event of the seed's track (-1 without one)");
  add_branch(seeds, "track_index", &row.track_index, "track_index/I",
             "position of the seed's track in its list (-1 without one)");
  add_branch(seeds, "state", row.state, double_array_leaf("state", n),
             "seed state: helical (x mm, px MeV/c, y mm, py MeV/c, q/pz c/MeV), "
             "straight (x mm, dx/dz, y mm, dy/dz, NaN)");
  add_branch(seeds, "covariance", row.covariance, double_array_leaf("covariance", n, true),
             "covariance of the seed state [row][column], in the units of its entries; "
             "NaN in row and column 4 of a straight seed");
  add_branch(seeds, "sigma", row.sigma, double_array_leaf("sigma", n),
             "square roots of the covariance diagonal, in the units of the state (NaN where padded or negative)");
  add_branch(seeds, "seed_flags", &row.seed_flags, "seed_flags/I",
             "SeedFlag bits of the seed (KELM.SeedFlag), 0 for a seed whose numbers can be used");
}

void RunFileWriter::Write(const Data& data) {
  _table.Clear();
  _table.Append(data);
  write_entry(data, _table, 0);
}

void RunFileWriter::Write(const std::vector<std::unique_ptr<Data>>& spills, const SeedTable& rows) {
  const auto with_spill = std::count_if(spills.begin(), spills.end(),
                                        [](const std::unique_ptr<Data>& data) { return data->GetSpill() != nullptr; });
  if (static_cast<std::size_t>(with_spill) != rows.GetSpillCount()) {
    throw std::logic_error("RunFileWriter::Write: the rows are not those of the spills");
  }
  std::size_t row = 0;
  for (const std::unique_ptr<Data>& data : spills) {
    if (data->GetSpill()) {
      write_entry(*data, rows, row++);
    } else {
      Write(*data);
    }
  }
}

void RunFileWriter::RecordProvenance(const std::string& text) {
  if (_failure.Happened()) _failure.Raise(kRecording);
  if (!_file) _failure.Fail("the file is closed", kRecording);
  const std::string cause = WriteProvenanceRecord(*_file, text);
  if (!cause.empty()) _failure.Fail(cause, kRecording);
}

void RunFileWriter::write_entry(const Data& data, const SeedTable& rows, std::size_t row) {
  if (_failure.Happened()) _failure.Raise(kWriting);
  if (!_file) _failure.Fail("the file is closed", kWriting);
  if (_data_tree) {
    // The branch only reads the object; ROOT takes its address as non-const.
    _data_entry = const_cast<Data*>(&data);
    fill(*_data_tree, kWriting);
    _data_entry = &_no_data;
    keep_initial_baskets(*_data_tree);
  }

  fill_spill_row(rows, row);
  fill_seed_rows(rows, row);
  ++_spills_written;
}

void RunFileWriter::fill_spill_row(const SeedTable& rows, std::size_t row) {
  const bool has_spill = row < rows.GetSpillCount();
  _spill_row.run = has_spill ? rows.SpillRunNumber()[row] : kNoSpill.GetRunNumber();
  _spill_row.spill = has_spill ? rows.SpillNumber()[row] : kNoSpill.GetSpillNumber();
  _spill_row.daq_event_type = has_spill ? rows.SpillDaqEventType()[row] : kNoSpill.GetDaqEventType();
  _spill_row.errors = has_spill ? rows.SpillErrors()[row] : std::vector<std::string>();
  _spill_row.error_count = static_cast<int>(_spill_row.errors.size());
  fill(*_spill_tree, kWriting);
  keep_initial_baskets(*_spill_tree);
}

void RunFileWriter::fill_seed_rows(const SeedTable& rows, std::size_t row) {
  if (row >= rows.GetSpillCount()) return;
  constexpr std::size_t n = SeedTable::kStateSize;
  constexpr std::size_t nn = SeedTable::kCovarianceSize;
  const std::size_t first = rows.SpillFirstSeed()[row];
  const std::size_t end = row + 1 < rows.GetSpillCount() ? rows.SpillFirstSeed()[row + 1] : rows.GetSeedCount();
  for (std::size_t i = first; i < end; ++i) {
    _seed_row.run = rows.SeedRunNumber()[i];
    _seed_row.spill = rows.SeedSpillNumber()[i];
    _seed_row.event = rows.SeedEvent()[i];
    _seed_row.tracker = rows.SeedTracker()[i];
    _seed_row.track_model = rows.SeedTrackModel()[i];
    _seed_row.track_list = rows.SeedTrackList()[i];
    _seed_row.track_event = rows.SeedTrackEvent()[i];
    _seed_row.track_index = rows.SeedTrackIndex()[i];
    std::copy_n(rows.SeedState().begin() + static_cast<long>(i * n), n, _seed_row.state);
    std::copy_n(rows.SeedCovariance().begin() + static_cast<long>(i * nn), nn, &_seed_row.covariance[0][0]);
    std::copy_n(rows.SeedSigma().begin() + static_cast<long>(i * n), n, _seed_row.sigma);
    _seed_row.seed_flags = rows.SeedFlags()[i];
    fill(*_seed_tree, kWriting);
  }
}

void RunFileWriter::keep_initial_baskets(TTree& tree) {
  if (tree.GetAutoFlush() == tree.GetEntries()) tree.SetBasketSize("*", kBufferSize);
}

void RunFileWriter::fill(TTree& tree, const char* location) {
  RootErrorCapture capture;
  const Int_t bytes = tree.Fill();
  // Fill mostly adds to baskets in memory and writes them out when they are full, so an error may
  // come from data of earlier rows. A negative result, a captured message or the file's error bit
  // each count as failure; zero bytes do not.
  if (bytes >= 0 && !capture.HasError() && !_file->TestBit(TFile::kWriteError)) return;
  _failure.Fail(capture.HasError() ? capture.GetCause() : std::string("ROOT cannot fill the tree ") + tree.GetName(),
                location);
}

void RunFileWriter::Close() {
  // An empty _file marks the writer as closed, for a second call and for the destructor.
  if (!_file) return;
  // After a failure the trees are not written: the file is incomplete
  // whatever follows, and the failure has been named once.
  const bool intact = !_failure.Happened();
  std::string cause;
  {
    RootErrorCapture capture;
    if (intact) {
      // A tree writes itself into ROOT's current directory, which is the
      // file opened last: another writer's, when two are open.
      const TDirectory::TContext into_this_file(_file.get());
      for (TTree* tree : {_data_tree, _spill_tree, _seed_tree}) {
        // A tree that fails does not stop the ones after it; the first to fail gives the cause.
        // The data tree is null in a file of flat trees.
        if (tree && tree->Write() <= 0 && cause.empty()) {
          cause = std::string("ROOT cannot write the tree ") + tree->GetName();
        }
      }
    }
    // Done after a failure too, so that the file is released. The trees must be written before
    // this, as closing deletes them.
    _file->Close();
    // ROOT's own reason replaces the general text set above, as it says more.
    if (capture.HasError()) cause = capture.GetCause();
    if (cause.empty() && _file->TestBit(TFile::kWriteError)) cause = "ROOT reported a write error";
  }
  // The file deleted its trees when it closed.
  _data_tree = _spill_tree = _seed_tree = nullptr;
  // Let go before anything is thrown, so that the destructor finds no file and does not close or
  // report again.
  _file.reset();
  // The first failure takes precedence over whatever went wrong in this closing.
  if (!intact) _failure.Raise(kClosing);
  if (!cause.empty()) _failure.Fail(cause, kClosing);
}

}  // namespace KELM
