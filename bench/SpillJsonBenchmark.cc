// Cost of a spill's trips through JSON and of its deep copy, on spills of
// 100 tracker events (two helical and one straight track each, every double
// drawn at random so that it needs all 17 digits), before and after seeding.
// Items are bytes of JSON text, so bytes/s is the reading or writing speed.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <json/value.h>

#include "MapCppTrackerPRFullSeed/MapCppTrackerPRFullSeed.hh"
#include "json/JsonWrapper.hh"
#include "json/ShortestDouble.hh"
#include "json/SpillJsonReader.hh"
#include "json/SpillJsonText.hh"
#include "json/SpillJsonWriter.hh"
#include "tests/seeding/SeedingFixtures.hh"

namespace KELM {
namespace {

constexpr int kEvents = 100;

// `value` moved by a random relative amount, so that it prints with 17 digits.
double blurred(double value, std::mt19937_64& random) {
  return value * std::uniform_real_distribution<double>(0.9, 1.1)(random);
}

ThreeVector blurred(const ThreeVector& v, std::mt19937_64& random) {
  return ThreeVector(blurred(v.x(), random), blurred(v.y(), random), blurred(v.z(), random));
}

std::vector<double> blurred(std::vector<double> values, std::mt19937_64& random) {
  for (double& value : values) value = blurred(value, random);
  return values;
}

// A physics spill of kEvents typical tracker events with every double
// blurred; seeded by the map when `seeded`.
std::unique_ptr<Data> NewBenchmarkSpill(bool seeded) {
  std::mt19937_64 random(2024);
  auto data = testing::NewTypicalSpill(kEvents);
  for (ReconEvent* event : *data->GetSpill()->GetReconEvents()) {
    SciFiEvent& scifi = *event->GetSciFiEvent();
    for (SciFiHelicalPRTrack* track : scifi.helical_tracks()) {
      track->set_position(blurred(track->position(), random));
      track->set_momentum(blurred(track->momentum(), random));
      track->set_radius(blurred(track->radius(), random));
      track->set_sz_slope(blurred(track->sz_slope(), random));
      track->set_sz_intercept(blurred(track->sz_intercept(), random));
      track->set_fit_covariance(blurred(track->fit_covariance(), random));
    }
    for (SciFiStraightPRTrack* track : scifi.straight_tracks()) {
      track->set_position(blurred(track->position(), random));
      track->set_momentum(blurred(track->momentum(), random));
      track->set_fit_covariance(blurred(track->fit_covariance(), random));
    }
  }
  if (seeded) MapCppTrackerPRFullSeed().process(data.get());
  return data;
}

const char* SpillLabel(bool seeded) { return seeded ? "seeded" : "unseeded"; }

void BM_StringToJson(benchmark::State& state) {
  const std::string text = DataToJsonText(*NewBenchmarkSpill(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(JsonWrapper::StringToJson(text));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
  state.SetLabel(SpillLabel(state.range(0)));
}
BENCHMARK(BM_StringToJson)->Arg(0)->Arg(1);

void BM_ReadSpillDocument(benchmark::State& state) {
  const std::string text = DataToJsonText(*NewBenchmarkSpill(state.range(0)));
  const Json::Value doc = JsonWrapper::StringToJson(text);
  for (auto _ : state) benchmark::DoNotOptimize(ReadSpillDocument(doc));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
  state.SetLabel(SpillLabel(state.range(0)));
}
BENCHMARK(BM_ReadSpillDocument)->Arg(0)->Arg(1);

void BM_DataFromJsonText(benchmark::State& state) {
  const std::string text = DataToJsonText(*NewBenchmarkSpill(state.range(0)));
  for (auto _ : state) std::unique_ptr<Data>(DataFromJsonText(text));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
  state.SetLabel(SpillLabel(state.range(0)));
}
BENCHMARK(BM_DataFromJsonText)->Arg(0)->Arg(1);

void BM_DataToJsonText(benchmark::State& state) {
  const std::unique_ptr<Data> data = NewBenchmarkSpill(state.range(0));
  const std::size_t size = DataToJsonText(*data).size();
  for (auto _ : state) benchmark::DoNotOptimize(DataToJsonText(*data));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(size));
  state.SetLabel(SpillLabel(state.range(0)));
}
BENCHMARK(BM_DataToJsonText)->Arg(0)->Arg(1);

void BM_WriteSpillDocument(benchmark::State& state) {
  const std::unique_ptr<Data> data = NewBenchmarkSpill(state.range(0));
  const std::size_t size = DataToJsonText(*data).size();
  for (auto _ : state) benchmark::DoNotOptimize(WriteSpillDocument(*data));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(size));
  state.SetLabel(SpillLabel(state.range(0)));
}
BENCHMARK(BM_WriteSpillDocument)->Arg(0)->Arg(1);

// The shortest text of every finite number of the seeded spill's text, by
// std::to_chars (0) and by the writer's own routine (1), which gives the
// same bytes. Items are numbers.
void BM_ShortestDouble(benchmark::State& state) {
  const std::string text = DataToJsonText(*NewBenchmarkSpill(1));
  std::vector<double> numbers;
  for (std::size_t at = text.find_first_of("-0123456789"); at != std::string::npos;
       at = text.find_first_of("-0123456789", at)) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str() + at, &end);
    if (std::isfinite(number)) numbers.push_back(number);
    at = static_cast<std::size_t>(end - text.c_str()) + 1;
  }
  char digits[kShortestDoubleSize];
  for (auto _ : state) {
    for (const double number : numbers) {
      if (state.range(0) == 0) {
        benchmark::DoNotOptimize(std::to_chars(digits, digits + sizeof digits, number).ptr);
      } else {
        benchmark::DoNotOptimize(WriteShortestDouble(digits, number));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(numbers.size()));
  state.SetLabel(state.range(0) == 0 ? "std::to_chars" : "WriteShortestDouble");
}
BENCHMARK(BM_ShortestDouble)->Arg(0)->Arg(1);

// Items are tracker events here.
void BM_DeepCopy(benchmark::State& state) {
  const std::unique_ptr<Data> data = NewBenchmarkSpill(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Data(*data));
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetLabel(SpillLabel(state.range(0)));
}
BENCHMARK(BM_DeepCopy)->Arg(0)->Arg(1);

}  // namespace
}  // namespace KELM
