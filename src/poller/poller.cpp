/*
 * Polls the registers of the configured devices in cycles, one request at a time, and writes the
 * readings of each device as one point. Run is a coroutine that waits for the start gate, polls
 * once, then alternates between sleeping until the next tick and another cycle. Requests, answers
 * and writes are awaited rather than blocked on, so other work on the executor goes on meanwhile.
 * Progress is marked along the way for the heartbeat, and a stop request ends the loop at its next
 * check.
 */
#include "poller/poller.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "core/text.h"
#include "exchange/answer_wait.h"
#include "log/log.h"
#include "poller/executor_waits.h"
#include "poller/tick_schedule.h"

namespace quillmar {

namespace asio = boost::asio;

Poller::Poller(RegisterReader& requester, handler& responses, PointWriter& writeAPI,
               const Config& cfg, std::vector<DeviceConfig> devices,
               std::chrono::nanoseconds interval)
    : requester_(requester),
      handler_(responses),
      writeAPI_(writeAPI),
      org_(cfg.InfluxOrg),
      bucket_(cfg.InfluxBucket),
      devices_(std::move(devices)),
      interval_(interval) {}

Poller NewPoller(RegisterReader& requester, handler& responses, PointWriter& writeAPI,
                 const Config& cfg, std::vector<DeviceConfig> devices,
                 std::chrono::nanoseconds interval) {
  return Poller(requester, responses, writeAPI, cfg, std::move(devices), interval);
}

void Poller::start(asio::any_io_executor executor, std::stop_token ctx) {
  // A poller that ended on an exception would leave a service that stays
  // connected and polls nothing: the process ends with the reason instead,
  // and is restarted.
  asio::co_spawn(std::move(executor), Run(std::move(ctx)), [](const std::exception_ptr& failure) {
    // A Run that returned normally, as it does on a stop request, needs no action.
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      fatalf("poller stopped: {}", error.what());
    }
  });
}

asio::awaitable<void> Poller::waitForStartGate(std::stop_token ctx) {
  if (!startGate_) co_return;
  // A step like any other for the heartbeat: bounded by the dial time-out.
  const bool opened = co_await awaitOpen(*startGate_, ctx, startGateBound_);
  progress_->step();
  if (!opened && !ctx.stop_requested()) {
    logger.warnf("no subscription outcome within {} s: polling anyway",
                 std::chrono::duration_cast<std::chrono::seconds>(startGateBound_).count());
  }
  // Reached after a time-out or a stop as well, so the gate is open whichever way the wait ended.
  startGate_->open();
}

asio::awaitable<void> Poller::Run(std::stop_token ctx) {
  co_await waitForStartGate(ctx);
  // A stop during the gate wait also ends it, so this check keeps a first cycle from starting.
  if (ctx.stop_requested()) co_return;
  co_await timedPoll(ctx);
  // The ticker starts only after the first cycle, so the second cycle begins one
  // interval after the first one ended.
  TickSchedule ticks(std::chrono::steady_clock::now(), interval_);
  while (!ctx.stop_requested()) {
    auto next = ticks.takeNext(std::chrono::steady_clock::now());
    // Taking no steps is legitimate from here until the tick; without this mark a sleep longer
    // than the heartbeat's period would look like a stuck poller. setBusy ends that allowance as
    // soon as the sleep returns, whether by tick or by stop.
    progress_->setIdleUntil(next);
    bool ticked = co_await sleepOnExecutorUntil(ctx, next);
    progress_->setBusy();
    if (!ticked) co_return;
    co_await timedPoll(ctx);
  }
}

asio::awaitable<void> Poller::timedPoll(std::stop_token ctx) {
  const auto began = std::chrono::steady_clock::now();
  co_await poll(ctx);
  // A cycle cut short by a stop says nothing about the usual length, so it is not judged.
  if (ctx.stop_requested()) co_return;
  const auto length = std::chrono::steady_clock::now() - began;
  const bool overran = length > interval_;
  // Warns at the start of a run of long cycles, not at each one: with an interval of 10 s, cycles
  // of 12, 13, 8 and 11 s warn at the first and the fourth.
  if (overran && !overrunning_) {
    logger.warnf("cycle took {}, longer than the sample rate of {}: cycles run back to back",
                 durationText(length), durationText(interval_));
  }
  overrunning_ = overran;
}

