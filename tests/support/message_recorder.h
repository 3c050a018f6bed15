#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "support/mosquitto.h"

namespace quillmar::testing {

// A client of the test broker, made with the project's MQTT client, that records
// every message under `filter` in arrival order and publishes at QoS 0.
class MessageRecorder {
 public:
  MessageRecorder(const Mosquitto& broker, const std::string& filter, const std::string& clientID);
  ~MessageRecorder();
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  void publish(const std::string& topic, const std::string& payload, bool retain = false);

  std::vector<mqtt::Message> messages() const;
  std::size_t countOn(const std::string& topic) const;

  // The first message on `topic` after the first `skip` ones there.
  std::optional<mqtt::Message> waitForMessage(const std::string& topic, std::size_t skip = 0);

 private:
  std::unique_ptr<mqtt::Client> client_;
  mutable std::mutex mu_;
  std::vector<mqtt::Message> messages_;
};

}  // namespace quillmar::testing
