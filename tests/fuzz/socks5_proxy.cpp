// Proxy answers and proxy variables from outside: the handshake must never read
// out of bounds, stall with bytes it could take, or put the password in an error;
// the environment parsing must never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/detail/proxy.h"

namespace {

using quillmar::mqtt::Environment;
using quillmar::mqtt::ProxyTarget;
using quillmar::mqtt::Socks5Handshake;

constexpr std::string_view kPassword = "fuzz-secret-password";

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzzHandshake(uint8_t selector, std::string_view replies) {
  ProxyTarget proxy{"proxy", 1080, (selector & 1) ? "user" : "", std::string(kPassword), false};
  const char* destinations[] = {"192.0.2.1", "[2001:db8::1]", "broker.example", "::1"};
  auto handshake = Socks5Handshake::start(proxy, destinations[(selector >> 1) & 3], 8883);
  check(handshake.ok());
  // Chunk sizes vary with the selector, so splits inside every field get tried.
  std::size_t chunk = 1 + (selector >> 3);
  while (true) {
    handshake->consumeOutput();
    std::size_t wanted = handshake->bytesWanted();
    auto state = handshake->feed(replies.substr(0, chunk));
    std::size_t fed = std::min(chunk, replies.size());
    replies.remove_prefix(fed);
    if (!state) {
      check(state.error().message().find(kPassword) == std::string::npos);
      check(handshake->bytesWanted() == 0);
      return;
    }
    if (*state == Socks5Handshake::State::done) {
      check(handshake->bytesWanted() == 0);
      return;
    }
    check(fed < wanted || handshake->bytesWanted() > 0);
    if (replies.empty()) return;
  }
}

void fuzzEnvironment(std::string_view text) {
  // Fields separated by NUL: all_proxy, ALL_PROXY, NO_PROXY, host.
  std::string fields[4];
  for (int i = 0; i < 4 && !text.empty(); ++i) {
    auto end = text.find('\0');
    fields[i] = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  Environment env{{"all_proxy", fields[0]}, {"ALL_PROXY", fields[1]}, {"NO_PROXY", fields[2]}};
  auto target = quillmar::mqtt::socksProxyForHost(fields[3], env, 8883);
  if (target) check(!target->host.empty() && target->port != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    fuzzEnvironment(input);
  } else {
    fuzzHandshake(data[0], input);
  }
  return 0;
}
