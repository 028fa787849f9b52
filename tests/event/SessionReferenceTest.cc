// A seed's track reference made without ROOT's interpreter: the same
// numbers, bits and process ID as TRef's own assignment gives, the track
// found through it and forgotten when it goes, and the interpreter never
// started (ROOT's own assignment, at the end, starts it).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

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

  // ROOT's own assignment, on a twin, numbers it next and marks it alike.
  SciFiHelicalPRTrack ours;
  SciFiHelicalPRTrack roots;
  TRef to_ours;
  TRef to_roots;
  PointReference(to_ours, &ours);
  to_roots = &roots;
  EXPECT_EQ(to_ours.GetUniqueID(), number + 1);
  EXPECT_EQ(to_roots.GetUniqueID(), number + 2);
  EXPECT_EQ(to_roots.GetPID(), to_ours.GetPID());
  EXPECT_EQ(roots.TestBits(kReferenceBits), ours.TestBits(kReferenceBits));
  EXPECT_EQ(to_roots.TestBits(0xffffffff), to_ours.TestBits(0xffffffff));
  EXPECT_EQ(to_ours.GetObject(), &ours);
}

}  // namespace
}  // namespace KELM
