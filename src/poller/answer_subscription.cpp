#include "poller/answer_subscription.h"

#include "core/log.h"

namespace quillmar {

void subscribeAnswers(mqtt::Client& client, const std::string& brokerURL, const std::string& topic,
                      handler& messages, StartGate& firstSubscription) {
  logger.printf("connected to {}", brokerURL);
  auto token = client.subscribe(
      topic, 0, [&messages](mqtt::Client& c, const mqtt::Message& m) { messages.Handle(c, m); });
  token->wait();
  if (auto error = token->error()) {
    logger.printf("subscribe error: {}", error->message());
  } else {
    logger.printf("subscribed to {}", topic);
  }
  firstSubscription.open();
}

}  // namespace quillmar
