#ifndef KELM_ROOTIO_RUNFILEWRITER_HH
#define KELM_ROOTIO_RUNFILEWRITER_HH

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "event/Data.hh"
#include "rootio/NewRunFile.hh"
#include "rootio/SeedTable.hh"
#include "rootio/WriteFailure.hh"

class TTree;

namespace KELM {

class InterruptAwareFile;

/** Writes spills to a new ROOT file that any ROOT or uproot reader can
 *  analyse, with or without this package's dictionary:
 *
 *  - TTree "kelm": branch "data" of KELM::Data, one entry per spill (what
 *    this package reads back), unless the file holds the flat trees only;
 *  - TTree "spills": one row per spill, in the same order: run, spill,
 *    daq_event_type (string), error_count, errors (vector<string>, each
 *    "module: message", modules in name order);
 *  - TTree "seeds": one row per seed, plain branches only: run, spill,
 *    event (index of the reconstructed event in its spill), tracker,
 *    track_model (SciFiSeed::TrackModel), track_list, track_event and
 *    track_index (where the seed's track stands: its list as a TrackList
 *    value, which is numbered as the track model, its event and its
 *    position in the list; -1, -1, -1 for a seed without a track of its
 *    spill), state[5], covariance[5][5], sigma[5] (square roots of the
 *    covariance diagonal) and seed_flags (the seed's SeedFlag bits: 0 for a seed
 *    whose numbers can be used); straight seeds are padded with NaN (see
 *    SeedTable);
 *  - TNamed "configuration" (the configuration the seeds were made with,
 *    as given), "kelm_version" and "root_version", each value in the title.
 *
 *  The title of every branch of the flat trees says what it holds and in
 *  which units.
 *
 *  Every failure to create, fill, write or close the file throws
 *  Exceptions::Exception whose message is one line, "cannot write PATH:
 *  CAUSE"; ROOT's own error messages are kept out of the log meanwhile. */
class RunFileWriter {
 public:
  static constexpr const char* kDataTreeName = "kelm";
  static constexpr const char* kDataBranchName = "data";
  static constexpr const char* kSpillTreeName = "spills";
  static constexpr const char* kSeedTreeName = "seeds";

  /** The trees a file holds: every one, or the flat trees only (without
   *  "kelm", whose KELM::Data a reader without this package's dictionary
   *  cannot read); the provenance in either case. */
  enum class Trees { all, flat };

  /** Creates (or replaces) the file at `path`, compressed as
   *  `compression` says (see NewRunFile), and writes the provenance.
   *  `configuration` is recorded as given: pass the configuration with
   *  its defaults filled in (GlobalsManager::ResolvedConfiguration). */
  RunFileWriter(const std::string& path, const std::string& configuration, Trees trees = Trees::all,
                int compression = kDefaultRunFileCompression);
  /** Closes the file if Close was not called; a failure then goes to the
   *  framework log, since a destructor cannot throw (unless it was thrown
   *  to the caller before). */
  ~RunFileWriter();
  RunFileWriter(const RunFileWriter&) = delete;
  RunFileWriter& operator=(const RunFileWriter&) = delete;

  /** Appends `data` to the trees: one entry of "kelm" (if written) and of
   *  "spills" (a Data without a spill gives a row of an empty spill), and
   *  a row of "seeds" per seed. After a failure, throws that failure again. */
  void Write(const Data& data);
  /** Appends `spills` as Write appends each, their rows of "spills" and
   *  "seeds" taken from `rows` instead of made again: the SeedTable that
   *  these spills, and only these, were appended to in this order. Throws
   *  std::logic_error when `rows` holds another number of spills. */
  void Write(const std::vector<std::unique_ptr<Data>>& spills, const SeedTable& rows);
  /** Writes the TNamed kProvenanceName (rootio/ProvenanceRecord.hh) with
   *  the title `text` into the file, replacing one written before. After
   *  a failure, throws that failure again. */
  void RecordProvenance(const std::string& text);
  /** Writes the trees and closes the file; nothing after a first call.
   *  After a failure, closes the file without writing the trees and
   *  throws that failure again. */
  void Close();

  const std::string& GetPath() const { return _failure.GetPath(); }
  /** Number of spills written so far. */
  long GetSpillCount() const { return _spills_written; }

 private:
  struct SeedRow {
    int run = 0, spill = 0, event = 0, tracker = 0, track_model = 0;
    int track_list = 0, track_event = 0, track_index = 0;
    double state[SeedTable::kStateSize] = {};
    double covariance[SeedTable::kStateSize][SeedTable::kStateSize] = {};
    double sigma[SeedTable::kStateSize] = {};
    int seed_flags = 0;
  };
  struct SpillRow {
    int run = 0, spill = 0, error_count = 0;
    std::string daq_event_type;
    std::vector<std::string> errors;
  };

  void make_trees(Trees trees);
  void make_spill_tree();
  void make_seed_tree();
  /** Appends `data`, whose rows are spill row `row` of `rows` (none when
   *  `rows` has fewer spills: a Data without a spill). */
  void write_entry(const Data& data, const SeedTable& rows, std::size_t row);
  void fill_spill_row(const SeedTable& rows, std::size_t row);
  void fill_seed_rows(const SeedTable& rows, std::size_t row);
  void fill(TTree& tree, const char* location);
  /** Puts the baskets of `tree` back to their initial size once its first
   *  cluster is out (ROOT sized them to a whole cluster of their branch):
   *  zlib, which compresses a basket in one go and slides its 32 kB window
   *  along it, packs the kelm tree's spills at little more than half its
   *  speed in baskets of a few hundred kilobytes, and compression is most
   *  of a run's time. The spill tree's rows pack some fourteen to one, so
   *  that its first cluster comes only after some 750,000 spills, and
   *  baskets of a whole cluster would then take some 55 MB (and as much
   *  again to compress them into): a step up in memory past 2 GB of
   *  output. Left to the seed tree, whose readers (uproot) pay for every
   *  basket and whose cluster baskets take a few megabytes. */
  void keep_initial_baskets(TTree& tree);

  std::unique_ptr<InterruptAwareFile> _file;
  TTree* _data_tree = nullptr;   // owned by _file; null for Trees::flat
  TTree* _spill_tree = nullptr;  // owned by _file
  TTree* _seed_tree = nullptr;   // owned by _file
  Data* _data_entry = nullptr;   // the branch address: the Data being written
  Data _no_data;                 // what the branch address holds between writes
  SpillRow _spill_row;
  SeedRow _seed_row;
  SeedTable _table;
  long _spills_written = 0;
  WriteFailure _failure;  // the path, and the first failure once there was one
};

}  // namespace KELM

#endif
