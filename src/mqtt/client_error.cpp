#include "mqtt/client_error.h"

#include <string>

namespace quillmar::mqtt {

namespace {

class ClientErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt client"; }
  std::string message(int value) const override {
    switch (static_cast<ClientError>(value)) {
      case ClientError::network:
        return "network failure";
      case ClientError::refused:
        return "refused by the broker";
      case ClientError::pingTimeout:
        return "no ping response";
      case ClientError::timeout:
        return "timed out";
      case ClientError::notConnected:
        return "not connected";
      case ClientError::reconnecting:
        return "reconnecting";
      case ClientError::connectionLost:
        return "connection lost";
      case ClientError::invalidTopic:
        return "invalid topic";
      case ClientError::wouldBlock:
        return "would block";
      case ClientError::pending:
        return "not completed yet";
      case ClientError::malformedPacket:
        return "malformed packet";
      case ClientError::noServers:
        return "no broker to connect to";
    }
    return "unknown client error";
  }
};

}  // namespace

const std::error_category& clientErrorCategory() {
  static const ClientErrorCategory category;
  return category;
}

std::error_code make_error_code(ClientError error) {
  return {static_cast<int>(error), clientErrorCategory()};
}

}  // namespace quillmar::mqtt
