#include "poller/answer_subscription.h"

#include "log/log.h"

namespace quillmar {

void subscribeAnswers(mqtt::Client& client, const std::string& brokerURL, const std::string& topic,
                      handler& messages, StartGate& firstSubscription) {
  logger.printf("connected to {}", brokerURL);
  // A failed subscription is sent again while this connection stays up; the
  // gate opens at the first outcome either way.
  auto token = client.subscribeRetrying(
      topic, 0, [&messages](mqtt::Client& c, const mqtt::Message& m) { messages.Handle(c, m); },
      [topic](mqtt::Client&, const std::optional<Error>& error) {
        if (error) {
          logger.errorf("subscribe error: {}", error->message());
        } else {
          logger.printf("subscribed to {}", topic);
        }
      });
  token->wait();
  firstSubscription.open();
}

}  // namespace quillmar
