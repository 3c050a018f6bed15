#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway_config.h"
#include "gateway/line_server.h"
#include "mqtt/client.h"

namespace quillmar::busgw {

// A served segment: its subscription filter PREFIX/SEGMENT/+ and its line.
struct ServedSegment {
  std::string filter;
  LineServer* line = nullptr;
};

// The on-connect callback: subscribes to the request topics of every served
// segment, logging "subscribed to FILTER" or "subscribe error: REASON" for each
// outcome; a failed subscription is retried while the connection stays up.
void subscribeSegments(mqtt::Client& client, const std::vector<ServedSegment>& segments);

// The message callback of one segment: a well-formed request goes to the line's
// queue; anything else is logged once and ignored.
void takeRequest(const mqtt::Message& message, LineServer& line);

// The client's report of a message too large to take: one line for each.
void reportOversizedRequest(const std::string& topic, std::size_t bytes);

// Publishes an answer at QoS 0, naming the request's number when it had one,
// without waiting for the outcome; a publication that fails is logged when it does.
void publishAnswer(mqtt::Client& client, const std::string& topic, const Frame& answer,
                   std::optional<int64_t> answeredRequestNumber);

}  // namespace quillmar::busgw
