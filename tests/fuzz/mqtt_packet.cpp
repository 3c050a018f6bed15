// Feeds arbitrary broker bytes to the packet decoder in arbitrary chunk sizes.
// Every decoded PUBLISH must encode back to a packet the decoder reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "mqtt/detail/packet.h"

using namespace quillmar::mqtt;

namespace {

// Uses a decoder of its own, so the stream being decoded by the caller keeps its state.
void checkPublishRoundTrip(const Publish& publish) {
  auto wire =
      encodePublish(publish.topic, publish.payload, publish.qos, publish.retain, publish.packetId);
  if (!wire.ok()) std::abort();
  PacketDecoder decoder;
  decoder.feed(*wire);
  auto again = decoder.next();
  // The whole packet went in with one feed, so "needs more bytes" is as much a failure here as a
  // decoding error.
  if (!again.ok() || !again->has_value()) std::abort();
  const auto* copy = std::get_if<Publish>(&**again);
  if (!copy || copy->topic != publish.topic || copy->payload != publish.payload ||
      copy->qos != publish.qos || copy->packetId != publish.packetId) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte only picks the chunk size, 1 to 16: 37 gives 37 % 16 + 1 = 6.
  size_t chunk = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  PacketDecoder decoder(4096);
  while (!input.empty()) {
    size_t take = std::min(chunk, input.size());
    decoder.feed(input.substr(0, take));
    input.remove_prefix(take);
    for (;;) {
      auto packet = decoder.next();
      // An error ends only this inner loop; later chunks are still fed, so the decoder is also
      // tried after a failure.
      if (!packet.ok() || !packet->has_value()) break;
      if (const auto* publish = std::get_if<Publish>(&**packet)) checkPublishRoundTrip(*publish);
    }
    if (decoder.buffered() > 4096 + 5) std::abort();
  }
  return 0;
}
