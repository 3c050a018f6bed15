// The polling cycle with the real message handler. The requester is replaced at
// its interface by a scripted gateway that answers through handler.Handle, and the
// InfluxDB writer by one that records the points it is given.
#include "poller/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "log/log.h"
#include "modbus/modbus_frame.h"
#include "support/process.h"
#include "support/records.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine of the poller to its end on an executor of the calling
// thread, the way the service runs it on its network executor.
void runToEnd(boost::asio::awaitable<void> task) {
  // The context has no other work, so run returns as soon as the coroutine and what it started
  // have ended.
  boost::asio::io_context io;
  // The handler is called inside run, so an exception rethrown here leaves run and reaches the
  // test. Without this a failed coroutine would look like one that ended well.
  boost::asio::co_spawn(io, std::move(task), [](const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
}

// Wraps a frame in the JSON of the broker messages, its bytes as decimal numbers: the bytes 1, 4,
// 8 become "value":[1,4,8]. The doubled braces are how fmt writes a single one.
std::string envelope(const Frame& frame) {
  return fmt::format("{{\"data\":{{\"modbus_frame\":{{\"value\":[{}],\"unit\":\"RAW\"}}}}}}",
                     fmt::join(frame, ","));
}

Frame responseFrame(uint8_t slave, const std::vector<float>& values, uint8_t extraBytes = 0,
                    uint8_t function = kReadInputRegisters) {
  Frame frame{slave, function, static_cast<uint8_t>(values.size() * 4 + extraBytes)};
  for (float v : values) appendFloat32(frame, v);
  for (uint8_t i = 0; i < extraBytes; ++i) frame.push_back(0);
  appendCrc16(frame);
  return frame;
}

struct Request {
  std::string segment;
  uint8_t slave;
  uint16_t regAddr;
  uint16_t count;
  uint8_t function = kReadInputRegisters;
};

// Plays the gateway: the echo of each request, then the answer its script gives
// (none for a silent meter), both delivered through the handler as the broker would.
class ScriptedGateway : public RegisterReader {
 public:
  using Answer = std::function<std::optional<std::vector<float>>(const Request&)>;

  // The handler is kept by reference and must outlive the gateway.
  ScriptedGateway(handler& h, Answer answer) : handler_(h), answer_(std::move(answer)) {}

  Status ReadInputRegisters(const std::string& segment, uint8_t slave, uint16_t regAddr,
                            uint16_t count) override {
    return play({segment, slave, regAddr, count, kReadInputRegisters});
  }
  Status ReadRegisters(uint8_t function, const std::string& segment, uint8_t slave,
                       uint16_t regAddr, uint16_t count,
                       const std::shared_ptr<AnswerWait<Readings>>& answer) override {
    Status published = play({segment, slave, regAddr, count, function});
    if (published) answer->publicationDone(std::nullopt);
    return published;
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::optional<std::string> publishError_;
  // Start addresses the meter refuses, with the exception code it answers.
  std::map<uint16_t, uint8_t> exceptions_;

 private:
  Status play(const Request& request) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (publishError_) return Error(*publishError_);
    const auto& [segment, slave, regAddr, count, function] = request;
    std::string topic = fmt::format("gw/{}/0x{:02x}", segment, slave);
    handler_.Handle(
        {.topic = topic, .payload = envelope(buildReadFrame(slave, function, regAddr, count))});
    std::string answerTopic = fmt::format("gw/{}/rx/{:02x}", segment, slave);
    if (auto refused = exceptions_.find(regAddr); refused != exceptions_.end()) {
      Frame exception{slave, static_cast<uint8_t>(function | 0x80), refused->second};
      appendCrc16(exception);
      handler_.Handle({.topic = answerTopic, .payload = envelope(exception)});
    } else if (auto values = answer_(request)) {
      // One register asked for gives two data bytes: a response without values.
      uint8_t extra = count % 2 == 1 ? 2 : 0;
      handler_.Handle({.topic = answerTopic,
                       .payload = envelope(responseFrame(slave, *values, extra, function))});
    }
    return {};
  }

  handler& handler_;
  Answer answer_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

class RecordingWriter : public PointWriter {
 public:
  void asyncWrite(std::stop_token, InfluxPoint point, WriteDone done) override {
    std::optional<Error> failure;
    {
      std::lock_guard lock(mu_);
      points_.push_back(std::move(point));
      if (error_) failure = Error(*error_);
    }
    if (failure) return done(*failure);
    done({});
  }
  std::vector<InfluxPoint> points() {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::optional<std::string> error_;

 private:
  std::mutex mu_;
  std::vector<InfluxPoint> points_;
};

Register entry(std::string name, std::string type, uint16_t address, uint16_t count) {
  return testing::makeRegister(std::move(name), std::move(type), address, count);
}

Register input(std::string name, uint16_t address, uint16_t count) {
  return entry(std::move(name), "input", address, count);
}

DeviceConfig device(int64_t slave, std::string name, std::vector<Register> registers,
                    std::string segment = "bus1") {
  DeviceConfig d;
  d.SlaveAddress = slave;
  d.Name = std::move(name);
  d.Segment = std::move(segment);
  d.Registers = std::move(registers);
  return d;
}

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines can come from the thread that runs the poller while the test reads them, hence the
    // lock.
    logger.captureForTesting([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      // Keeps only the message, newline included. The search for the separator starts at index 9,
      // so one that begins earlier in the line is passed over, and the 2 skips the separator
      // itself.
      logLines_.emplace_back(line.substr(line.find(": ", 9) + 2));
    });
  }
  // The capture holds a pointer to this fixture and has to be gone before the fixture is.
  void TearDown() override { logger.captureForTesting({}); }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return logLines_;
  }

  // Builds the handler, gateway and poller for these devices.
  void build(std::vector<DeviceConfig> devices, ScriptedGateway::Answer answer) {
    // Handler and poller get the same devices, one through the configuration and one directly. A
    // test may call build again, but only when no cycle is running, since the assignments below
    // destroy the objects the former poller works with.
    config_.Devices = devices;
    config_.InfluxOrg = "home";
    config_.InfluxBucket = "meters";
    handler_ = std::make_unique<handler>(config_, [](std::string_view) {});
    gateway_ = std::make_unique<ScriptedGateway>(*handler_, std::move(answer));
    // With an hour between cycles, a test that calls Run sees exactly one cycle unless it makes a
    // poller with a shorter interval.
    poller_ = std::make_unique<Poller>(*gateway_, *handler_, writer_, config_, devices, 1h);
    // Each silent register costs its cycle this long, so it is kept short.
    poller_->setResponseTimeout(50ms);
  }

  Config config_;
  RecordingWriter writer_;
  // Members are destroyed in reverse order: the poller goes first, then the gateway and the
  // handler it refers to.
  std::unique_ptr<handler> handler_;
  std::unique_ptr<ScriptedGateway> gateway_;
  std::unique_ptr<Poller> poller_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

// Keeps the order of the fields, so the comparisons check that as well as names and values.
std::vector<std::pair<std::string, float>> fieldsOf(const InfluxPoint& point) {
  return {point.fields().begin(), point.fields().end()};
}

TEST_F(PollerTest, OneCycleGathersEveryReadingOfADeviceIntoOnePoint) {
  DeviceConfig house = device(1, "house",
                              {input("L1 Voltage", 0, 4), entry("Setpoint", "holding", 100, 2),
                               entry("Relay", "coil", 7, 1), input("Again L2", 2, 2)});
  DeviceConfig pump = device(2, "pump", {input("Power", 48, 2)}, "bus2");
  build({house, pump}, [](const Request& r) -> std::optional<std::vector<float>> {
    if (r.slave == 1 && r.regAddr == 0) return std::vector<float>{230.0f, 229.5f};
    if (r.slave == 1 && r.regAddr == 2) return std::vector<float>{231.0f};
    return std::vector<float>{1500.0f};
  });

  runToEnd(poller_->poll(std::stop_token{}));

  auto points = writer_.points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].measurement(), "house");
  // Both values of the first block become fields; the later block's reading of
  // the same name replaces the value in place.
  using Fields = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(fieldsOf(points[0]),
            (Fields{{"L1 Voltage", 230.0f}, {"Again L2", 231.0f}, {"Setpoint", 1500.0f}}));
  EXPECT_EQ(fieldsOf(points[1]), (Fields{{"Power", 1500.0f}}));
  EXPECT_EQ(points[0].timestampNanos(), points[1].timestampNanos());

  auto requests = gateway_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].function, kReadHoldingRegisters);
  EXPECT_EQ(requests[2].function, kReadInputRegisters);
  EXPECT_EQ(requests[3].segment, "bus2");
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"skipping register house/Relay: type \"coil\" is not read\n"});
}

