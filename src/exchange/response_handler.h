#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "exchange/answer_wait.h"
#include "exchange/labels.h"
#include "exchange/reading.h"
#include "exchange/recent_map.h"
#include "mqtt/client.h"

namespace quillmar {

// The start address of the latest request echo seen for one slave, and its
// register count (none before the first echo), which tells the answers that
// cannot be the answer to that request; and the echo's request number, which
// an answer from quillmar-gateway must carry to be taken.
struct slaveState {
  std::mutex mu;
  uint16_t lastRegAddr = 0;
  std::optional<uint16_t> lastRegCount;
  std::optional<int64_t> lastRequestNumber;
  // The echo's read function: an answer with another one is not its answer.
  std::optional<uint8_t> lastFunction;
};

// One meter: a slave address on one bus segment. Each segment is an address
// space of its own, so slave 1 on two segments are two meters.
struct SlaveKey {
  std::string segment;
  int64_t slave = 0;
  auto operator<=>(const SlaveKey&) const = default;
};

// Where reading lines go: the queue of standard output (one write per line, by
// the queue's thread), unless a test says otherwise. Each line is handed over,
// not copied.
using ReadingLineSink = std::function<void(std::string line)>;

// Takes every message under the topic prefix: request echoes set the start
// address and read function of the slave's next response; responses are
// decoded, labelled, printed and handed to the slave's pending wait, and an
// exception answer ends that wait with its code.
class handler {
 public:
  explicit handler(const Config& cfg, ReadingLineSink readingLines = {});
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  // A fresh wait, with its one-slot queue, for the next readings of the slave
  // on `segment`; it replaces any earlier wait of that meter, which then never
  // receives anything. Once the wait knows the number of its request (set by
  // the publisher), an answer that names another request is not handed to it.
  std::shared_ptr<AnswerWait<Readings>> waitForResponse(std::string_view segment, int64_t slave);

  // The message callback of the subscription; the client is not used.
  void Handle(mqtt::Client& client, const mqtt::Message& message);
  void Handle(const mqtt::Message& message);

  // The meter's echo state, made on first use. Configured meters keep theirs;
  // of the unconfigured senders only the most recent kUnconfiguredStates are
  // kept, so a flood of made-up addresses leaves memory flat.
  std::shared_ptr<slaveState> state(const SlaveKey& meter);
  static constexpr size_t kUnconfiguredStates = 256;
  size_t statesHeld();

 private:
  // What the latest echo of a meter said about the request in flight.
  struct InFlight {
    uint16_t baseAddr = 0;
    std::optional<uint16_t> askedCount;
    std::optional<int64_t> requestNumber;
    std::optional<uint8_t> function;
  };
  static InFlight inFlight(slaveState& st);
  // Whether an answer (or exception) of `function`, naming `answeredRequestNumber`
  // if it names one, can be the answer to `request`.
  static bool mayAnswer(const InFlight& request, uint8_t function,
                        std::optional<int64_t> answeredRequestNumber);

  // The request in flight that `frame` (of `function`) may answer, or nothing
  // when the frame is damaged or cannot answer it; either is logged.
  std::optional<InFlight> answerableRequest(slaveState& st, const std::string& device,
                                            std::span<const uint8_t> frame, uint8_t function,
                                            std::optional<int64_t> answeredRequestNumber) const;

  std::string deviceName(const SlaveKey& meter) const;
  void handleResponse(const SlaveKey& meter, slaveState& st, const std::string& device,
                      std::span<const uint8_t> frame, std::optional<int64_t> answeredRequestNumber);
  void handleException(const SlaveKey& meter, slaveState& st, const std::string& device,
                       std::span<const uint8_t> frame,
                       std::optional<int64_t> answeredRequestNumber);
  Readings decodeReadings(const SlaveKey& meter, const std::string& device,
                          std::span<const uint8_t> frame, const InFlight& request,
                          std::vector<std::string>& lines) const;
  enum class Delivery { handedOver, nobodyWaits, waitIsForAnotherRequest };
  // Takes the meter's pending wait into `wait` when the answer may be its answer.
  Delivery claimWait(const SlaveKey& meter, std::optional<int64_t> answeredRequestNumber,
                     std::shared_ptr<AnswerWait<Readings>>& wait);

  std::map<SlaveKey, std::string> deviceMap;
  // Input registers (and the entries of types that are not read, as ever) and
  // holding registers are two address spaces: each has its own labels.
  std::map<SlaveKey, MeterLabels> registerMap;
  std::map<SlaveKey, MeterLabels> holdingMap;
  ReadingLineSink readingLines_;

  // Filled by the constructor and never changed; read without the lock.
  std::map<SlaveKey, std::shared_ptr<slaveState>> configuredStates;
  std::mutex statesMu;
  RecentMap<SlaveKey, std::shared_ptr<slaveState>> states{kUnconfiguredStates};

  std::mutex waitsMu;
  // A meter's pending wait; empty while none is (the entry is kept).
  std::map<SlaveKey, std::shared_ptr<AnswerWait<Readings>>> waits;
};

std::unique_ptr<handler> newHandler(const Config& cfg);

}  // namespace quillmar
