// The run file writer: the flat trees against the seed table of the spills
// written (cross-event tracks, a seed without a track, non-finite values,
// errors of two modules), with and without the kelm tree, spill by spill
// and with the seed table of them all; the provenance written into the
// open file; the kelm and spill trees read back (across clusters too, their
// baskets kept small); and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <unistd.h>

#include "TBranch.h"
#include "TFile.h"
#include "TKey.h"
#include "TLeaf.h"
#include "TNamed.h"
#include "TTree.h"

#include "core/Exception.hh"
#include "json/SpillJsonText.hh"
#include "rootio/ProvenanceRecord.hh"
#include "rootio/RunFileWriter.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a folder of its own, named by process and test, so that runs side by side do not
// meet and a test may list the folder to see what a writer left there.
class RunFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _folder =
        std::filesystem::temp_directory_path() / ("kelm-run-file-writer-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name of a parameterised test holds a slash, as in
    // "SeedRowsAreTheSeedTableOfTheSpillsWritten/All", so the path may be two folders deep and a
    // single-level create_directory would fail.
    std::filesystem::create_directories(_folder);
  }
  void TearDown() override { std::filesystem::remove_all(_folder); }

  std::string path(const std::string& name) const { return (_folder / name).string(); }

  std::filesystem::path _folder;
};

// How the spills are handed to the writer: one by one, or all at once with
// the seed table they were appended to.
enum class Handed { each, with_rows };

class RunFileWriterTrees : public RunFileWriterTest,
                           public ::testing::WithParamInterface<std::tuple<RunFileWriter::Trees, Handed>> {};