// The meter's refusal ends the wait at once, with the entry and the exception
// named; the next entry is asked at once, and the refused one is not asked again.
TEST_F(PollerTest, AnExceptionAnswerEndsTheWaitWithOneLineAndNoField) {
  DeviceConfig meter =
      device(3, "meter",
             {input("Missing", 500, 2), entry("Odd", "holding", 600, 2), input("Answered", 20, 2)});
  build({meter}, [](const Request&) { return std::optional(std::vector<float>{50.0f}); });
  gateway_->exceptions_ = {{500, 0x02}, {600, 0x0C}};
  poller_->setResponseTimeout(1h);  // a wait that ran into its time-out would never end

  runToEnd(poller_->poll(std::stop_token{}));
  ASSERT_EQ(writer_.points().size(), 1u);
  using Fields = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(fieldsOf(writer_.points()[0]), (Fields{{"Answered", 50.0f}}));
  EXPECT_EQ(gateway_->requests().size(), 3u);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "poll meter/Missing: answered with exception 0x02 (illegal data address)\n",
                "poll meter/Odd: answered with exception 0x0c\n"}));
}

TEST_F(PollerTest, TheSameSlaveOnTwoSegmentsKeepsItsOwnNamesAndFactors) {
  // Both devices have slave address 1 and a register at address 0, so only the segment tells their
  // answers apart. A mix-up would show in the name and in the factor: 5.0 from bus2 has to become
  // 50.0.
  Register houseV = testing::makeRegister("House V", "input", 0, 2, 1.0f, "V");
  Register garageV = testing::makeRegister("Garage V", "input", 0, 2, 10.0f, "V");
  build({device(1, "house", {houseV}, "bus1"), device(1, "garage", {garageV}, "bus2")},
        [](const Request& r) {
          return std::optional(std::vector<float>{r.segment == "bus1" ? 231.6f : 5.0f});
        });
  runToEnd(poller_->poll(std::stop_token{}));
  auto points = writer_.points();
  ASSERT_EQ(points.size(), 2u) << fmt::format("{}", fmt::join(logLines(), ""));
  using Fields = std::vector<std::pair<std::string, float>>;
  EXPECT_EQ(fieldsOf(points[0]), (Fields{{"House V", 231.6f}}));
  EXPECT_EQ(fieldsOf(points[1]), (Fields{{"Garage V", 50.0f}}));
}

