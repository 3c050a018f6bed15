#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/config.h"
#include "exchange/answer_wait.h"
#include "exchange/requester.h"
#include "exchange/response_handler.h"
#include "influx/writer.h"
#include "modbus/answer_deadline.h"
#include "poller/cycle_report.h"
#include "poller/progress.h"
#include "poller/start_gate.h"

namespace quillmar {

// The polling cycle: every interval, each device's input register blocks are
// requested one after the other, the readings of each answer gathered into one
// point per device, and that point written. It alone publishes requests and
// writes points, so at most one request and one write are ever in flight.
//
// The poller is a coroutine on the network executor, beside the broker
// connection and the InfluxDB writer: it publishes in place, the message
// handler completes its wait for the answer in place, and the write runs there
// too, so a reading crosses no thread. Nothing it does blocks the executor.
class Poller {
 public:
  Poller(RegisterReader& requester, handler& responses, PointWriter& writeAPI, const Config& cfg,
         std::vector<DeviceConfig> devices, std::chrono::nanoseconds interval);

  // Runs one cycle at once, then one per interval, until ctx is cancelled.
  boost::asio::awaitable<void> Run(std::stop_token ctx);

  // Starts Run on `executor` as the poller's task and returns.
  void start(boost::asio::any_io_executor executor, std::stop_token ctx);

  // One cycle.
  boost::asio::awaitable<void> poll(std::stop_token ctx);

  // How long each request waits for its answer (tests shorten it).
  void setResponseTimeout(std::chrono::nanoseconds timeout) { responseTimeout_ = timeout; }

  // The first cycle waits until `gate` is open, at most `bound`, and then
  // opens it itself, so whoever waits for the first cycle's start goes on.
  void setStartGate(std::shared_ptr<StartGate> gate, std::chrono::nanoseconds bound) {
    startGate_ = std::move(gate);
    startGateBound_ = bound;
  }

  // Called after each whole cycle (not one that cancellation ended) with what
  // it did, on the network executor.
  void setCycleObserver(std::function<void(const CycleReport&)> observer) {
    cycleObserver_ = std::move(observer);
  }

  // Moves with every step of the cycles; for the service's liveness heartbeat.
  std::shared_ptr<const PollerProgress> progress() const { return progress_; }

 private:
  boost::asio::awaitable<void> waitForStartGate(std::stop_token ctx);
  // Ends with true when ctx was cancelled during a wait for an answer.
  boost::asio::awaitable<bool> pollDevice(std::stop_token ctx, const DeviceConfig& device,
                                          std::chrono::system_clock::time_point cycleTimestamp,
                                          AnswerWaiter<Readings>& answers, CycleReport& report);
  boost::asio::awaitable<Status> write(std::stop_token ctx, InfluxPoint point);
  // Runs one cycle and says when it took longer than the interval: once for
  // each run of such cycles, which follow one another at once.
  boost::asio::awaitable<void> timedPoll(std::stop_token ctx);

  RegisterReader& requester_;
  handler& handler_;
  PointWriter& writeAPI_;
  std::string org_;
  std::string bucket_;
  std::vector<DeviceConfig> devices_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds responseTimeout_ = kAnswerDeadline;
  std::function<void(const CycleReport&)> cycleObserver_;
  std::optional<bool> lastWriteSucceeded_;
  bool overrunning_ = false;  // the last whole cycle took longer than the interval
  std::shared_ptr<StartGate> startGate_;
  std::chrono::nanoseconds startGateBound_{0};
  std::shared_ptr<PollerProgress> progress_ = std::make_shared<PollerProgress>();
};

Poller NewPoller(RegisterReader& requester, handler& responses, PointWriter& writeAPI,
                 const Config& cfg, std::vector<DeviceConfig> devices,
                 std::chrono::nanoseconds interval);

}  // namespace quillmar
