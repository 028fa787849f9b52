// The run file merger: parts written apart read, once merged, as one file
// written with all their spills (the kelm tree spill by spill, the flat
// trees row by row, the provenance once), and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "TFile.h"
#include "TKey.h"
#include "TLeaf.h"
#include "TNamed.h"
#include "TTree.h"

#include "core/Exception.hh"
#include "json/SpillJsonText.hh"
#include "rootio/NewRunFile.hh"
#include "rootio/RunFileMerger.hh"
#include "rootio/RunFileWriter.hh"
#include "tests/support/RichSpill.hh"

namespace KELM {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kConfiguration = "{\"trackers\": []}";

class RunFileMergerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _folder =
        std::filesystem::temp_directory_path() / ("kelm-run-file-merger-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(_folder);
  }
  void TearDown() override { std::filesystem::remove_all(_folder); }

  std::string path(const std::string& name) const { return (_folder / name).string(); }

  // Writes `spills` to a new run file `name`; returns its path.
  std::string write(const std::string& name, const std::vector<const Data*>& spills) const {
    RunFileWriter writer(path(name), kConfiguration);
    for (const Data* data : spills) writer.Write(*data);
    writer.Close();
    return path(name);
  }

  std::filesystem::path _folder;
};

// The bits of a value: NaN equals NaN.
std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Every numeric leaf of every entry of a flat tree, entry by entry, as bits.
std::vector<std::vector<std::uint64_t>> numbers_of(TTree& tree) {
  std::vector<std::vector<std::uint64_t>> rows;
  for (Long64_t entry = 0; entry < tree.GetEntries(); ++entry) {
    tree.GetEntry(entry);
    std::vector<std::uint64_t> row;
    for (TObject* object : *tree.GetListOfLeaves()) {
      auto* leaf = static_cast<TLeaf*>(object);
      if (std::string(leaf->GetTypeName()) != "Int_t" && std::string(leaf->GetTypeName()) != "Double_t") continue;
      for (Int_t i = 0; i < leaf->GetLen(); ++i) row.push_back(bits_of(leaf->GetValue(i)));
    }
    rows.push_back(row);
  }
  return rows;
}

// The spills of the kelm tree as JSON text, and the number of keys of each name.
struct ReadBack {
  std::vector<std::string> spills;
  std::map<std::string, std::vector<std::vector<std::uint64_t>>> flat;
  std::map<std::string, int> keys;
  std::map<std::string, std::string> provenance;
};

ReadBack read_back(const std::string& path) {
  ReadBack back;
  TFile file(path.c_str());
  auto* kelm = file.Get<TTree>(RunFileWriter::kDataTreeName);
  Data* read = nullptr;
  kelm->SetBranchAddress(RunFileWriter::kDataBranchName, &read);
  for (Long64_t entry = 0; entry < kelm->GetEntries(); ++entry) {
    kelm->GetEntry(entry);
    back.spills.push_back(DataToJsonText(*read));
  }
  kelm->ResetBranchAddresses();
  delete read;
  for (const char* tree : {RunFileWriter::kSpillTreeName, RunFileWriter::kSeedTreeName}) {
    back.flat[tree] = numbers_of(*file.Get<TTree>(tree));
  }
  for (TObject* key : *file.GetListOfKeys()) ++back.keys[key->GetName()];
  for (const char* name :
       {RunProvenance::kConfigurationName, RunProvenance::kPackageVersionName, RunProvenance::kRootVersionName}) {
    const std::unique_ptr<TNamed> record(file.Get<TNamed>(name));
    back.provenance[name] = record->GetTitle();
  }
  return back;
}

TEST_F(RunFileMergerTest, PartsMergedInOrderReadAsOneFileOfAllTheirSpills) {
  const std::unique_ptr<Data> rich = testing::MakeRichData();
  const Data no_spill;
  // An empty part among them: a piece of input with no spill in it.
  const std::vector<std::string> parts = {write("a.root", {rich.get(), &no_spill}), write("b.root", {}),
                                          write("c.root", {rich.get()})};
  write("whole.root", {rich.get(), &no_spill, rich.get()});
  {
    RunFileMerger merger(path("merged.root"), kConfiguration);
    for (const std::string& part : parts) merger.Append(part);
    merger.Close();
    EXPECT_EQ(merger.GetSpillCount(), 3);
  }

  const ReadBack merged = read_back(path("merged.root"));
  const ReadBack whole = read_back(path("whole.root"));
  EXPECT_EQ(merged.spills, whole.spills);
  EXPECT_EQ(merged.flat, whole.flat);
  EXPECT_FALSE(merged.flat.at(RunFileWriter::kSeedTreeName).empty());
  EXPECT_EQ(merged.provenance, whole.provenance);
  EXPECT_EQ(merged.provenance.at(RunProvenance::kConfigurationName), kConfiguration);
  // One key of each tree and record: no cycle left by the merges.
  for (const auto& [name, count] : merged.keys) EXPECT_EQ(count, 1) << name;
}

TEST_F(RunFileMergerTest, FailuresNameTheFileInOneLineAndNoPartIsNoSpill) {
  const std::string part = write("a.root", {});
  std::filesystem::create_directory(_folder / "folder.root");
  const std::vector<std::pair<std::string, std::string>> refused = {{path("folder.root"), part},
                                                                    {path("merged.root"), path("missing.root")}};
  for (const auto& [target, source] : refused) {
    try {
      RunFileMerger merger(target, kConfiguration);
      merger.Append(source);
      ADD_FAILURE() << target << " merged " << source;
    } catch (const Exceptions::Exception& exc) {
      EXPECT_THAT(exc.GetMessage(), StartsWith("cannot write " + target + ": "));
      EXPECT_EQ(exc.GetMessage().find('\n'), std::string::npos) << exc.GetMessage();
    }
  }

  // Closed without a part, a file of no spill.
  RunFileMerger closed(path("closed.root"), kConfiguration);
  closed.Close();
  closed.Close();
  const ReadBack none = read_back(path("closed.root"));
  EXPECT_TRUE(none.spills.empty());
  EXPECT_EQ(none.provenance.at(RunProvenance::kConfigurationName), kConfiguration);
  try {
    closed.Append(part);
    ADD_FAILURE() << "a closed merger merged";
  } catch (const Exceptions::Exception& exc) {
    EXPECT_THAT(exc.GetMessage(), HasSubstr("the file is closed"));
  }
}

}  // namespace
}  // namespace KELM