TEST_P(RunFileWriterTrees, SeedRowsAreTheSeedTableOfTheSpillsWritten) {
  const auto [trees, handed] = GetParam();
  std::vector<std::unique_ptr<Data>> spills;
  spills.push_back(testing::MakeRichData());
  spills.push_back(std::make_unique<Data>());
  spills.push_back(testing::MakeRichData());
  SeedTable expected;
  for (const std::unique_ptr<Data>& data : spills) expected.Append(*data);
  {
    RunFileWriter writer(path("run.root"), "{}", trees);
    if (handed == Handed::with_rows) {
      writer.Write(spills, expected);
    } else {
      for (const std::unique_ptr<Data>& data : spills) writer.Write(*data);
    }
    writer.Close();
  }

  TFile file(path("run.root").c_str());
  auto* seeds = file.Get<TTree>("seeds");
  ASSERT_NE(seeds, nullptr);
  EXPECT_EQ(file.Get<TTree>("kelm") != nullptr, trees == RunFileWriter::Trees::all);
  auto* spill_tree = file.Get<TTree>("spills");
  ASSERT_NE(spill_tree, nullptr);
  // The spill without a spill record keeps its row, between the others.
  ASSERT_EQ(spill_tree->GetEntries(), 3);
  int spill_run = -1;
  spill_tree->SetBranchAddress("run", &spill_run);
  std::vector<int> spill_runs;
  for (Long64_t entry = 0; entry < 3; ++entry) {
    spill_tree->GetEntry(entry);
    spill_runs.push_back(spill_run);
  }
  EXPECT_THAT(spill_runs, ::testing::ElementsAre(7, 0, 7));
  spill_tree->ResetBranchAddresses();
  // The provenance either way (a TNamed read from a file belongs to the reader).
  EXPECT_NE(std::unique_ptr<TNamed>(file.Get<TNamed>("configuration")), nullptr);
  ASSERT_EQ(static_cast<std::size_t>(seeds->GetEntries()), expected.GetSeedCount());
  // A square array, which readers give as rows of five.
  EXPECT_STREQ(seeds->GetLeaf("covariance")->GetTitle(), "covariance[5][5]");
  int run, spill, event, tracker, model, list, track_event, track_index, flags;
  double state[5], covariance[5][5], sigma[5];
  const std::vector<std::pair<const char*, int*>> ints = {{"run", &run},
                                                          {"spill", &spill},
                                                          {"event", &event},
                                                          {"tracker", &tracker},
                                                          {"track_model", &model},
                                                          {"track_list", &list},
                                                          {"track_event", &track_event},
                                                          {"track_index", &track_index},
                                                          {"seed_flags", &flags}};
  for (const auto& [name, address] : ints) seeds->SetBranchAddress(name, address);
  seeds->SetBranchAddress("state", state);
  seeds->SetBranchAddress("covariance", covariance);
  seeds->SetBranchAddress("sigma", sigma);
  for (std::size_t row = 0; row < expected.GetSeedCount(); ++row) {
    seeds->GetEntry(static_cast<Long64_t>(row));
    const std::string what = "seed row " + std::to_string(row);
    EXPECT_EQ(run, expected.SeedRunNumber()[row]) << what;
    EXPECT_EQ(spill, expected.SeedSpillNumber()[row]) << what;
    EXPECT_EQ(event, expected.SeedEvent()[row]) << what;
    EXPECT_EQ(tracker, expected.SeedTracker()[row]) << what;
    EXPECT_EQ(model, expected.SeedTrackModel()[row]) << what;
    EXPECT_EQ(list, expected.SeedTrackList()[row]) << what;
    EXPECT_EQ(track_event, expected.SeedTrackEvent()[row]) << what;
    EXPECT_EQ(track_index, expected.SeedTrackIndex()[row]) << what;
    EXPECT_EQ(flags, expected.SeedFlags()[row]) << what;
    for (std::size_t i = 0; i < SeedTable::kStateSize; ++i) {
      EXPECT_TRUE(testing::SameBits(state[i], expected.SeedState()[row * 5 + i])) << what << " state " << i;
      EXPECT_TRUE(testing::SameBits(sigma[i], expected.SeedSigma()[row * 5 + i])) << what << " sigma " << i;
    }
    for (std::size_t i = 0; i < SeedTable::kCovarianceSize; ++i) {
      EXPECT_TRUE(testing::SameBits(covariance[i / 5][i % 5], expected.SeedCovariance()[row * 25 + i]))
          << what << " covariance " << i;
    }
  }
  // The rich spill's cross-event seed and its seed without a track, and
  // its seeds with non-finite and with singular covariances.
  EXPECT_THAT(expected.SeedTrackEvent(), ::testing::Contains(-1));
  EXPECT_THAT(expected.SeedFlags(), ::testing::Contains(::testing::Ne(0)));
  seeds->ResetBranchAddresses();
}

std::string trees_case_name(const ::testing::TestParamInfo<std::tuple<RunFileWriter::Trees, Handed>>& info) {
  const bool all = std::get<0>(info.param) == RunFileWriter::Trees::all;
  const bool each = std::get<1>(info.param) == Handed::each;
  return std::string(all ? "All" : "Flat") + (each ? "OneByOne" : "WithTheirRows");
}

INSTANTIATE_TEST_SUITE_P(Trees, RunFileWriterTrees,
                         ::testing::Combine(::testing::Values(RunFileWriter::Trees::all, RunFileWriter::Trees::flat),
                                            ::testing::Values(Handed::each, Handed::with_rows)),
                         trees_case_name);

TEST_F(RunFileWriterTest, RowsOfOtherSpillsAreRefused) {
  std::vector<std::unique_ptr<Data>> spills;
  spills.push_back(testing::MakeRichData());
  SeedTable rows;
  rows.Append(*spills[0]);
  rows.Append(*spills[0]);
  RunFileWriter writer(path("run.root"), "{}");
  EXPECT_THROW(writer.Write(spills, rows), std::logic_error);
  EXPECT_EQ(writer.GetSpillCount(), 0);
}

