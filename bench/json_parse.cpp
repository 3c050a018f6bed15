// Parsing cost of the strict JSON reader on the inputs it meets: a typical
// gateway envelope, and the largest payload the broker may deliver.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json_strict.h"

namespace {

std::string envelope() {
  return R"({"data":{"modbus_frame":{"value":[1,4,12,67,102,153,154,67,103,51,51,67,101,204,205,)"
         R"(120,33],"unit":"RAW"}},"timestamp":{"incarnation":17,"system_time":1500000}})";
}

// About 1 MiB of small numbers in one array: the most values per byte.
std::string megabyteArray() {
  std::string text = "[";
  while (text.size() < (1 << 20) - 4) text += "255,";
  return text + "0]";
}

void BM_ParseEnvelope(benchmark::State& state) {
  const std::string input = envelope();
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::json::parse(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ParseEnvelope);

void BM_ParseMegabyteArray(benchmark::State& state) {
  const std::string input = megabyteArray();
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::json::parse(input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ParseMegabyteArray)->Unit(benchmark::kMillisecond);

}  // namespace