TEST_F(PollerTest, FailuresAreLoggedPerEntryAndADeviceWithoutFieldsIsNotWritten) {
  DeviceConfig meter = device(
      3, "meter", {input("Silent", 0, 2), input("One register", 10, 1), input("Answered", 20, 2)});
  build({meter}, [](const Request& r) -> std::optional<std::vector<float>> {
    if (r.regAddr == 0) return std::nullopt;
    // An answer without values, from an entry of a single register: it ends the wait but gives no
    // field.
    if (r.regAddr == 10) return std::vector<float>{};
    return std::vector<float>{50.0f};
  });

  runToEnd(poller_->poll(std::stop_token{}));
  ASSERT_EQ(writer_.points().size(), 1u);
  EXPECT_EQ(fieldsOf(writer_.points()[0]).size(), 1u);
  // The empty answer counts as an answer: only the silent entry times out.
  EXPECT_EQ(logLines(), std::vector<std::string>{"timeout waiting for response: meter/Silent\n"});

  // In the second cycle each request fails at once, so three "poll" lines join the one time-out
  // line and nothing is waited for.
  gateway_->publishError_ = "not Connected";
  // Would add a line about the write if one were tried, and so break the count of four below.
  writer_.error_ = "unauthorized: unauthorized access";
  runToEnd(poller_->poll(std::stop_token{}));
  EXPECT_EQ(writer_.points().size(), 1u) << "no fields, so no write";
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "poll meter/Silent: not Connected\n");
  EXPECT_EQ(lines[3], "poll meter/Answered: not Connected\n");
}

TEST_F(PollerTest, AFailedWriteIsLoggedWithTheDeviceName) {
  DeviceConfig meter = device(1, "meter", {input("V", 0, 2)});
  build({meter}, [](const Request&) { return std::optional(std::vector<float>{1.0f}); });
  // The store's error is passed on as it is, after the device name; the repeated "unauthorized" is
  // part of its own text.
  writer_.error_ = "unauthorized: unauthorized access";
  runToEnd(poller_->poll(std::stop_token{}));
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"influx write meter: unauthorized: unauthorized access\n"});
}

