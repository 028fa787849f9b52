// The main of the benchmark programs: the seed builders and the map read the
// tracker geometry from the framework globals, set up here for the two
// trackers of the test fixtures before any benchmark runs.

#include <benchmark/benchmark.h>

#include "services/Globals.hh"
#include "tests/seeding/SeedingFixtures.hh"

int main(int argc, char** argv) {
  KELM::testing::UseGlobals(KELM::testing::kTwoTrackerConfig);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KELM::GlobalsManager::DeleteGlobals();
  return 0;
}
