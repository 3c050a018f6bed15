// What one large envelope costs the delivery thread in memory: the peak of the
// bytes held while the handler reads it, per byte of the envelope. The frame
// itself takes a quarter of a "255," envelope; anything far above that is a
// tree of the whole text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "exchange/response_handler.h"
#include "log/log.h"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void* countedAllocation(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const size_t live = liveBytes += malloc_usable_size(block);
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void countedRelease(void* block) {
  if (block == nullptr) return;
  liveBytes -= malloc_usable_size(block);
  std::free(block);
}

// About 1 MiB of "4," elements: the most frame bytes per envelope byte.
std::string megabyteEnvelope() {
  std::string payload = R"({"data":{"modbus_frame":{"value":[4)";
  payload.reserve(1 << 20);
  while (payload.size() < (1 << 20) - 32) payload += ",4";
  return payload + R"(],"unit":"RAW"}}})";
}

void BM_HandleMegabyteEnvelope(benchmark::State& state) {
  quillmar::logger.captureForTesting([](std::string_view) {});
  quillmar::Config cfg;
  cfg.Devices.push_back(quillmar::DeviceConfig{1, "meter-1", "seg1", {}});
  quillmar::handler h(cfg, [](std::string_view) {});
  const quillmar::mqtt::Message message{"gw/seg1/rx/0x01", megabyteEnvelope()};
  double peakPerByte = 0;
  for (auto _ : state) {
    peakBytes = liveBytes.load();
    const size_t before = liveBytes.load();
    h.Handle(message);
    peakPerByte = static_cast<double>(peakBytes.load() - before) /
                  static_cast<double>(message.payload.size());
  }
  state.counters["peak_bytes_per_envelope_byte"] = peakPerByte;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.payload.size()));
  quillmar::logger.captureForTesting({});
}
BENCHMARK(BM_HandleMegabyteEnvelope)->Unit(benchmark::kMillisecond);

}  // namespace

void* operator new(size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete(void* block, size_t) noexcept { countedRelease(block); }
