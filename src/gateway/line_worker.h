#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "gateway/gateway_config.h"
#include "gateway/request_queue.h"
#include "gateway/serial_line.h"

namespace quillmar::busgw {

// The bounds of a line's worker.
struct WorkerTimings {
  std::size_t queueCapacity = 16;
  // How often an idle line checks that its device is still there.
  std::chrono::milliseconds idleCheck{1000};
  // Reopening a lost device: first wait, doubled after every failure, up to the last.
  std::chrono::milliseconds firstReopen{250};
  std::chrono::milliseconds maxReopen{5000};
};

// Runs the transactions of one line, one at a time, in arrival order, on a
// thread of its own: a request that has waited so long that its answer could no
// longer arrive within the 2-second deadline is dropped; an answer is handed to
// `publish`. A device that fails is reopened with a back-off; the requests that
// arrive meanwhile are dropped and counted. Every drop, every unanswered
// request and every loss of the line is one log line, as is every run of noise
// and every frame on the line that is not the answer.
class LineWorker {
 public:
  using Publish = std::function<void(uint8_t slave, const Frame& answer,
                                     std::optional<int64_t> requestIncarnation)>;

  // `line` is the device already opened at start-up.
  LineWorker(LineConfig config, std::unique_ptr<SerialLine> line, Publish publish,
             WorkerTimings timings = {});
  ~LineWorker();  // stops the thread and waits for its current transaction
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Queues a request; called by the broker connection's delivery thread.
  void submit(LineRequest request);

 private:
  void run(std::stop_token stop);
  void serve(const LineRequest& request);
  void reportHeard(uint8_t slave, const Exchange& exchange);
  void reopen(std::stop_token stop);
  std::chrono::milliseconds longestWait() const;

  LineConfig config_;
  WorkerTimings timings_;
  Publish publish_;
  RequestQueue queue_;
  std::unique_ptr<SerialLine> line_;  // none while the device is lost
  std::string lossReason_;
  bool echoReported_ = false;
  std::jthread thread_;
};

}  // namespace quillmar::busgw
