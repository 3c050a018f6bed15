#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/config.h"
#include "core/errors.h"
#include "modbus/modbus_frame.h"
#include "mqtt/client.h"
#include "net/io_thread.h"

namespace quillmar {

// One read request of the probe.
struct ProbeRequest {
  std::string segment;
  int64_t slave = 0;
  uint8_t function = kReadInputRegisters;
  uint16_t address = 0;
  uint16_t count = 0;
};

// How the meter answered one request.
struct ProbeOutcome {
  enum class Kind {
    data,           // the registers asked for
    exception,      // a Modbus exception frame: the function with 0x80, one code byte
    unpaired,       // a frame from the slave that is no answer to the request
    timeout,        // nothing from the slave within the wait
    publishFailed,  // the request never reached the broker
  };
  Kind kind = Kind::timeout;
  std::string requestTopic;
  Frame request;
  std::string answerTopic;     // data, exception, unpaired
  Frame answer;                // data, exception, unpaired
  std::string why;             // unpaired: what does not fit
  std::optional<Error> error;  // publishFailed
};

// What a frame from the slave is to `request`: data, exception or unpaired
// (with `why` set).
ProbeOutcome::Kind classifyAnswer(const ProbeRequest& request, std::span<const uint8_t> frame,
                                  std::string& why);

// The probe's broker connection: the configured broker and TLS files, a client
// identifier of its own (so that a running quillmar keeps its connection), the
// subscription to everything under the topic prefix, and one request at a time.
// Its requests are marked as a probe's and numbered far from quillmar's, so a
// quillmar beside it takes neither their echoes nor, through quillmar-gateway,
// their answers for its own.
class BusLink {
 public:
  // Connects and waits until the subscription is granted, so that no answer
  // can come before it.
  static Result<std::unique_ptr<BusLink>> open(const Config& cfg);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  BusLink& operator=(const BusLink&) = delete;

  // Publishes the request and waits up to `wait` after the publication for the
  // slave's answer on the request's segment. A frame that is no answer does
  // not end the wait: the real answer may still follow it.
  ProbeOutcome ask(const ProbeRequest& request, std::chrono::milliseconds wait);

  // Whether anything but a request echo came from `segment` so far.
  bool heardFrom(const std::string& segment);

 private:
  struct Pending {
    ProbeRequest request;
    int64_t requestNumber = 0;
    std::optional<ProbeOutcome> taken;     // data or exception
    std::optional<ProbeOutcome> unpaired;  // the first frame that did not fit
  };

  explicit BusLink(const Config& cfg);
  void onMessage(const mqtt::Message& message);

  const std::string topicPrefix_;
  IoThreadPtr io_;
  std::unique_ptr<mqtt::Client> client_;
  int64_t nextRequestNumber_;
  const std::chrono::steady_clock::time_point start_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::optional<Error>> subscribed_;  // the subscription's outcome, once known
  std::optional<Pending> pending_;
  std::set<std::string, std::less<>> heard_;
};

// The frame's bytes in upper-case hexadecimal, "01 04 00 00 00 02 71 CB".
std::string hexBytes(std::span<const uint8_t> frame);

}  // namespace quillmar
