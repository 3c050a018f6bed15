#include "poller/poller.h"

#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "poller/tick_schedule.h"

namespace quillmar {

namespace {

// Waits until `deadline` unless ctx is cancelled first; false when cancelled.
bool sleepUntil(std::stop_token ctx, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  return !wake.wait_until(lock, ctx, deadline, [] { return false; }) && !ctx.stop_requested();
}

}  // namespace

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

void Poller::waitForStartGate(std::stop_token ctx) {
  if (!startGate_) return;
  if (!startGate_->waitFor(ctx, startGateBound_) && !ctx.stop_requested()) {
    logger.printf("no subscription outcome within {} s: polling anyway",
                  std::chrono::duration_cast<std::chrono::seconds>(startGateBound_).count());
  }
  startGate_->open();
}

void Poller::Run(std::stop_token ctx) {
  waitForStartGate(ctx);
  if (ctx.stop_requested()) return;
  poll(ctx);
  // The ticker starts only after the first cycle, so the second cycle begins one
  // interval after the first one ended.
  TickSchedule ticks(std::chrono::steady_clock::now(), interval_);
  while (!ctx.stop_requested()) {
    auto next = ticks.takeNext(std::chrono::steady_clock::now());
    progress_->setIdle(true);
    bool ticked = sleepUntil(ctx, next);
    progress_->setIdle(false);
    if (!ticked) return;
    poll(ctx);
  }
}

void Poller::poll(std::stop_token ctx) {
  const auto cycleTimestamp = std::chrono::system_clock::now();
  CycleReport report;
  report.started = cycleTimestamp;
  for (const DeviceConfig& device : devices_) {
    bool cancelled = false;
    pollDevice(ctx, device, cycleTimestamp, cancelled, report);
    if (cancelled) return;
  }
  if (!cycleObserver_) return;
  report.lastWriteSucceeded = lastWriteSucceeded_;
  report.pointsWaiting = writeAPI_.pointsWaiting();
  cycleObserver_(report);
}

void Poller::pollDevice(std::stop_token ctx, const DeviceConfig& device,
                        std::chrono::system_clock::time_point cycleTimestamp, bool& cancelled,
                        CycleReport& report) {
  InfluxPoint point(device.Name, cycleTimestamp);
  bool hasFields = false;

  for (const Register& entry : device.Registers) {
    if (entry.Type != "input") {
      logger.printf("skipping holding register {}/{} (FC3 not implemented)", device.Name,
                    entry.Name);
      continue;
    }
    // Registered before the publish: an answer may arrive before the publish returns.
    auto respCh = handler_.waitForResponse(device.Segment, device.SlaveAddress);
    // The publication's outcome comes with the answer: one wait for both.
    Status published = requester_.ReadInputRegisters(
        device.Segment, static_cast<uint8_t>(device.SlaveAddress & 0xff), entry.Address,
        entry.Count, respCh);
    progress_->step();
    if (!published) {
      logger.printf("poll {}/{}: {}", device.Name, entry.Name, published.error().message());
      continue;
    }
    auto taken = respCh->takeAnswer(
        ctx, std::chrono::duration_cast<OneSlot<Readings>::Clock::duration>(responseTimeout_));
    progress_->step();
    switch (taken.outcome) {
      case OneSlot<Readings>::Outcome::publicationFailed:
        logger.printf("poll {}/{}: {}", device.Name, entry.Name, taken.error->message());
        break;
      case OneSlot<Readings>::Outcome::cancelled:
        cancelled = true;
        return;  // the point of the device at hand is dropped unwritten
      case OneSlot<Readings>::Outcome::timeout:
        logger.printf("timeout waiting for response: {}/{}", device.Name, entry.Name);
        ++report.timeouts;
        break;
      case OneSlot<Readings>::Outcome::value:
        report.valuesRead += taken.value->size();
        for (const Reading& reading : *taken.value) {
          point.SetField(reading.Name, reading.Value);
          hasFields = true;
        }
        break;
    }
  }

  if (!hasFields) return;
  Status written = writeAPI_.Write(ctx, point);
  progress_->step();
  lastWriteSucceeded_ = written.ok();
  if (!written) logger.printf("influx write {}: {}", device.Name, written.error().message());
}

}  // namespace quillmar
