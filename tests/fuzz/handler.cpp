// Random topics and payloads into the message handler: it must neither crash,
// hang, nor trip a sanitizer, whatever the gateway (or anyone on the broker)
// publishes under the prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/response_handler.h"
#include "json/json_strict.h"
#include "log/log.h"
#include "modbus/envelope.h"

namespace {

quillmar::Config fuzzConfig() {
  quillmar::Config cfg;
  quillmar::Register scaled;
  scaled.Name = "Scaled";
  scaled.Type = "input";
  scaled.Address = 0;
  scaled.Count = 2;
  scaled.Factor = 0.001f;
  scaled.Unit = "kW";
  // Blocks of every width, in both address spaces.
  quillmar::Register counter = scaled;
  counter.Name = "Counter";
  counter.Type = "holding";
  counter.Count = 8;
  counter.DataType = "int64";
  counter.Swap = "word_byte";
  quillmar::Register words = scaled;
  words.Name = "Words";
  words.Address = 100;
  words.Count = 3;
  words.DataType = "uint16";
  words.Swap = "byte";
  cfg.Devices.push_back({1, "meter-1", "seg1", {scaled, counter, words}});
  cfg.Devices.push_back({2, "", "seg1", {}});
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quillmar::logger.captureForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;

  // First byte: the mode; up to the first line feed: the topic; the rest: the
  // payload, taken either as raw JSON or as frame bytes in a well-formed envelope
  // (which reaches the frame rules far more often).
  uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t newline = rest.find('\n');
  std::string topic(rest.substr(0, newline));
  std::string payload(newline == std::string_view::npos ? "" : rest.substr(newline + 1));
  if (mode & 1) {
    quillmar::requestPayload envelope;
    for (char c : payload) envelope.Value.push_back(static_cast<unsigned char>(c));
    payload = *quillmar::marshalRequest(envelope);
  }

  // The envelope reader follows the parser's events without a tree; what is
  // not JSON must fail it with the very error the tree reader gives.
  const auto tree = quillmar::json::parse(payload);
  const auto frame = quillmar::unmarshalFrame(payload);
  if (!tree.ok() && (frame.ok() || frame.error().message() != tree.error().message())) {
    __builtin_trap();
  }
  // The frame reader's shortcut for the envelope as quillmar writes it gives
  // what the general reader gives.
  const auto received = quillmar::unmarshalReceived(payload);
  const auto general = quillmar::unmarshalPayload(payload);
  if (received.ok() != general.ok()) __builtin_trap();
  if (!received.ok() && received.error().message() != general.error().message()) __builtin_trap();
  if (received.ok() && (received->frame != quillmar::intsToBytes(general->Data.ModbusFrame.Value) ||
                        received->requestNumber != general->Incarnation ||
                        received->answeredRequestNumber != general->RequestIncarnation)) {
    __builtin_trap();
  }

  quillmar::handler h(fuzzConfig(), [](std::string_view) {});
  auto wait = h.waitForResponse("seg1", mode & 2 ? 1 : 2);
  h.Handle(quillmar::mqtt::Message{topic, payload});
  h.Handle(quillmar::mqtt::Message{topic, payload});  // a second time, with state from the first
  return 0;
}
