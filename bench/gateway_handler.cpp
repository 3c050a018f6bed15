// The message handler runs on the MQTT delivery thread, which reads no further
// packet while it works: how long one echo and one answer take to handle.
#include <benchmark/benchmark.h>

#include "exchange/requester.h"
#include "exchange/response_handler.h"
#include "log/log.h"
#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"

namespace {

using namespace quillmar;

std::string answerEnvelope(size_t values) {
  Frame frame{1, 0x04, static_cast<uint8_t>(values * 4)};
  for (size_t k = 0; k < values; ++k) appendFloat32(frame, 230.0f + static_cast<float>(k));
  appendCrc16(frame);
  requestPayload envelope;
  envelope.Value = bytesToInts(frame);
  return *marshalRequest(envelope);
}

void BM_HandleEchoAndAnswer(benchmark::State& state) {
  Config cfg;
  cfg.Devices.push_back(DeviceConfig{1, "meter-1", "seg1", {}});
  handler h(cfg, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  mqtt::Message echo{"gw/seg1/0x01", buildRequest("gw", "seg1", 1, 0, 80, 1, 1)->payload};
  mqtt::Message answer{"gw/seg1/rx/0x01", answerEnvelope(static_cast<size_t>(state.range(0)))};
  for (auto _ : state) {
    auto wait = h.waitForResponse("seg1", 1);
    h.Handle(echo);
    h.Handle(answer);
    benchmark::DoNotOptimize(wait);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HandleEchoAndAnswer)->Arg(1)->Arg(40)->Arg(63);

void BM_UnmarshalAnswer(benchmark::State& state) {
  std::string payload = answerEnvelope(63);
  for (auto _ : state) {
    Result<mqttPayload> decoded = unmarshalPayload(payload);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_UnmarshalAnswer);

}  // namespace