TEST_F(PollerTest, CancellationDuringAWaitEndsTheCycleWithoutAWrite) {
  DeviceConfig first = device(1, "first", {input("V", 0, 2)});
  DeviceConfig silent = device(2, "silent", {input("A", 0, 2), input("B", 2, 2)});
  DeviceConfig never = device(3, "never", {input("V", 0, 2)});
  build({first, silent, never}, [](const Request& r) -> std::optional<std::vector<float>> {
    if (r.slave == 1) return std::vector<float>{1.0f};
    return std::nullopt;
  });
  // So long that only the cancellation can end the wait within the test.
  poller_->setResponseTimeout(1h);

  std::stop_source ctx;
  std::thread cycle([&] { runToEnd(poller_->poll(ctx.get_token())); });
  // The second request is the one for silent/A, which gets no answer. The stop thus comes when the
  // first device is finished and the second has nothing to write.
  ASSERT_TRUE(testing::waitUntil([&] { return gateway_->requests().size() == 2; }));
  ctx.request_stop();
  cycle.join();  // a wait of an hour ends at once

  EXPECT_EQ(gateway_->requests().size(), 2u) << "no request after the cancellation";
  ASSERT_EQ(writer_.points().size(), 1u);
  EXPECT_EQ(writer_.points()[0].measurement(), "first");
  // A wait that was cancelled is not reported as a time-out.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(PollerTest, RunPollsAtOnceThenEveryIntervalUntilCancelled) {
  DeviceConfig meter = device(1, "meter", {input("V", 0, 2)});
  build({meter}, [](const Request&) { return std::optional(std::vector<float>{1.0f}); });
  // Replaces the poller from build, whose interval of an hour would allow only one cycle.
  poller_ = std::make_unique<Poller>(*gateway_, *handler_, writer_, config_, config_.Devices, 20ms);

  std::stop_source ctx;
  std::atomic<bool> returned = false;
  std::thread run([&] {
    runToEnd(poller_->Run(ctx.get_token()));
    returned = true;
  });
  // The first point needs no tick, but the third needs two, so this shows both the immediate start
  // and the repetition.
  ASSERT_TRUE(testing::waitUntil([&] { return writer_.points().size() >= 3; }));
  ctx.request_stop();
  // This wait has a bound and join has none, so a Run that ignores the stop is reported here
  // first.
  ASSERT_TRUE(testing::waitUntil([&] { return returned.load(); }));
  run.join();
}

TEST_F(PollerTest, EachRunOfCyclesLongerThanTheIntervalIsToldOnceWithTheCycleLength) {
  // Three entries of one meter, each cycle: cycles 0-2 and 5-6 get no answer
  // and take three time-outs (150 ms), longer than the 100 ms interval; the
  // others are answered at once.
  DeviceConfig meter = device(1, "meter", {input("A", 0, 2), input("B", 2, 2), input("C", 4, 2)});
  std::atomic<int> requests = 0;
  build({meter}, [&](const Request&) -> std::optional<std::vector<float>> {
    const int cycle = requests++ / 3;
    if (cycle <= 2 || cycle == 5 || cycle == 6) return std::nullopt;
    return std::vector<float>{1.0f};
  });
  poller_ =
      std::make_unique<Poller>(*gateway_, *handler_, writer_, config_, config_.Devices, 100ms);
  poller_->setResponseTimeout(50ms);

  std::stop_source ctx;
  std::thread run([&] { runToEnd(poller_->Run(ctx.get_token())); });
  ASSERT_TRUE(testing::waitUntil([&] { return requests.load() >= 9 * 3; }));
  ctx.request_stop();
  run.join();

  std::vector<std::string> overruns;
  for (const std::string& line : logLines()) {
    if (line.starts_with("cycle took ")) overruns.push_back(line);
  }
  ASSERT_EQ(overruns.size(), 2u) << ::testing::PrintToString(logLines());
  for (const std::string& line : overruns) {
    EXPECT_TRUE(std::regex_match(
        line, std::regex("cycle took [0-9.]+s, longer than the sample rate of 0\\.1s: cycles "
                         "run back to back\n")))
        << line;
  }
}

