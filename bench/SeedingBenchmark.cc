// Cost of the seeding map: each seed builder on one track, and the walk
// over spills of 1, 10, 100 and 1000 tracker events holding two helical and
// one straight track each. Items are seeds, so items/s gives ns per seed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"
#include "tests/seeding/SeedBuilderAccess.hh"
#include "tests/seeding/SeedingFixtures.hh"

namespace KELM {
namespace {

constexpr int kSeedsPerEvent = 3;  // NewTypicalTrackerEvent: two helical, one straight

// One seed built and deleted per iteration; the deletion is part of what a
// spill pays for each seed when it is seeded again or destroyed. A first
// seed is made untimed: the first reference to a track's class loads its
// ROOT dictionary, once per process.
void BM_MakeHelicalSeed(benchmark::State& state) {
  const MapCppTrackerPRFullSeed map;
  auto track = testing::NewTypicalHelicalTrack(0, 1);
  SeedBuilderAccess::Helical(map, track.get());
  for (auto _ : state) {
    auto seed = SeedBuilderAccess::Helical(map, track.get());
    benchmark::DoNotOptimize(seed.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeHelicalSeed);

void BM_MakeStraightSeed(benchmark::State& state) {
  const MapCppTrackerPRFullSeed map;
  auto track = testing::NewTypicalStraightTrack(0);
  SeedBuilderAccess::Straight(map, track.get());
  for (auto _ : state) {
    auto seed = SeedBuilderAccess::Straight(map, track.get());
    benchmark::DoNotOptimize(seed.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MakeStraightSeed);

// The argument is the number of events. Every iteration re-seeds the same
// spill, so after the first one it also pays for deleting the seeds of the
// previous iteration, as a second run over a spill does.
void BM_Process(benchmark::State& state) {
  const MapCppTrackerPRFullSeed map;
  auto data = testing::NewTypicalSpill(static_cast<int>(state.range(0)));
  map.process(data.get());
  for (auto _ : state) {
    map.process(data.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kSeedsPerEvent);
}
BENCHMARK(BM_Process)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace KELM
