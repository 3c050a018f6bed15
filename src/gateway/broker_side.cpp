#include "gateway/broker_side.h"

#include "gateway/bus_messages.h"
#include "log/log.h"
#include "modbus/envelope.h"

namespace quillmar::busgw {

void subscribeSegments(mqtt::Client& client, const std::vector<ServedSegment>& segments) {
  for (const ServedSegment& segment : segments) {
    LineServer* line = segment.line;
    // Waits for the first outcome only: a failed subscription is sent again
    // while this connection stays up, and the next segment need not wait for it.
    auto token = client.subscribeRetrying(
        segment.filter, 0,
        [line](mqtt::Client&, const mqtt::Message& message) { takeRequest(message, *line); },
        [filter = segment.filter](mqtt::Client&, const std::optional<Error>& error) {
          if (error) {
            logger.errorf("subscribe error: {}", error->message());
          } else {
            logger.printf("subscribed to {}", filter);
          }
        });
    token->wait();
  }
}

void takeRequest(const mqtt::Message& message, LineServer& line) {
  // A retained request is an old one, replayed by the broker at every
  // subscription; its answer would reach a poller that asked for something else.
  if (message.retained) {
    logger.warnf("ignored retained request on {}", shortened(message.topic));
    return;
  }
  Result<BusRequest> request = parseRequest(message.topic, message.payload);
  if (!request) {
    logger.warnf("ignored request on {}: {}", shortened(message.topic),
                 shortened(request.error().message()));
    return;
  }
  line.submit(
      {request->slave, std::move(request->frame), message.received, request->requestNumber});
}

void reportOversizedRequest(const std::string& topic, std::size_t bytes) {
  logger.warnf("ignored request on {}: message of {} bytes, larger than the 1 MiB one may have",
               topic.empty() ? std::string("an unknown topic") : shortened(topic), bytes);
}

void publishAnswer(mqtt::Client& client, const std::string& topic, const Frame& answer,
                   std::optional<int64_t> answeredRequestNumber) {
  // Handed over, not waited for: called on the executor, where the line goes
  // back to its next transaction at once, and the outcome is reported when the
  // write has it (the client's own hand-over limit bounds it).
  auto token = client.publish(topic, 0, false, marshalAnswer(answer, answeredRequestNumber));
  token->whenDone([topic](const std::optional<Error>& error) {
    if (error) logger.errorf("publish {}: {}", topic, error->message());
  });
}

}  // namespace quillmar::busgw