TEST_F(RunFileWriterTest, ProvenanceRecordedIntoTheOpenFileReadsBackOnce) {
  {
    RunFileWriter writer(path("run.root"), "{}");
    writer.RecordProvenance("{\"first\": 1}");
    writer.Write(*testing::MakeRichData());
    writer.RecordProvenance("{\"second\": 2}");
    writer.Close();
    try {
      writer.RecordProvenance("{}");
      ADD_FAILURE() << "a closed file took the provenance";
    } catch (const Exceptions::Exception& exc) {
      EXPECT_THAT(exc.GetMessage(), StartsWith("cannot write " + path("run.root") + ": the file is closed"));
    }
  }
  TFile file(path("run.root").c_str());
  const std::unique_ptr<TNamed> provenance(file.Get<TNamed>(kProvenanceName));
  ASSERT_NE(provenance, nullptr);
  EXPECT_STREQ(provenance->GetTitle(), "{\"second\": 2}");
  int records = 0;
  for (TObject* key : *file.GetListOfKeys()) records += std::string(key->GetName()) == kProvenanceName;
  EXPECT_EQ(records, 1);
}

// Checks the spills tree, the kelm tree and the provenance of one file that holds a full entry and
// one without a spill, closed by the writer's destructor alone.
TEST_F(RunFileWriterTest, SpillRowsFollowTheKelmEntriesAndTheKelmTreeReadsBack) {
  const std::unique_ptr<Data> rich = testing::MakeRichData();
  // Taken before the file is read: objects read back in the process that
  // wrote them take over their identifiers, and so the TRefs to them.
  const std::string rich_text = DataToJsonText(*rich);
  Data no_spill;
  {
    RunFileWriter writer(path("run.root"), "{\"trackers\": []}");
    writer.Write(*rich);
    writer.Write(no_spill);
    // Data without a spill counts too: the count is of calls that wrote an entry.
    EXPECT_EQ(writer.GetSpillCount(), 2);
  }  // closed by the destructor

  TFile file(path("run.root").c_str());
  auto* spills = file.Get<TTree>("spills");
  auto* kelm = file.Get<TTree>("kelm");
  ASSERT_NE(spills, nullptr);
  ASSERT_NE(kelm, nullptr);
  ASSERT_EQ(spills->GetEntries(), 2);
  ASSERT_EQ(kelm->GetEntries(), 2);
  int run, spill, error_count;
  // Branches of class type take the address of a pointer. Left null, it makes ROOT allocate the
  // object on the first read, and the test deletes it at the end.
  std::string* type = nullptr;
  std::vector<std::string>* errors = nullptr;
  spills->SetBranchAddress("run", &run);
  spills->SetBranchAddress("spill", &spill);
  spills->SetBranchAddress("error_count", &error_count);
  spills->SetBranchAddress("daq_event_type", &type);
  spills->SetBranchAddress("errors", &errors);
  // Gives the expected error texts; its row 0 is the rich data, the only one appended.
  SeedTable table;
  table.Append(*rich);
  spills->GetEntry(0);
  EXPECT_EQ(run, 7);
  EXPECT_EQ(spill, 3);
  EXPECT_EQ(*type, rich->GetSpill()->GetDaqEventType());
  EXPECT_EQ(*errors, table.SpillErrors()[0]);
  EXPECT_EQ(error_count, static_cast<int>(table.SpillErrors()[0].size()));
  // Entry 1 is read into the same buffers as entry 0, so the zero and the empty values show that
  // the entry holds its own defaults and nothing is left over from the run 7 before it.
  spills->GetEntry(1);
  EXPECT_EQ(run, 0);
  EXPECT_EQ(*type, "");
  EXPECT_TRUE(errors->empty());

  // Null for the same reason as the pointers above: ROOT makes the Data when the entry is read.
  Data* read = nullptr;
  kelm->SetBranchAddress("data", &read);
  kelm->GetEntry(0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(DataToJsonText(*read), rich_text);
  // A TNamed read from a file belongs to the reader.
  const std::unique_ptr<TNamed> configuration(file.Get<TNamed>("configuration"));
  const std::unique_ptr<TNamed> version(file.Get<TNamed>("kelm_version"));
  EXPECT_STREQ(configuration->GetTitle(), "{\"trackers\": []}");
  EXPECT_STREQ(version->GetTitle(), KELM_VERSION);
  // Addresses are reset before the deletes, so that neither tree keeps a pointer to a deleted
  // object while the file is still open.
  kelm->ResetBranchAddresses();
  spills->ResetBranchAddresses();
  delete read;
  delete type;
  delete errors;
}

// The basket size of every branch of `tree`, by branch name.
std::map<std::string, int> basket_sizes(TTree& tree) {
  std::map<std::string, int> sizes;
  TIter next(tree.GetListOfLeaves());
  while (const auto* leaf = static_cast<TLeaf*>(next())) {
    sizes[leaf->GetBranch()->GetName()] = leaf->GetBranch()->GetBasketSize();
  }
  return sizes;
}

// Writes `count` copies of `data` into the trees `trees` of a new file
// `path`, uncompressed, so that a tree passes the 4 MB of a cluster within
// a few thousand spills.
void write_copies(const std::string& path, const Data& data, long count, RunFileWriter::Trees trees) {
  RunFileWriter writer(path, "{}", trees, 0);
  for (long i = 0; i < count; ++i) writer.Write(data);
  writer.Close();
}

// Checks that the tree `name` of the file `many`, of `spills` spills, is
// past its first cluster with the baskets the tree of the file `one`, of
// one spill, started with (ROOT would size them to a whole cluster of
// their branch).
void expect_first_basket_sizes(TFile& one, TFile& many, const char* name, long spills) {
  auto* tree = many.Get<TTree>(name);
  ASSERT_NE(tree, nullptr);
  ASSERT_GT(tree->GetAutoFlush(), 0) << name << ": the tree never flushed a cluster";
  ASSERT_LT(tree->GetAutoFlush(), spills) << name << ": the tree has one cluster";
  EXPECT_EQ(basket_sizes(*tree), basket_sizes(*one.Get<TTree>(name))) << name;
}

// The spill tree's rows are small and pack well: its first cluster comes
// late in a long run, and baskets of a whole cluster would take tens of
// megabytes then. Spills with a long message reach it within a few
// thousand.
TEST_F(RunFileWriterTest, SpillBasketsKeepTheirFirstSizePastTheFirstCluster) {
  const std::unique_ptr<Data> data = testing::MakeRichData();
  data->GetSpill()->SetErrors({{"MapCppTrackerPRFullSeed", {std::string(4000, 'x')}}});
  const long spills = 2000;
  write_copies(path("one.root"), *data, 1, RunFileWriter::Trees::flat);
  write_copies(path("many.root"), *data, spills, RunFileWriter::Trees::flat);

  TFile one(path("one.root").c_str());
  TFile many(path("many.root").c_str());
  ASSERT_NO_FATAL_FAILURE(expect_first_basket_sizes(one, many, "spills", spills));
  auto* rows = many.Get<TTree>("spills");
  ASSERT_EQ(rows->GetEntries(), spills);
  std::vector<std::string>* errors = nullptr;
  rows->SetBranchAddress("errors", &errors);
  for (Long64_t entry = 0; entry < spills; ++entry) {
    ASSERT_GT(rows->GetEntry(entry), 0) << "spills entry " << entry;
    ASSERT_EQ(*errors, std::vector<std::string>{"MapCppTrackerPRFullSeed: " + std::string(4000, 'x')})
        << "spills entry " << entry;
  }
  rows->ResetBranchAddresses();
  delete errors;
}

// Past its first cluster the kelm tree keeps the baskets it started with,
// and every spill reads back across the clusters.
TEST_F(RunFileWriterTest, KelmBasketsKeepTheirFirstSizePastTheFirstCluster) {
  const std::unique_ptr<Data> rich = testing::MakeRichData();
  const std::string rich_text = DataToJsonText(*rich);
  const long spills = 3000;
  write_copies(path("one.root"), *rich, 1, RunFileWriter::Trees::all);
  write_copies(path("many.root"), *rich, spills, RunFileWriter::Trees::all);

  TFile first(path("one.root").c_str());
  TFile file(path("many.root").c_str());
  ASSERT_NO_FATAL_FAILURE(expect_first_basket_sizes(first, file, "kelm", spills));
  auto* kelm = file.Get<TTree>("kelm");

  ASSERT_EQ(kelm->GetEntries(), spills);
  Data* read = nullptr;
  kelm->SetBranchAddress("data", &read);
  for (Long64_t entry = 0; entry < spills; ++entry) {
    ASSERT_GT(kelm->GetEntry(entry), 0) << "kelm entry " << entry;
    ASSERT_EQ(DataToJsonText(*read), rich_text) << "kelm entry " << entry;
  }
  kelm->ResetBranchAddresses();
  delete read;
}

// A new TTree attaches itself to ROOT's current directory, which opening another file changes.
// With both writers open and their calls interleaved, a writer that relied on that state would put
// entries or trees into the other's file.
TEST_F(RunFileWriterTest, TwoWritersOpenAtOnceEachWriteTheirOwnTrees) {
  const std::unique_ptr<Data> rich = testing::MakeRichData();
  Data no_spill;
  RunFileWriter first(path("first.root"), "{}");
  RunFileWriter second(path("second.root"), "{}");
  first.Write(*rich);
  second.Write(no_spill);
  second.Write(no_spill);
  first.Close();
  second.Close();
  // The unequal counts, one entry against two, tell the files apart if their trees were swapped.
  for (const auto& [name, entries] : {std::pair{"first.root", 1}, std::pair{"second.root", 2}}) {
    TFile file(path(name).c_str());
    for (const char* tree : {"kelm", "spills", "seeds"}) {
      auto* read = file.Get<TTree>(tree);
      ASSERT_NE(read, nullptr) << name << " has no tree " << tree;
      // The seeds tree has a row for each seed, not for each Write, so the entry count does not
      // apply to it.
      if (std::strcmp(tree, "seeds") != 0) {
        EXPECT_EQ(read->GetEntries(), entries) << name << " " << tree;
      }
      int cycles = 0;
      // ROOT keeps each saved version of an object as a cycle with its own key. Exactly one key of
      // the name means that closing left no earlier version of the tree behind.
      for (const TObject* key : *file.GetListOfKeys()) cycles += std::strcmp(key->GetName(), tree) == 0;
      EXPECT_EQ(cycles, 1) << name << " " << tree;
    }
  }
}

// Each refused name must throw from the constructor, with the name as given in a message of one
// line, and the folder must look afterwards as it did before.
TEST_F(RunFileWriterTest, RefusalsNameTheFileAndCreateNothingElsewhere) {
  std::filesystem::create_directory(_folder / "empty");
  // The first two are a missing parent folder and a folder in the file's place. The others are
  // names ROOT would read as a URL: options after "?", an anchor after "#", a "file:" scheme.
  // Accepted, they could create a file under a name other than the one asked for.
  const std::vector<std::string> refused = {path("missing/run.root"), path("empty"), path("run.root?reproducible"),
                                            path("run#1.root"), "file:" + path("run.root")};
  for (const std::string& name : refused) {
    try {
      RunFileWriter writer(name, "{}");
      ADD_FAILURE() << name << " was accepted";
    } catch (const Exceptions::Exception& exc) {
      EXPECT_THAT(exc.GetMessage(), StartsWith("cannot write " + name + ": "));
      EXPECT_EQ(exc.GetMessage().find('\n'), std::string::npos) << exc.GetMessage();
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(_folder)) left.push_back(entry.path().filename());
  // The one entry left is the folder made above: no "missing" folder, no "run.root" and no file
  // under a shortened name.
  EXPECT_THAT(left, ::testing::ElementsAre("empty"));
  EXPECT_TRUE(std::filesystem::is_directory(_folder / "empty"));

  RunFileWriter closed(path("closed.root"), "{}");
  closed.Close();
  // A second Close must do nothing and not throw; only a Write after it is refused.
  closed.Close();
  try {
    closed.Write(Data());
    ADD_FAILURE() << "a closed writer wrote";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_THAT(exc.GetMessage(), HasSubstr("the file is closed"));
  }
}

}  // namespace
}  // namespace KELM
