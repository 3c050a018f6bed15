// Cost of turning one meter's cycle into the line the writer sends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "influx/line_protocol.h"

namespace {

// A point shaped like a full SDM630 answer: dozens of fields with blanks in
// their names and single-precision values.
quillmar::InfluxPoint meterPoint(int fields) {
  quillmar::InfluxPoint point("Main Meter", std::chrono::system_clock::now());
  for (int i = 0; i < fields; ++i) {
    point.SetField("Phase " + std::to_string(i % 3 + 1) + " Reading " + std::to_string(i),
                   230.1f + static_cast<float>(i) * 0.37f);
  }
  return point;
}

void BM_EncodeLine(benchmark::State& state) {
  const quillmar::InfluxPoint point = meterPoint(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto line = quillmar::encodeLine(point);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeLine)->Arg(1)->Arg(40);

// Building the point field by field, as the poller does with each answer.
void BM_SetFields(benchmark::State& state) {
  for (auto _ : state) {
    auto point = meterPoint(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(BM_SetFields)->Arg(40)->Arg(200);

}  // namespace
