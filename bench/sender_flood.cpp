// What a flood of made-up senders under the prefix costs the handler in memory:
// the bytes it still holds after N request echoes, each from a slave address
// and segment no meter is configured at. Flat in N: only the most recent
// unconfigured senders keep a state.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "exchange/requester.h"
#include "exchange/response_handler.h"

namespace {

std::atomic<size_t> liveBytes{0};

void* countedAllocation(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  liveBytes += malloc_usable_size(block);
  return block;
}

void countedRelease(void* block) {
  if (block == nullptr) return;
  liveBytes -= malloc_usable_size(block);
  std::free(block);
}

void BM_FloodOfUnconfiguredSenders(benchmark::State& state) {
  const auto senders = static_cast<int>(state.range(0));
  quillmar::Config cfg;
  cfg.Devices.push_back(quillmar::DeviceConfig{1, "meter-1", "seg1", {}});
  const std::string echo = quillmar::buildRequest("gw", "seg1", 1, 0, 2, 1, 1)->payload;
  double heldBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<quillmar::handler>(cfg, [](std::string_view) {});
    const size_t before = liveBytes.load();
    state.ResumeTiming();
    for (int i = 0; i < senders; ++i) {
      h->Handle(quillmar::mqtt::Message{fmt::format("gw/s{}/0x{:x}", i % 97, i), echo});
    }
    state.PauseTiming();
    heldBytes = static_cast<double>(liveBytes.load() - before);
    h.reset();
    state.ResumeTiming();
  }
  state.counters["held_bytes"] = heldBytes;
  state.SetItemsProcessed(state.iterations() * senders);
}
BENCHMARK(BM_FloodOfUnconfiguredSenders)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete(void* block, size_t) noexcept { countedRelease(block); }
