#pragma once

#include <string>

#include "exchange/response_handler.h"
#include "mqtt/client.h"
#include "poller/start_gate.h"

namespace quillmar {

// quillmar's on-connect callback: logs the connection, subscribes `topic`
// (PREFIX/#) for the answers `messages` takes, logs every outcome ("subscribed
// to TOPIC" or "subscribe error: REASON") and opens `firstSubscription` once the
// first is known, either way. A failed subscription is sent again after a
// back-off while the connection stays up.
void subscribeAnswers(mqtt::Client& client, const std::string& brokerURL, const std::string& topic,
                      handler& messages, StartGate& firstSubscription);

}  // namespace quillmar
