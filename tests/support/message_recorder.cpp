/*
 * Watches a broker's traffic for tests through a client of its own. The constructor connects and
 * subscribes, and the subscription's handler then appends to messages_ under mu_. The readers work
 * on the copy that messages() takes, so scans hold no lock while new messages arrive.
 */
#include "support/message_recorder.h"

#include <gtest/gtest.h>

#include "support/client_settings.h"
#include "support/process.h"

namespace quillmar::testing {

MessageRecorder::MessageRecorder(const Mosquitto& broker, const std::string& filter,
                                 const std::string& clientID) {
  client_ = std::make_unique<mqtt::Client>(clientSettings(broker, clientID));
  auto connected = client_->connect();
  connected->wait();
  // The text after << is evaluated only when the expectation fails, so an empty error() is never
  // dereferenced.
  EXPECT_FALSE(connected->error().has_value()) << connected->error()->message();
  auto subscribed =
      client_->subscribe(filter, 0, [this](mqtt::Client&, const mqtt::Message& message) {
        std::lock_guard lock(mu_);
        messages_.push_back(message);
      });
  subscribed->wait();
  EXPECT_FALSE(subscribed->error().has_value()) << subscribed->error()->message();
}

// The handler uses mu_ and messages_, which are destroyed before client_, so the disconnect comes
// first.
MessageRecorder::~MessageRecorder() { client_->disconnect(std::chrono::milliseconds(250)); }

void MessageRecorder::publish(const std::string& topic, const std::string& payload, bool retain) {
  auto published = client_->publish(topic, 0, retain, payload);
  published->wait();
  EXPECT_FALSE(published->error().has_value()) << published->error()->message();
}

std::vector<mqtt::Message> MessageRecorder::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::size_t MessageRecorder::countOn(const std::string& topic) const {
  std::size_t count = 0;
  for (const auto& message : messages()) count += message.topic == topic ? 1 : 0;
  return count;
}

std::optional<mqtt::Message> MessageRecorder::waitForMessage(const std::string& topic,
                                                             std::size_t skip) {
  std::optional<mqtt::Message> found;
  waitUntil([&] {
    std::size_t seen = 0;
    for (const auto& message : messages()) {
      // seen advances only on a topic match: with skip 1 the first match compares 0 and the second
      // compares 1 and is returned.
      if (message.topic == topic && seen++ == skip) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace quillmar::testing
