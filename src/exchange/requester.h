#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "exchange/answer_wait.h"
#include "exchange/reading.h"
#include "modbus/modbus_frame.h"
#include "mqtt/client.h"

namespace quillmar {

// What the poller needs of the request publisher; tests substitute their own.
class RegisterReader {
 public:
  virtual ~RegisterReader() = default;
  // Publishes one Read Input Registers request; returns once the publication
  // has completed. Never waits for the meter's answer.
  virtual Status ReadInputRegisters(const std::string& segment, uint8_t slave, uint16_t regAddr,
                                    uint16_t count) = 0;
  // The same request, whose publication ends in `answer`
  // (AnswerWait::publicationDone) instead of being waited for here, so that the
  // caller waits once, for the answer. A publisher that numbers its requests
  // records the number in `answer` before publishing. An error returned here
  // was known at once; no outcome is then recorded in `answer`. By default the
  // publication is waited for as above.
  virtual Status ReadInputRegisters(const std::string& segment, uint8_t slave, uint16_t regAddr,
                                    uint16_t count,
                                    const std::shared_ptr<AnswerWait<Readings>>& answer);
  // The same for the read `function` (Read Input or Read Holding Registers). By
  // default only Read Input Registers is sent, as above; any other function is
  // refused at once.
  virtual Status ReadRegisters(uint8_t function, const std::string& segment, uint8_t slave,
                               uint16_t regAddr, uint16_t count,
                               const std::shared_ptr<AnswerWait<Readings>>& answer);
};

// One request message, ready to publish.
struct RequestMessage {
  std::string topic;
  std::string payload;
  int64_t requestNumber = 0;  // the request's number, as in the payload
};

// The topic and envelope of one read request with the given number and time.
Result<RequestMessage> buildRequest(std::string_view topicPrefix, std::string_view segment,
                                    uint8_t slave, uint16_t regAddr, uint16_t count,
                                    int64_t requestNumber, int64_t systemTimeNanos,
                                    uint8_t function = kReadInputRegisters);

// Publishes the poller's requests to the bus gateway through the MQTT client.
class Requester : public RegisterReader {
 public:
  Requester(mqtt::Client& client, std::string topicPrefix);

  Status ReadInputRegisters(const std::string& segment, uint8_t slave, uint16_t regAddr,
                            uint16_t count) override;
  Status ReadInputRegisters(const std::string& segment, uint8_t slave, uint16_t regAddr,
                            uint16_t count,
                            const std::shared_ptr<AnswerWait<Readings>>& answer) override;
  Status ReadRegisters(uint8_t function, const std::string& segment, uint8_t slave,
                       uint16_t regAddr, uint16_t count,
                       const std::shared_ptr<AnswerWait<Readings>>& answer) override;

  // Takes the next request number and the elapsed monotonic time and builds the
  // message, without publishing it.
  Result<RequestMessage> nextRequest(std::string_view segment, uint8_t slave, uint16_t regAddr,
                                     uint16_t count, uint8_t function = kReadInputRegisters);

 private:
  mqtt::Client& client_;
  const std::string topicPrefix_;
  std::atomic<int64_t> lastRequestNumber_{0};
  const std::chrono::steady_clock::time_point startTime_;
};

std::unique_ptr<Requester> NewRequester(mqtt::Client& client, std::string topicPrefix);

}  // namespace quillmar
