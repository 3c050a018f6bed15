#pragma once

#include <system_error>

namespace quillmar::mqtt {

// The kinds of the client's failures, for callers and tests that tell them
// apart. An Error carries one as its code(); its text stays for people.
enum class ClientError {
  // The connection could not be made or was lost on the way (lookup, TCP,
  // proxy, TLS); the cause holds what the network said.
  network = 1,
  // The broker refused the connection (CONNACK) or a subscription (SUBACK).
  refused,
  // No PINGRESP in time: the link is taken down.
  pingTimeout,
  // A publication or subscription not completed within its time.
  timeout,
  // Called while not connected, or the client disconnected meanwhile.
  notConnected,
  // The connection was lost and the client is connecting again.
  reconnecting,
  // The connection closed before the packet was written or answered.
  connectionLost,
  // A topic or filter that MQTT does not allow.
  invalidTopic,
  // A wait on the client's own network thread, which would never end.
  wouldBlock,
  // A token asked for its outcome before it has one.
  pending,
  // A packet from the broker that does not decode.
  malformedPacket,
  // No broker address the client can connect to.
  noServers,
};

const std::error_category& clientErrorCategory();
std::error_code make_error_code(ClientError error);

}  // namespace quillmar::mqtt

template <>
struct std::is_error_code_enum<quillmar::mqtt::ClientError> : std::true_type {};
