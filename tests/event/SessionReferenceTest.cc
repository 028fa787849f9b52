// A seed's track reference made without ROOT's interpreter: the same
// numbers, bits and process ID as TRef's own assignment gives, the track
// found through it and forgotten when it goes, and the interpreter never
// started (ROOT's own assignment, at the end, starts it); the numbers of
// deleted tracks given again, never one of a track alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TProcessID.h"
#include "TRef.h"

#include "event/SciFiHelicalPRTrack.hh"
#include "event/SessionReference.hh"

namespace KELM {
namespace {

bool interpreter_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libCling") != std::string::npos) return true;
  }
  return false;
}

// The bits TRef's assignment changes on the object it points at.
constexpr UInt_t kReferenceBits = kIsReferenced | kMustCleanup;

TEST(SessionReference, IsTRefsAssignmentWithoutTheInterpreter) {
  ASSERT_FALSE(interpreter_loaded()) << "something before the test started ROOT's interpreter";
  auto track = std::make_unique<SciFiHelicalPRTrack>();
  TRef first;
  TRef second;
  PointReference(first, track.get());
  PointReference(second, track.get());
  EXPECT_EQ(first.GetObject(), track.get());
  EXPECT_EQ(first.GetUniqueID(), track->GetUniqueID());
  EXPECT_EQ(second.GetUniqueID(), first.GetUniqueID()) << "a track referenced twice keeps its number";
  EXPECT_EQ(first.GetPID(), TProcessID::GetSessionProcessID());
  EXPECT_EQ(track->TestBits(kReferenceBits), kReferenceBits);
  TRef none;
  PointReference(none, nullptr);
  EXPECT_EQ(none.GetObject(), nullptr);
  EXPECT_EQ(none.GetUniqueID(), 0u);

  const UInt_t number = track->GetUniqueID();
  track.reset();
  EXPECT_EQ(first.GetObject(), nullptr) << "a deleted track is no longer found";
  EXPECT_FALSE(interpreter_loaded());

  // The deleted track's number is given again; ROOT's own assignment, on a
  // twin, numbers it next and marks it alike.
  SciFiHelicalPRTrack ours;
  SciFiHelicalPRTrack roots;
  TRef to_ours;
  TRef to_roots;
  PointReference(to_ours, &ours);
  to_roots = &roots;
  EXPECT_EQ(to_ours.GetUniqueID(), number);
  EXPECT_EQ(to_roots.GetUniqueID(), number + 1);
  EXPECT_EQ(to_roots.GetPID(), to_ours.GetPID());
  EXPECT_EQ(roots.TestBits(kReferenceBits), ours.TestBits(kReferenceBits));
  EXPECT_EQ(to_roots.TestBits(0xffffffff), to_ours.TestBits(0xffffffff));
  EXPECT_EQ(to_ours.GetObject(), &ours);
}

// Tracks referenced as a run of spills references them: each spill's tracks
// are numbered while the `kept` spills before it are still alive.
struct NumberingCase {
  const char* name;
  std::size_t kept;
  std::size_t spills;
};

class SessionNumbers : public ::testing::TestWithParam<NumberingCase> {};

constexpr std::size_t kTracksPerSpill = 12;

TEST_P(SessionNumbers, AreGivenAgainOnceTheirTracksAreGone) {
  const NumberingCase& run = GetParam();
  struct Spill {
    std::vector<std::unique_ptr<SciFiHelicalPRTrack>> tracks;
    std::vector<TRef> references;
  };
  std::deque<Spill> alive;
  UInt_t highest = 0;
  for (std::size_t s = 0; s < run.spills; ++s) {
    Spill& spill = alive.emplace_back();
    spill.references.resize(kTracksPerSpill);
    for (TRef& reference : spill.references) {
      spill.tracks.push_back(std::make_unique<SciFiHelicalPRTrack>());
      PointReference(reference, spill.tracks.back().get());
      highest = std::max(highest, reference.GetUniqueID() & 0xffffff);
    }
    std::set<UInt_t> numbers;
    for (const Spill& living : alive) {
      for (std::size_t t = 0; t < kTracksPerSpill; ++t) {
        ASSERT_EQ(living.references[t].GetObject(), living.tracks[t].get()) << "spill " << s;
        numbers.insert(living.references[t].GetUniqueID());
      }
    }
    ASSERT_EQ(numbers.size(), alive.size() * kTracksPerSpill) << "a number of a track alive was given again";
    if (alive.size() > run.kept) alive.pop_front();
  }
  // Numbers already given in the session before the run stay taken.
  const UInt_t before = static_cast<UInt_t>(kTracksPerSpill * 2);
  if (run.kept < run.spills) {
    EXPECT_LE(highest, before + 4 * (run.kept + 1) * kTracksPerSpill) << "the numbers grow with the run: " << highest;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, SessionNumbers,
                         ::testing::Values(NumberingCase{"NoneKept", 0, 1000}, NumberingCase{"PreviousKept", 1, 1000},
                                           NumberingCase{"ThreeKept", 3, 1000}, NumberingCase{"AllKept", 1000, 300}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace KELM
