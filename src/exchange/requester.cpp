#include "exchange/requester.h"

#include <fmt/format.h>

#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"
#include "modbus/topics.h"

namespace quillmar {

Result<RequestMessage> buildRequest(std::string_view topicPrefix, std::string_view segment,
                                    uint8_t slave, uint16_t regAddr, uint16_t count,
                                    int64_t requestNumber, int64_t systemTimeNanos,
                                    uint8_t function) {
  requestPayload request;
  request.Value = bytesToInts(buildReadFrame(slave, function, regAddr, count));
  request.Incarnation = requestNumber;
  request.SystemTime = systemTimeNanos;
  Result<std::string> payload = marshalRequest(request);
  if (!payload) return payload.error();
  return RequestMessage{requestTopic(topicPrefix, segment, slave), std::move(payload).value(),
                        requestNumber};
}

Requester::Requester(mqtt::Client& client, std::string topicPrefix)
    : client_(client),
      topicPrefix_(std::move(topicPrefix)),
      startTime_(std::chrono::steady_clock::now()) {}

Result<RequestMessage> Requester::nextRequest(std::string_view segment, uint8_t slave,
                                              uint16_t regAddr, uint16_t count, uint8_t function) {
  // A number, once taken, is gone even if the publication fails.
  int64_t requestNumber = lastRequestNumber_.fetch_add(1) + 1;
  auto elapsed = std::chrono::steady_clock::now() - startTime_;
  int64_t systemTime = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return buildRequest(topicPrefix_, segment, slave, regAddr, count, requestNumber, systemTime,
                      function);
}

Status Requester::ReadInputRegisters(const std::string& segment, uint8_t slave, uint16_t regAddr,
                                     uint16_t count) {
  Result<RequestMessage> message = nextRequest(segment, slave, regAddr, count);
  if (!message) return message.error();
  mqtt::TokenPtr token =
      client_.publish(std::move(message->topic), 0, false, std::move(message->payload));
  if (std::optional<Error> error = token->wait()) return *error;
  return {};
}

Status Requester::ReadInputRegisters(const std::string& segment, uint8_t slave, uint16_t regAddr,
                                     uint16_t count,
                                     const std::shared_ptr<AnswerWait<Readings>>& answer) {
  return ReadRegisters(kReadInputRegisters, segment, slave, regAddr, count, answer);
}

Status Requester::ReadRegisters(uint8_t function, const std::string& segment, uint8_t slave,
                                uint16_t regAddr, uint16_t count,
                                const std::shared_ptr<AnswerWait<Readings>>& answer) {
  Result<RequestMessage> message = nextRequest(segment, slave, regAddr, count, function);
  if (!message) return message.error();
  // Before the publication: the answer may come before publish returns.
  answer->setRequestNumber(message->requestNumber);
  mqtt::TokenPtr token =
      client_.publish(std::move(message->topic), 0, false, std::move(message->payload));
  // Refused at once (not connected, reconnecting): returned like a failed wait.
  if (token->done()) {
    if (std::optional<Error> error = token->error()) return *error;
  }
  token->whenDone([answer](const std::optional<Error>& error) { answer->publicationDone(error); });
  return {};
}

Status RegisterReader::ReadInputRegisters(const std::string& segment, uint8_t slave,
                                          uint16_t regAddr, uint16_t count,
                                          const std::shared_ptr<AnswerWait<Readings>>& answer) {
  Status published = ReadInputRegisters(segment, slave, regAddr, count);
  if (published) answer->publicationDone(std::nullopt);
  return published;
}

Status RegisterReader::ReadRegisters(uint8_t function, const std::string& segment, uint8_t slave,
                                     uint16_t regAddr, uint16_t count,
                                     const std::shared_ptr<AnswerWait<Readings>>& answer) {
  if (function != kReadInputRegisters) {
    return Error(fmt::format("function 0x{:02x} is not sent by this reader", function));
  }
  return ReadInputRegisters(segment, slave, regAddr, count, answer);
}

std::unique_ptr<Requester> NewRequester(mqtt::Client& client, std::string topicPrefix) {
  return std::make_unique<Requester>(client, std::move(topicPrefix));
}

}  // namespace quillmar
