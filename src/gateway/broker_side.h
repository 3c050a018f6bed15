#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_config.h"
#include "gateway/line_worker.h"
#include "mqtt/client.h"

namespace quillmar::busgw {

// A served segment: its subscription filter PREFIX/SEGMENT/+ and its line.
struct ServedSegment {
  std::string filter;
  LineWorker* worker = nullptr;
};

// The on-connect callback: subscribes to the request topics of every served
// segment, logging "subscribed to FILTER" or "subscribe error: REASON" for each.
void subscribeSegments(mqtt::Client& client, const std::vector<ServedSegment>& segments);

// The message callback of one segment: a well-formed request goes to the line's
// queue; anything else is logged once and ignored.
void takeRequest(const mqtt::Message& message, LineWorker& worker);

// Publishes an answer at QoS 0 without waiting for the outcome; a publication
// that fails is logged when it does.
void publishAnswer(mqtt::Client& client, const std::string& topic, const Frame& answer);

}  // namespace quillmar::busgw