// A poller that ended on an exception would leave a service that stays
// connected and polls nothing: the process ends with the reason instead.
TEST_F(PollerTest, AnExceptionInThePollerEndsTheProcessWithItsReason) {
  DeviceConfig meter = device(1, "meter", {input("V", 0, 2)});
  build({meter}, [](const Request&) { return std::optional(std::vector<float>{1.0f}); });
  // The observer is called from within the cycle, which makes it a simple way to raise an
  // exception inside the poller.
  poller_->setCycleObserver(
      [](const CycleReport&) { throw std::runtime_error("observer on fire"); });
  // This style runs the test program anew for the child process instead of going on from a fork,
  // which matters where threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process. A poller that survives the exception comes to the end of
  // the 30 seconds and exits with 0, which fails the expected code 1 instead of hanging.
  EXPECT_EXIT(
      {
        boost::asio::io_context io;
        poller_->start(io.get_executor(), std::stop_token{});
        io.run_for(30s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "poller stopped: observer on fire");
}

// A store that hangs holds the poller, never the executor it runs on: the
// broker connection shares it.
TEST_F(PollerTest, AHangingWriteLeavesTheExecutorFree) {
  // Its outcome comes only when the test releases it, from the test's thread.
  class HangingWriter : public PointWriter {
   public:
    void asyncWrite(std::stop_token, InfluxPoint, WriteDone done) override {
      std::lock_guard lock(mu);
      pending = std::move(done);
      changed.notify_all();
    }
    std::mutex mu;
    std::condition_variable changed;
    WriteDone pending;
  } hanging;
  DeviceConfig meter = device(1, "meter", {input("V", 0, 2)});
  build({meter}, [](const Request&) { return std::optional(std::vector<float>{1.0f}); });
  poller_ = std::make_unique<Poller>(*gateway_, *handler_, hanging, config_, config_.Devices, 1h);

  boost::asio::io_context io;
  boost::asio::co_spawn(io, poller_->poll(std::stop_token{}), [](const std::exception_ptr&) {});
  std::atomic<bool> executorRan = false;
  std::thread loop([&] { io.run(); });
  PointWriter::WriteDone release;
  {
    std::unique_lock lock(hanging.mu);
    ASSERT_TRUE(hanging.changed.wait_for(lock, 30s, [&] { return bool(hanging.pending); }));
    release = std::move(hanging.pending);
  }
  boost::asio::post(io, [&] { executorRan = true; });
  EXPECT_TRUE(testing::waitUntil([&] { return executorRan.load(); }));
  release({});
  loop.join();  // the cycle ends once the write has
}

// The first request waits for the first subscription's outcome; without one
// within the bound the poller starts anyway, and opens the gate for the
// others who wait on it.
TEST_F(PollerTest, TheFirstRequestWaitsForTheStartGate) {
  DeviceConfig meter = device(1, "meter", {input("V", 0, 2)});
  struct Case {
    bool opened;
    std::chrono::nanoseconds bound;
    std::vector<std::string> lines;
  };
  // In the second case nobody opens the gate, and the poller has to do so itself after 10 ms. The
  // log line gives the bound in whole seconds, hence 0 s.
  const Case cases[] = {
      {true, 1h, {}},
      {false, 10ms, {"no subscription outcome within 0 s: polling anyway\n"}},
  };
  for (const Case& c : cases) {
    logLines_.clear();
    build({meter}, [](const Request&) { return std::optional(std::vector<float>{1.0f}); });
    auto gate = std::make_shared<StartGate>();
    std::atomic<bool> notified = false;
    // Stands for the others who wait on the gate. In the second case only the poller can cause
    // this call.
    gate->whenOpen([&] { notified = true; });
    poller_->setStartGate(gate, c.bound);
    // The writer is shared by both cases and keeps its points, so the new one is counted from
    // here.
    size_t pointsBefore = writer_.points().size();

    boost::asio::io_context io;
    std::stop_source ctx;
    // Spawned before the thread starts to run the context, which puts the poller's first step
    // ahead of what is posted below.
    boost::asio::co_spawn(io, poller_->Run(ctx.get_token()), [](const std::exception_ptr& failure) {
      if (failure) std::rethrow_exception(failure);
    });
    std::thread run([&] { io.run(); });
    if (c.opened) {
      // Posted after the poller's start, so it runs once the poller has
      // waited: one that passed the gate by would have asked by then.
      std::atomic<bool> pollerWaited = false;
      boost::asio::post(io, [&] { pollerWaited = true; });
      EXPECT_TRUE(testing::waitUntil([&] { return pollerWaited.load(); }));
      EXPECT_TRUE(gateway_->requests().empty()) << "a request before the subscription";
      gate->open();
    }
    EXPECT_TRUE(testing::waitUntil([&] { return writer_.points().size() == pointsBefore + 1; }));
    EXPECT_TRUE(notified);
    // After its cycle Run would sleep for an hour; the stop ends it, which leaves the context
    // without work and lets the thread finish.
    ctx.request_stop();
    run.join();
    EXPECT_EQ(logLines(), c.lines);
  }
}

TEST_F(PollerTest, CancellationWhileWaitingForTheStartGateEndsRunWithoutARequest) {
  build({device(1, "meter", {input("V", 0, 2)})},
        [](const Request&) { return std::optional(std::vector<float>{1.0f}); });
  poller_->setStartGate(std::make_shared<StartGate>(), 1h);
  std::stop_source ctx;
  std::thread run([&] { runToEnd(poller_->Run(ctx.get_token())); });
  // The stop may come before Run has reached the gate or while it waits there. Either way it has
  // to end without a request.
  ctx.request_stop();
  run.join();  // a bound of an hour ends at once
  EXPECT_TRUE(gateway_->requests().empty());
}

// The wait for the gate holds the poller, never the executor it runs on: the
// broker connection shares it.
TEST_F(PollerTest, WaitingForTheStartGateLeavesTheExecutorFree) {
  build({device(1, "meter", {input("V", 0, 2)})},
        [](const Request&) { return std::optional(std::vector<float>{1.0f}); });
  auto gate = std::make_shared<StartGate>();
  poller_->setStartGate(gate, 1h);
  boost::asio::io_context io;
  std::stop_source ctx;
  boost::asio::co_spawn(io, poller_->Run(ctx.get_token()), [](const std::exception_ptr&) {});
  std::thread loop([&] { io.run(); });
  std::atomic<bool> executorRan = false;
  // If the wait blocked the thread of the context, this would not run until the gate opened, and
  // nobody opens it before the check.
  boost::asio::post(io, [&] { executorRan = true; });
  EXPECT_TRUE(testing::waitUntil([&] { return executorRan.load(); }));
  EXPECT_TRUE(gateway_->requests().empty()) << "a request before the subscription";
  // Opened from the test's thread while the context runs on another, so the waiting poller has to
  // be woken across threads.
  gate->open();
  EXPECT_TRUE(testing::waitUntil([&] { return writer_.points().size() == 1; }));
  ctx.request_stop();
  loop.join();
}

// After each cycle: values read, time-outs, and how the last write went, also
// when this cycle wrote nothing.
TEST_F(PollerTest, EachCycleIsReportedWithItsValuesTimeOutsAndTheLastWrite) {
  DeviceConfig meter = device(1, "meter", {input("Two", 0, 4), input("Silent", 10, 2)});
  // The script reads this by reference, so the third cycle can be made silent without building a
  // new poller.
  bool answer = true;
  build({meter}, [&](const Request& r) -> std::optional<std::vector<float>> {
    if (!answer || r.regAddr == 10) return std::nullopt;
    return std::vector<float>{1.0f, 2.0f};
  });
  std::vector<CycleReport> reports;
  poller_->setCycleObserver([&](const CycleReport& r) { reports.push_back(r); });

  // The three cycles are a failed write, a good one, and one with no values and so nothing to
  // write.
  writer_.error_ = "unauthorized: unauthorized access";
  runToEnd(poller_->poll(std::stop_token{}));
  writer_.error_.reset();
  runToEnd(poller_->poll(std::stop_token{}));
  answer = false;
  runToEnd(poller_->poll(std::stop_token{}));

  ASSERT_EQ(reports.size(), 3u);
  // Four registers were asked for, but values are counted, and each takes two registers.
  EXPECT_EQ(reports[0].valuesRead, 2u);
  EXPECT_EQ(reports[0].timeouts, 1u);
  EXPECT_EQ(reports[0].lastWriteSucceeded, false);
  EXPECT_EQ(reports[1].lastWriteSucceeded, true);
  EXPECT_EQ(reports[2].valuesRead, 0u);
  // With the script silent, both entries time out, not only the one at address 10.
  EXPECT_EQ(reports[2].timeouts, 2u);
  EXPECT_EQ(reports[2].lastWriteSucceeded, true) << "no write in this cycle: the last one counts";
  // The recording writer keeps no queue, so the report gives no number rather than zero.
  EXPECT_EQ(reports[2].pointsWaiting, std::nullopt);
  // The start in the report is the very time stamped on the cycle's points. The first point is
  // there to compare although its write failed, as the writer records before it returns the error.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::nanoseconds>(reports[0].started.time_since_epoch())
          .count(),
      writer_.points()[0].timestampNanos());
}

}  // namespace
}  // namespace quillmar
