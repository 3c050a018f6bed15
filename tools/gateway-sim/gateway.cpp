// Request envelopes in, answer envelopes out.
#include "gateway.h"

#include <fmt/format.h>

#include "log/log.h"
#include "modbus/envelope.h"
#include "modbus/topics.h"

namespace gatewaysim {

using quillmar::logger;

Gateway::Gateway(const SimOptions& options, Publish publish, Clock::time_point start)
    : prefix_(options.prefix),
      publish_(std::move(publish)),
      start_(start),
      bus_(options.meters, start) {}

void Gateway::onMessage(std::string_view topic, std::string_view payload) {
  // The subscription PREFIX/+/+ leaves exactly SEGMENT/SLAVE after the prefix.
  std::string_view levels = topic;
  std::string head = prefix_ + "/";
  auto lastSlash = levels.rfind('/');
  if (!levels.starts_with(head) || lastSlash < head.size()) {
    logger.printf("{}: not a request topic, ignored", topic);
    return;
  }
  std::string segment(levels.substr(head.size(), lastSlash - head.size()));

  auto envelope = quillmar::unmarshalPayload(payload);
  if (!envelope) {
    logger.printf("{}: bad envelope, ignored: {}", topic, envelope.error().message());
    return;
  }
  quillmar::Frame request = quillmar::intsToBytes(envelope->Data.ModbusFrame.Value);

  std::lock_guard lock(mu_);
  Clock::time_point now = Clock::now();
  BusAnswer answer = bus_.handle(request, now);
  if (!answer.frame) {
    logger.printf("{}: {}", topic, answer.summary);
    return;
  }

  quillmar::requestPayload response;
  response.Value = quillmar::bytesToInts(*answer.frame);
  response.Incarnation = ++lastAnswerNumber_;
  response.SystemTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  auto json = quillmar::marshalRequest(response);
  if (!json) {
    logger.printf("{}: {}, but encoding the answer failed: {}", topic, answer.summary,
                  json.error().message());
    return;
  }
  std::string topicOfAnswer = quillmar::answerTopic(prefix_, segment, (*answer.frame)[0]);
  logger.printf("{}: {} on {}", topic, answer.summary, topicOfAnswer);
  publish_(now + answer.delay, std::move(topicOfAnswer), std::move(*json));
}

}  // namespace gatewaysim
