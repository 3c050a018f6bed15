// What the link reports: messages, dropped messages and the loss of the
// connection, and the reports held until the loss has been told.
#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"
#include "mqtt/detail/topic_match.h"

namespace quillmar::mqtt {

void Client::Impl::skipped(const SkippedPublish& message) {
  if (!settings.onOversizedMessage) return;
  try {
    settings.onOversizedMessage(client, message.topic, message.remainingLength);
  } catch (...) {
    // As with a message callback: the connection goes on.
  }
}

void Client::Impl::deliver(Publish& publish, Clock::time_point received) {
  // One message filled anew for every delivery: its strings keep their
  // capacity, so a message of the usual size allocates nothing.
  Message& message = delivering;
  message.topic.assign(publish.topic);
  message.payload.assign(publish.payload);
  message.qos = publish.qos;
  message.retained = publish.retain;
  message.duplicate = publish.duplicate;
  message.packetId = publish.packetId;
  message.received = received;
  // By index, and each handler held while it runs: a callback may subscribe.
  for (size_t i = 0; i < bindings.size(); ++i) {
    if (!topicMatches(bindings[i].first, message.topic)) continue;
    std::shared_ptr<const MessageHandler> handler = bindings[i].second;
    try {
      (*handler)(client, message);
    } catch (...) {
      // A callback's exception must not end the delivery of later messages.
    }
    if (!link) return;  // the callback disconnected
  }
}

void Client::Impl::linkLost(const std::shared_ptr<Link>& lost, Error reason) {
  if (lost != link || state != State::connected) return;
  willReconnect = settings.autoReconnect;
  setState(State::disconnecting);
  link.reset();
  // Before anything else: a thread waiting for its SUBACK is free at once.
  failPendingSubscribes(
      Error("connection lost before Subscribe completed", ClientError::connectionLost));
  endSubscribeRetries();
  bool reconnect = willReconnect && !disconnectRequested && !stopping;
  willReconnect = false;
  setState(reconnect ? State::reconnecting : State::disconnected);
  ++lossNumber;
  if (reconnect) {
    lostAt = Clock::now();
    lastFailureReason.reset();
    heldReports.clear();
    lossReported = !settings.onConnectionLost;
    spawn(reconnectLoop(shared_from_this()));
  }
  if (settings.onConnectionLost) {
    // A thread that cannot be made ends the process (see spawn).
    callbacks.spawn([self = shared_from_this(), reason, loss = lossNumber] {
      try {
        self->settings.onConnectionLost(self->client, reason);
      } catch (...) {
      }
      // Weakly: a handler left queued on a stopped executor would
      // otherwise keep the client, and with it that executor, alive.
      asio::post(self->io->context(), [weak = self->weak_from_this(), loss] {
        if (auto owner = weak.lock()) owner->lossReportDone(loss);
      });
    });
  }
}

// What the reconnection tells comes after the loss it follows: the
// connection-lost callback runs on a thread of its own, the reconnection
// here, and its first attempt is made at once. A held report is owned by
// this object and runs only from its own members, so it holds `this`, not a
// shared pointer: one that held the object would keep it alive for ever
// when the loss report never comes (the client destroyed first).
void Client::Impl::afterLossReport(std::function<void()> report) {
  if (lossReported) {
    report();
  } else {
    heldReports.push_back(std::move(report));
  }
}

void Client::Impl::lossReportDone(uint64_t loss) {
  if (loss != lossNumber || lossReported) return;
  lossReported = true;
  for (auto& report : std::exchange(heldReports, {})) report();
}

}  // namespace quillmar::mqtt