asio::awaitable<void> Poller::poll(std::stop_token ctx) {
  // Taken once, so the points of all devices in a cycle carry the same time, however long the
  // answers take.
  const auto cycleTimestamp = std::chrono::system_clock::now();
  CycleReport report;
  report.started = cycleTimestamp;
  const auto executor = co_await asio::this_coro::executor;
  AnswerWaiter<Readings> answers(executor);
  for (const DeviceConfig& device : devices_) {
    bool cancelled = co_await pollDevice(ctx, device, cycleTimestamp, answers, report);
    // An interrupted cycle leaves without calling the observer, so a partial count is not
    // reported.
    if (cancelled) co_return;
  }
  if (!cycleObserver_) co_return;
  report.pointsWaiting = writeAPI_.pointsWaiting();
  // A writer that reports waiting points is asked how its last write to the store went; for one
  // that reports none, the outcome of the last write made here stands.
  report.lastWriteSucceeded =
      report.pointsWaiting ? writeAPI_.lastStoreWriteSucceeded() : lastWriteSucceeded_;
  cycleObserver_(report);
}

// Returns true only when cancelled. A register that fails is logged and the next one is tried, so
// one bad answer costs neither the other registers nor the other devices.
asio::awaitable<bool> Poller::pollDevice(std::stop_token ctx, const DeviceConfig& device,
                                         std::chrono::system_clock::time_point cycleTimestamp,
                                         AnswerWaiter<Readings>& answers, CycleReport& report) {
  InfluxPoint point(device.Name, cycleTimestamp);
  bool hasFields = false;

  for (const Register& entry : device.Registers) {
    std::optional<uint8_t> function = readFunction(entry);
    if (!function) {
      logger.warnf("skipping register {}/{}: type {} is not read", device.Name, entry.Name,
                   quotedForLog(shortened(entry.Type)));
      continue;
    }
    // Registered before the publish: an answer may arrive before the publish returns.
    auto respCh = handler_.waitForResponse(device.Segment, device.SlaveAddress);
    // The publication's outcome comes with the answer: one wait for both.
    Status published = requester_.ReadRegisters(*function, device.Segment,
                                                static_cast<uint8_t>(device.SlaveAddress & 0xff),
                                                entry.Address, entry.Count, respCh);
    progress_->step();
    if (!published) {
      logger.errorf("poll {}/{}: {}", device.Name, entry.Name, published.error().message());
      // No request went out, so there is no answer to wait for.
      continue;
    }
    AnswerWait<Readings>::Taken taken = co_await answers.wait(respCh, ctx, responseTimeout_);
    progress_->step();
    switch (taken.outcome) {
      case AnswerWait<Readings>::Outcome::publicationFailed:
        logger.errorf("poll {}/{}: {}", device.Name, entry.Name, taken.error->message());
        break;
      case AnswerWait<Readings>::Outcome::refused:  // an answer like any other: no retry
        logger.errorf("poll {}/{}: {}", device.Name, entry.Name, taken.error->message());
        break;
      case AnswerWait<Readings>::Outcome::cancelled:
        co_return true;  // the point of the device at hand is dropped unwritten
      case AnswerWait<Readings>::Outcome::timeout:
        logger.errorf("timeout waiting for response: {}/{}", device.Name, entry.Name);
        ++report.timeouts;
        break;
      case AnswerWait<Readings>::Outcome::value:
        // Counts readings, not requests: an answer that holds three readings adds 3.
        report.valuesRead += taken.value->size();
        for (const Reading& reading : *taken.value) {
          point.SetField(reading.Name, reading.Value);
          hasFields = true;
        }
        break;
    }
  }

  // A device that gave no reading is not written, and lastWriteSucceeded_ keeps the outcome of an
  // earlier write.
  if (!hasFields) co_return false;
  Status written = co_await write(ctx, std::move(point));
  progress_->step();
  lastWriteSucceeded_ = written.ok();
  if (!written) logger.errorf("influx write {}: {}", device.Name, written.error().message());
  co_return false;
}

// One write through the writer, whose outcome may come on another thread: the
// poller goes on on its own executor.
asio::awaitable<Status> Poller::write(std::stop_token ctx, InfluxPoint point) {
  const auto executor = co_await asio::this_coro::executor;
  auto initiate = [this, &ctx, &point, executor](auto handler) {
    // The coroutine's completion handler can be moved but not copied; holding it by shared_ptr
    // lets the callback below be copied. The callback must come once, since calling the handler
    // uses it up.
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    writeAPI_.asyncWrite(ctx, std::move(point), [resume, executor](Status outcome) {
      // Posting brings the coroutine back to its own executor and keeps it from resuming inside
      // the writer's callback.
      asio::post(executor, [resume, outcome = std::move(outcome)]() mutable {
        (*resume)(std::move(outcome));
      });
    });
  };
  // The initiation runs once this coroutine is suspended, and its frame stays alive until the
  // handler is called, so ctx and point can be captured by reference.
  Status outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      initiate, asio::use_awaitable);
  co_return outcome;
}

}  // namespace quillmar
