
#include "exchange/response_handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "log/output_queue.h"
#include "modbus/envelope.h"
#include "modbus/modbus_frame.h"
#include "support/records.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

Frame responseFrame(uint8_t slave, std::initializer_list<float> values) {
  Frame frame{slave, 0x04, static_cast<uint8_t>(values.size() * 4)};
  for (float v : values) appendFloat32(frame, v);
  appendCrc16(frame);
  return frame;
}

Frame withCrc(Frame body) {
  appendCrc16(body);
  return body;
}

std::string envelopeOf(const Frame& frame, int64_t requestNumber = 0) {
  requestPayload envelope;
  envelope.Value = bytesToInts(frame);
  envelope.Incarnation = requestNumber;
  return *marshalRequest(envelope);
}

Register reg(uint16_t addr, std::string name, std::optional<float> factor, std::string unit) {
  return testing::makeRegister(std::move(name), "input", addr, 2, factor, std::move(unit));
}

// Feeds messages straight into a handler and collects what it prints and logs.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.captureForTesting([this](std::string_view line) { logLines.emplace_back(line); });
  }
  void TearDown() override { logger.captureForTesting({}); }

  void make(const Config& cfg) {
    h = std::make_unique<handler>(cfg,
                                  [this](std::string_view l) { readingLines.emplace_back(l); });
  }

  void send(std::string topic, std::string payload) {
    h->Handle(mqtt::Message{std::move(topic), std::move(payload)});
  }
  void sendFrame(std::string topic, const Frame& frame) {
    send(std::move(topic), envelopeOf(frame));
  }
  void echo(std::string topic, uint8_t slave, uint16_t regAddr, uint16_t count = 2) {
    sendFrame(std::move(topic), buildFC4Frame(slave, regAddr, count));
  }

  // Takes what the wait's slot holds right now; never waits.
  static std::optional<Readings> takeNow(AnswerWait<Readings>& wait) {
    return wait.slot().take(std::stop_token{}, std::chrono::steady_clock::now()).value;
  }

  std::unique_ptr<handler> h;
  std::vector<std::string> readingLines;
  std::vector<std::string> logLines;
};

Config oneMeter() {
  Config cfg;
  cfg.Devices.push_back(DeviceConfig{1, "meter-1", "seg1", {}});
  return cfg;
}

TEST_F(HandlerTest, EchoSetsTheStartAddressOfTheResponse) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  echo("gw/seg1/0x01", 1, 0x0034, 4);
  sendFrame("gw/seg1/rx/0x01", Frame{1, 4, 8, 0x43, 0x66, 0, 0, 0x43, 0x65, 0x80, 0, 0x02, 0x75});

  ASSERT_EQ(readingLines.size(), 2u);
  // 0x34 is the total power; the meter has no quantity at 0x36.
  EXPECT_EQ(readingLines[0].substr(10),
            " meter-1               Total Active Power                  230.000 W\n");
  EXPECT_EQ(readingLines[1].substr(10),
            " meter-1               reg:54                              229.500 \n");
  EXPECT_EQ(readingLines[0].substr(0, 10), readingLines[1].substr(0, 10));  // one time stamp

  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "Total Active Power");
  EXPECT_EQ((*got)[0].Unit, "W");
  EXPECT_EQ((*got)[0].Value, 230.0f);
  EXPECT_EQ((*got)[1].Name, "reg:54");
  EXPECT_EQ((*got)[1].Value, 229.5f);
  EXPECT_TRUE(logLines.empty());
}

TEST_F(HandlerTest, ResponseBeforeItsEchoUsesThePreviousStartAddress) {
  make(oneMeter());
  auto first = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", responseFrame(1, {230.0f}));  // no echo yet: address 0
  EXPECT_EQ((*takeNow(*first))[0].Name, "L1 Voltage");

  echo("gw/seg1/0x01", 1, 6);
  auto second = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", responseFrame(1, {1.5f}));  // answer to a request whose echo lags
  echo("gw/seg1/0x01", 1, 0x46);
  EXPECT_EQ((*takeNow(*second))[0].Name, "L1 Current");
}

TEST_F(HandlerTest, LateResponseGoesToTheNextWaitWithTheNewestEcho) {
  make(oneMeter());
  auto timedOut = h->waitForResponse("seg1", 1);
  echo("gw/seg1/0x01", 1, 0);
  auto next = h->waitForResponse("seg1", 1);
  echo("gw/seg1/0x01", 1, 0x46);
  sendFrame("gw/seg1/0x01", responseFrame(1, {230.0f}));  // the late answer to address 0

  EXPECT_FALSE(takeNow(*timedOut).has_value());
  std::optional<Readings> got = takeNow(*next);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Name, "Frequency");
}

TEST_F(HandlerTest, SecondResponsePrintsButIsDropped) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", responseFrame(1, {1.0f}));
  sendFrame("gw/seg1/0x01", responseFrame(1, {2.0f}));
  EXPECT_EQ(readingLines.size(), 2u);
  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Value, 1.0f);
  EXPECT_FALSE(takeNow(*h->waitForResponse("seg1", 1)).has_value());
}

// A gateway that delivers each numbered answer twice: the copy finds the wait
// served, and its number shows that nobody awaits it.
TEST_F(HandlerTest, ARepeatedNumberedAnswerIsPrintedOnce) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  wait->setRequestNumber(5);
  send("gw/seg1/0x01", envelopeOf(buildFC4Frame(1, 0, 2), 5));
  const Frame answer = responseFrame(1, {230.0f});
  send("gw/seg1/rx/0x01", marshalAnswer(answer, 5));
  send("gw/seg1/rx/0x01", marshalAnswer(answer, 5));

  EXPECT_EQ(readingLines.size(), 1u);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("unexpected answer from meter-1"), std::string::npos);
  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Value, 230.0f);
}

struct PairingCase {
  const char* label;
  uint8_t echoFunction;
  Frame answer;
  // What the pending wait ends with: readings named so, an exception text, or nothing.
  std::vector<std::string> names;
  std::string refusal;
  std::string logged;  // the start of the one log line's message, if any
};

// Input and holding registers are two address spaces, and an exception is an
// answer: each pairs only with an echo of its own function.
TEST_F(HandlerTest, AnswersAndExceptionsPairOnlyWithAnEchoOfTheirFunction) {
  Config cfg = oneMeter();
  cfg.Devices[0].Registers = {testing::makeRegister("Mode", "holding", 6, 2, 1.0f, ""),
                              testing::makeRegister("Current", "input", 6, 2, 1.0f, "A")};
  auto holdingAnswer = [](std::initializer_list<float> values) {
    Frame frame = responseFrame(1, values);
    frame[1] = kReadHoldingRegisters;
    frame.resize(frame.size() - 2);
    return withCrc(frame);
  };
  const PairingCase cases[] = {
      {"input answer", 4, responseFrame(1, {1.0f, 2.0f}), {"Current", "L2 Current"}, "", ""},
      // The built-in map names input registers only.
      {"holding answer", 3, holdingAnswer({1.0f, 2.0f}), {"Mode", "reg:8"}, "", ""},
      {"holding answer to an input request",
       4,
       holdingAnswer({1.0f, 2.0f}),
       {},
       "",
       "unexpected answer"},
      {"input answer to a holding request",
       3,
       responseFrame(1, {1.0f, 2.0f}),
       {},
       "",
       "unexpected answer"},
      {"input exception",
       4,
       withCrc({1, 0x84, 0x02}),
       {},
       "answered with exception 0x02 (illegal data address)",
       ""},
      {"holding exception",
       3,
       withCrc({1, 0x83, 0x0B}),
       {},
       "answered with exception 0x0b (gateway target device failed to respond)",
       ""},
      {"exception code without a name",
       4,
       withCrc({1, 0x84, 0x42}),
       {},
       "answered with exception 0x42",
       ""},
      {"holding exception to an input request",
       4,
       withCrc({1, 0x83, 0x02}),
       {},
       "",
       "unexpected answer"},
      {"exception with a bad CRC", 4, {1, 0x84, 0x02, 0, 0}, {}, "", "CRC mismatch"},
      {"exception frame of 6 bytes",
       4,
       withCrc({1, 0x84, 0x02, 0x00}),
       {},
       "",
       "unrecognised frame"},
  };
  for (const PairingCase& c : cases) {
    SCOPED_TRACE(c.label);
    make(cfg);
    readingLines.clear();
    logLines.clear();
    auto wait = h->waitForResponse("seg1", 1);
    sendFrame("gw/seg1/0x01", buildReadFrame(1, c.echoFunction, 6, 4));
    sendFrame("gw/seg1/rx/0x01", c.answer);

    OneSlot<Readings>::Taken taken =
        wait->slot().take(std::stop_token{}, std::chrono::steady_clock::now());
    if (!c.logged.empty()) {
      ASSERT_EQ(logLines.size(), 1u);
      EXPECT_NE(logLines[0].find(": " + c.logged), std::string::npos) << logLines[0];
      EXPECT_NE(logLines[0].find(" from meter-1: ["), std::string::npos) << logLines[0];
    } else {
      EXPECT_TRUE(logLines.empty()) << logLines[0];
    }
    std::vector<std::string> names;
    if (taken.value) {
      for (const Reading& r : *taken.value) names.push_back(r.Name);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(readingLines.size(), c.names.size());
    if (c.refusal.empty()) {
      EXPECT_NE(taken.outcome, OneSlot<Readings>::Outcome::refused);
    } else {
      ASSERT_EQ(taken.outcome, OneSlot<Readings>::Outcome::refused);
      EXPECT_EQ(taken.error->message(), c.refusal);
    }
  }
}

TEST_F(HandlerTest, ANumberedExceptionPairsAsAnyAnswerAndNobodysIsDropped) {
  make(oneMeter());
  const Frame refusal = withCrc({1, 0x84, 0x02});
  auto wait = h->waitForResponse("seg1", 1);
  wait->setRequestNumber(7);
  send("gw/seg1/0x01", envelopeOf(buildFC4Frame(1, 6, 2), 7));
  send("gw/seg1/rx/0x01", marshalAnswer(refusal, 6));  // an earlier request's
  EXPECT_FALSE(wait->slot().take(std::stop_token{}, std::chrono::steady_clock::now()).error);
  EXPECT_EQ(logLines.size(), 1u);

  send("gw/seg1/rx/0x01", marshalAnswer(refusal, 7));
  EXPECT_EQ(wait->slot().take(std::stop_token{}, std::chrono::steady_clock::now()).outcome,
            OneSlot<Readings>::Outcome::refused);
  // The served wait is gone: a copy is dropped without a word.
  send("gw/seg1/rx/0x01", marshalAnswer(refusal, 7));
  EXPECT_EQ(logLines.size(), 1u);
  EXPECT_TRUE(readingLines.empty());
}

// Each entry's own layout, the values of a block at its start address plus k
// times their width; integers scaled in double by the factor's decimal value.
TEST_F(HandlerTest, EntriesDecodeTheirDataTypeAndSwapAtDoublePrecision) {
  Config cfg = oneMeter();
  Register energy = testing::makeRegister("Energy", "holding", 0, 8, 0.01f, "kWh");
  energy.PreciseFactor = 0.01;
  energy.DataType = "int64";
  Register counts = testing::makeRegister("Counts", "input", 100, 3, 2.0f, "");
  counts.DataType = "uint16";
  counts.Swap = "byte";
  Register swapped = testing::makeRegister("Power", "input", 200, 2, 0.001f, "kW");
  swapped.Swap = "word";
  cfg.Devices[0].Registers = {energy, counts, swapped};
  make(cfg);

  auto ask = [&](uint8_t function, uint16_t addr, uint16_t count, Frame data) {
    auto wait = h->waitForResponse("seg1", 1);
    sendFrame("gw/seg1/0x01", buildReadFrame(1, function, addr, count));
    Frame answer{1, function, static_cast<uint8_t>(data.size())};
    answer.insert(answer.end(), data.begin(), data.end());
    sendFrame("gw/seg1/rx/0x01", withCrc(answer));
    std::optional<Readings> got = takeNow(*wait);
    return got.value_or(Readings{});
  };

  // 12345678901 and -2, big-endian.
  Readings holding =
      ask(kReadHoldingRegisters, 0, 8,
          {0, 0, 0, 0x02, 0xDF, 0xDC, 0x1C, 0x35, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
  ASSERT_EQ(holding.size(), 2u);
  EXPECT_EQ(holding[0].Value, 123456789.01);
  EXPECT_EQ(holding[1].Name, "reg:4");
  EXPECT_EQ(holding[1].Value, -2.0);
  EXPECT_EQ(readingLines[0].substr(10),
            " meter-1               Energy                           123456789.010 kWh\n");

  Readings words = ask(kReadInputRegisters, 100, 3, {0x34, 0x12, 0x01, 0x00, 0xFF, 0xFF});
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].Value, 2.0 * 0x1234);
  EXPECT_EQ(words[1].Name, "reg:101");
  EXPECT_EQ(words[1].Value, 1.0);
  EXPECT_EQ(words[2].Value, 65535.0);

  // A float32 entry keeps the float product, whatever its word order.
  Readings power = ask(kReadInputRegisters, 200, 2, {0x80, 0x00, 0x44, 0xBB});
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].Value, double{1500.0f * 0.001f});
  EXPECT_TRUE(logLines.empty());
}

TEST_F(HandlerTest, ResponseWithoutWholeValuesHandsOverAnEmptyList) {
  make(oneMeter());
  auto two = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", withCrc({1, 4, 2, 0x43, 0x66}));
  std::optional<Readings> got = takeNow(*two);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());

  auto six = h->waitForResponse("seg1", 1);  // N = 6: one value, two bytes left over
  sendFrame("gw/seg1/0x01", withCrc({1, 4, 6, 0x43, 0x66, 0, 0, 0xFF, 0xFF}));
  got = takeNow(*six);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Value, 230.0f);
  EXPECT_EQ(readingLines.size(), 1u);
}

// A preset block spans registers the model does not have: their values are
// neither printed nor handed over, the others keep their frame order.
TEST_F(HandlerTest, APresetBlockDropsWhatItsModelDoesNotHave) {
  Config cfg;
  DeviceConfig single{1, "garage", "seg1", {}};
  single.Meter = "SDM120";
  Register block = testing::makeRegister("SDM120 registers 0-9", "input", 0, 10);
  block.Preset = true;
  single.Registers.push_back(block);
  cfg.Devices.push_back(single);
  make(cfg);

  auto wait = h->waitForResponse("seg1", 1);
  echo("gw/seg1/0x01", 1, 0, 10);
  sendFrame("gw/seg1/rx/0x01", responseFrame(1, {230.0f, 0.0f, 0.0f, 5.0f, 0.0f}));
  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "Voltage");
  EXPECT_EQ((*got)[1].Name, "Current");
  EXPECT_EQ((*got)[1].Value, 5.0f);
  ASSERT_EQ(readingLines.size(), 2u);
  EXPECT_NE(readingLines[1].find(" garage                Current "), std::string::npos)
      << readingLines[1];
  EXPECT_TRUE(logLines.empty());
}

// An answer whose size does not fit the latest request of its slave is an
// answer to some other request: labelling it with this request's addresses
// would store one register's value under another's name.
TEST_F(HandlerTest, AnswerThatDoesNotFitTheLatestRequestIsDropped) {
  Config cfg = oneMeter();
  cfg.Devices.push_back(DeviceConfig{2, "meter-2", "seg1", {}});
  struct Case {
    const char* label;
    std::optional<uint16_t> echoedCount;      // of slave 1; nullopt: no echo yet
    std::optional<uint16_t> otherSlaveCount;  // an echo of slave 2 in between
    size_t answerValues;
    bool delivered;
  };
  const Case cases[] = {
      {"fits", 2, std::nullopt, 1, true},
      {"fits a larger request", 6, std::nullopt, 3, true},
      {"too long (an earlier request's answer)", 2, std::nullopt, 2, false},
      {"too short", 6, std::nullopt, 1, false},
      {"empty answer to a request", 2, std::nullopt, 0, false},
      {"before any echo", std::nullopt, std::nullopt, 2, true},
      {"another slave's echo does not count", 4, 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make(cfg);
    readingLines.clear();
    logLines.clear();
    auto wait = h->waitForResponse("seg1", 1);
    if (c.echoedCount) echo("gw/seg1/0x01", 1, 0, *c.echoedCount);
    if (c.otherSlaveCount) echo("gw/seg1/0x02", 2, 0, *c.otherSlaveCount);
    Frame answer{1, 4, static_cast<uint8_t>(4 * c.answerValues)};
    for (size_t k = 0; k < c.answerValues; ++k) appendFloat32(answer, 230.0f);
    appendCrc16(answer);
    sendFrame("gw/seg1/rx/0x01", answer);

    std::optional<Readings> got = takeNow(*wait);
    if (c.delivered) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), c.answerValues);
      EXPECT_EQ(readingLines.size(), c.answerValues);
      EXPECT_TRUE(logLines.empty());
      continue;
    }
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(readingLines.empty());
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_TRUE(logLines[0].ends_with(
        fmt::format(": unexpected answer from meter-1: [{}]\n", fmt::join(answer, " "))))
        << logLines[0];
  }
}

// quillmar-gateway's answers name their request: a late answer of the same size
// is no longer taken for the answer to the request in flight.
TEST_F(HandlerTest, NumberedAnswerIsTakenOnlyForTheRequestInFlightOfItsMeter) {
  Config cfg = oneMeter();
  cfg.Devices.push_back(DeviceConfig{2, "meter-2", "seg1", {}});
  cfg.Devices.push_back(DeviceConfig{1, "meter-3", "seg2", {}});
  struct Echo {
    const char* topic;
    uint8_t slave;
    int64_t requestNumber;
  };
  struct Case {
    const char* label;
    std::vector<Echo> echoes;  // in order; each asks for address 6 (L1 Current)
    std::optional<int64_t> answered;
    bool delivered;
  };
  const Case cases[] = {
      {"the request in flight", {{"gw/seg1/0x01", 1, 7}}, 7, true},
      {"an earlier request of the meter",
       {{"gw/seg1/0x01", 1, 6}, {"gw/seg1/0x01", 1, 7}},
       6,
       false},
      {"a later number than the echo seen", {{"gw/seg1/0x01", 1, 7}}, 8, false},
      {"no echo of the meter yet", {}, 7, false},
      {"another slave's request", {{"gw/seg1/0x01", 1, 6}, {"gw/seg1/0x02", 2, 7}}, 7, false},
      {"the same slave on another segment",
       {{"gw/seg1/0x01", 1, 6}, {"gw/seg2/0x01", 1, 7}},
       7,
       false},
      // Other gateways give no number: the echo and the size pair them.
      {"no number", {{"gw/seg1/0x01", 1, 7}}, std::nullopt, true},
      {"no number, no echo", {}, std::nullopt, true},
  };
  const Frame answer = responseFrame(1, {1.5f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make(cfg);
    readingLines.clear();
    logLines.clear();
    auto wait = h->waitForResponse("seg1", 1);
    for (const Echo& e : c.echoes) {
      send(e.topic, envelopeOf(buildFC4Frame(e.slave, 6, 2), e.requestNumber));
    }
    send("gw/seg1/rx/0x01", marshalAnswer(answer, c.answered));

    std::optional<Readings> got = takeNow(*wait);
    if (c.delivered) {
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].Name, c.echoes.empty() ? "L1 Voltage" : "L1 Current");
      EXPECT_TRUE(logLines.empty());
      continue;
    }
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(readingLines.empty());
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_TRUE(logLines[0].ends_with(
        fmt::format(": unexpected answer from meter-1: [{}]\n", fmt::join(answer, " "))))
        << logLines[0];
  }
}

// quillmar-probe's request to the same meter, numbered in a range of its own,
// comes between quillmar's request and its answer: its echo must not make
// quillmar's own answer look like the answer to another request.
TEST_F(HandlerTest, ProbeEchoLeavesTheMeterWaitingForItsOwnAnswer) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  wait->setRequestNumber(7);
  send("gw/seg1/0x01", envelopeOf(buildFC4Frame(1, 6, 2), 7));
  requestPayload probe;
  probe.Value = bytesToInts(buildFC4Frame(1, 60, 2));
  probe.Incarnation = int64_t{1} << 62;
  probe.Probe = true;
  send("gw/seg1/0x01", *marshalRequest(probe));
  send("gw/seg1/rx/0x01", marshalAnswer(responseFrame(1, {1.5f}), 7));

  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(logLines);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "L1 Current") << "labelled from quillmar's own request";
  EXPECT_TRUE(logLines.empty());
}

// A request times out and the next request of the meter is published at once;
// the late answer to the first arrives before the echo of the second, so its
// number still matches the last echo. Only the wait, which knows its request's
// number, can refuse it, and then keeps waiting for its own answer.
TEST_F(HandlerTest, LateAnswerBeforeTheNextEchoIsNotTakenForTheNextRequest) {
  struct Case {
    const char* label;
    std::optional<int64_t> nextWaitsNumber;  // as the requester records it
    bool numberedAnswers;
    bool lateAnswerRefused;
  };
  const Case cases[] = {
      {"the wait knows its request", 2, true, true},
      // Nothing tells the two answers apart: the first one is taken, as before.
      {"a wait whose request has no number", std::nullopt, true, false},
      {"answers without a number (other gateways)", 2, false, false},
  };
  const Frame late = responseFrame(1, {230.0f});
  const Frame own = responseFrame(1, {5.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make(oneMeter());
    readingLines.clear();
    logLines.clear();
    auto number = [&](int64_t n) { return c.numberedAnswers ? std::optional(n) : std::nullopt; };
    // Request 1 asks for address 0: echoed, then timed out at the poller.
    auto timedOut = h->waitForResponse("seg1", 1);
    timedOut->setRequestNumber(1);
    send("gw/seg1/0x01", envelopeOf(buildFC4Frame(1, 0, 2), 1));
    // Request 2 asks for address 6; its echo is still on the way.
    auto next = h->waitForResponse("seg1", 1);
    if (c.nextWaitsNumber) next->setRequestNumber(*c.nextWaitsNumber);
    send("gw/seg1/rx/0x01", marshalAnswer(late, number(1)));
    send("gw/seg1/0x01", envelopeOf(buildFC4Frame(1, 6, 2), 2));
    send("gw/seg1/rx/0x01", marshalAnswer(own, number(2)));

    std::optional<Readings> got = takeNow(*next);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    if (!c.lateAnswerRefused) {
      EXPECT_EQ((*got)[0].Value, 230.0f);
      if (c.numberedAnswers) {
        // The own answer found nobody waiting: its number shows that it is
        // not awaited, and it prints nothing.
        EXPECT_EQ(readingLines.size(), 1u);
        EXPECT_EQ(logLines.size(), 1u);
      } else {
        EXPECT_EQ(readingLines.size(), 2u);
        EXPECT_TRUE(logLines.empty());
      }
      continue;
    }
    EXPECT_EQ((*got)[0].Name, "L1 Current");
    EXPECT_EQ((*got)[0].Value, 5.0f);
    ASSERT_EQ(readingLines.size(), 1u);
    EXPECT_NE(readingLines[0].find(" L1 Current "), std::string::npos) << readingLines[0];
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_TRUE(logLines[0].ends_with(
        fmt::format(": unexpected answer from meter-1: [{}]\n", fmt::join(late, " "))))
        << logLines[0];
  }
}

TEST_F(HandlerTest, ResponseWithBadCrcIsDroppedAndLogged) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", Frame{1, 4, 8, 0x43, 0x66, 0, 0, 0x43, 0x65, 0x80, 0, 0x75, 0x02});

  EXPECT_TRUE(readingLines.empty());
  EXPECT_FALSE(takeNow(*wait).has_value());
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_TRUE(logLines[0].ends_with(
      ": CRC mismatch in frame from meter-1: [1 4 8 67 102 0 0 67 101 128 0 117 2]\n"))
      << logLines[0];
}

TEST_F(HandlerTest, RequestEchoesAreNotCrcChecked) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", Frame{1, 4, 0, 0x46, 0, 2, 0, 0});  // damaged CRC, still an echo
  sendFrame("gw/seg1/0x01", responseFrame(1, {50.0f}));
  EXPECT_EQ((*takeNow(*wait))[0].Name, "Frequency");
  EXPECT_TRUE(logLines.empty());
}

TEST_F(HandlerTest, EightByteFrameIsAnEchoWhateverItsByteCount) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", Frame{1, 4, 3, 0, 0, 2, 0, 0});  // byte 2 = 3 would also fit a response
  EXPECT_TRUE(readingLines.empty());
  EXPECT_FALSE(takeNow(*wait).has_value());
  sendFrame("gw/seg1/0x01", responseFrame(1, {1.0f}));
  EXPECT_EQ((*takeNow(*wait))[0].Name, "reg:768");
}

TEST_F(HandlerTest, UnrecognisedFrameIsLoggedWithTheDeviceName) {
  Config cfg = oneMeter();
  cfg.Devices.push_back(DeviceConfig{3, "", "seg1", {}});  // an empty name falls back too
  make(cfg);
  struct Case {
    const char* topic;
    const char* device;
  };
  const Case cases[] = {
      {"gw/seg1/0x01", "meter-1"},         {"gw/seg1/0x02", "slave-0x02"},
      {"gw/seg1/0x03", "slave-0x03"},      {"gw/0a", "slave-0x0A"},
      {"gw/seg1/0x100", "slave-0x100"},    {"gw/-1", "slave-0x-1"},
      {"gw/7fffffff", "slave-0x7FFFFFFF"},
  };
  for (const auto& c : cases) {
    logLines.clear();
    sendFrame(c.topic, Frame{1, 4, 3, 0, 0, 0});
    ASSERT_EQ(logLines.size(), 1u) << c.topic;
    EXPECT_TRUE(logLines[0].ends_with(
        fmt::format(": unrecognised frame from {}: [1 4 3 0 0 0]\n", c.device)))
        << logLines[0];
  }
  logLines.clear();
  sendFrame("gw/seg1/0x01", Frame{1, 4, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 13 bytes, N = 9
  EXPECT_EQ(logLines.size(), 1u);
  EXPECT_TRUE(readingLines.empty());
}

TEST_F(HandlerTest, OversizedFrameIsCutInTheLog) {
  make(oneMeter());
  Frame huge(100'000, 7);
  huge[1] = 4;
  sendFrame("gw/seg1/0x01", huge);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_LT(logLines[0].size(), 2000u);
  EXPECT_TRUE(logLines[0].ends_with(" 7 7 ... (100000 bytes)]\n")) << logLines[0].substr(0, 80);
}

TEST_F(HandlerTest, IgnoredSilently) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  const std::pair<const char*, std::string> messages[] = {
      {"gw/seg1/rx", envelopeOf(responseFrame(1, {1.0f}))},
      {"gw/seg1/", envelopeOf(responseFrame(1, {1.0f}))},
      {"gw/seg1/0x01", "{}"},
      {"gw/seg1/0x01", "null"},
      {"gw/seg1/0x01", R"({"data":{"modbus_frame":{"value":[1,4,0]}}})"},
      {"gw/seg1/0x01", R"({"data":{"modbus_frame":{"value":[]}}})"},
      // Functions the service never asks with, and their exceptions.
      {"gw/seg1/0x01", envelopeOf(withCrc({1, 0x86, 2}))},
      {"gw/seg1/0x01", envelopeOf(withCrc({1, 0x82, 2}))},
      {"gw/seg1/0x01", envelopeOf(withCrc({1, 2, 4, 0, 0, 0, 0}))},
      {"gw/seg1/0x01", envelopeOf(withCrc({1, 6, 0, 1, 0, 3}))},
  };
  for (const auto& [topic, payload] : messages) send(topic, payload);
  EXPECT_TRUE(readingLines.empty());
  EXPECT_TRUE(logLines.empty());
  EXPECT_FALSE(takeNow(*wait).has_value());
}

TEST_F(HandlerTest, EnvelopeErrorsAreLoggedOnceEach) {
  make(oneMeter());
  const std::string payloads[] = {
      "",
      "not json",
      R"({"data":{"modbus_frame":{"value":[1,4],"unit":5}}})",
      std::string("{\"data\":\x1b[2J}"),
  };
  for (const auto& payload : payloads) {
    logLines.clear();
    send("gw/seg1/0x01", payload);
    ASSERT_EQ(logLines.size(), 1u) << payload;
    EXPECT_NE(logLines[0].find(": json: "), std::string::npos) << logLines[0];
    EXPECT_EQ(logLines[0].find('\x1b'), std::string::npos) << "raw control character logged";
  }
  send("gw/not-a-slave", "not json");  // the topic is looked at first
  EXPECT_EQ(logLines.size(), 1u);
}

TEST_F(HandlerTest, TheTopicNamesTheSlaveNotTheFrame) {
  Config cfg = oneMeter();
  cfg.Devices.push_back(DeviceConfig{2, "meter-2", "seg1", {}});
  make(cfg);
  auto one = h->waitForResponse("seg1", 1);
  auto two = h->waitForResponse("seg1", 2);
  sendFrame("gw/seg1/0x02", responseFrame(1, {230.0f}));
  EXPECT_FALSE(takeNow(*one).has_value());
  EXPECT_TRUE(takeNow(*two).has_value());
  ASSERT_EQ(readingLines.size(), 1u);
  EXPECT_NE(readingLines[0].find("meter-2"), std::string::npos);
}

TEST_F(HandlerTest, LaterDeviceWithTheSameSlaveReplacesNameAndRegisters) {
  Config cfg;
  cfg.Devices.push_back(
      DeviceConfig{5, "first", "seg1", {reg(0, "Voltage A", 1.0f, "V"), reg(2, "Two", 1.0f, "X")}});
  cfg.Devices.push_back(DeviceConfig{
      5, "second", "seg1", {reg(0, "Voltage B", 2.0f, "V"), reg(0, "Voltage C", 0.5f, "mV")}});
  make(cfg);
  auto wait = h->waitForResponse("seg1", 5);
  sendFrame("gw/seg1/0x05", responseFrame(5, {230.0f, 1.0f}));
  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "Voltage C");
  EXPECT_EQ((*got)[0].Unit, "mV");
  EXPECT_EQ((*got)[0].Value, 115.0f);
  EXPECT_EQ((*got)[1].Name, "L2 Voltage");  // indexes are replaced, never merged
  EXPECT_NE(readingLines[0].find("second"), std::string::npos);
}

// One gateway serves several lines, each its own address space: slave 1 on two
// segments is two meters, with their own names, labels, echoes and waits.
TEST_F(HandlerTest, TheSameSlaveOnTwoSegmentsIsTwoMeters) {
  Config cfg;
  cfg.Devices.push_back(DeviceConfig{1, "house", "bus1", {reg(0, "House V", 1.0f, "V")}});
  cfg.Devices.push_back(DeviceConfig{1, "garage", "bus2", {reg(4, "Garage V", 10.0f, "dV")}});
  make(cfg);
  auto house = h->waitForResponse("bus1", 1);
  auto garage = h->waitForResponse("bus2", 1);
  echo("gw/bus2/0x01", 1, 4);
  echo("gw/bus1/0x01", 1, 0);  // must not move garage's start address
  sendFrame("gw/bus2/rx/0x01", responseFrame(1, {23.0f}));
  EXPECT_FALSE(takeNow(*house).has_value()) << "garage's answer went to house's wait";
  std::optional<Readings> got = takeNow(*garage);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "Garage V");
  EXPECT_EQ((*got)[0].Value, 230.0f);

  sendFrame("gw/bus1/rx/0x01", responseFrame(1, {231.6f}));
  got = takeNow(*house);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Name, "House V");
  EXPECT_EQ((*got)[0].Value, 231.6f);
  ASSERT_EQ(readingLines.size(), 2u);
  EXPECT_NE(readingLines[0].find("] garage "), std::string::npos) << readingLines[0];
  EXPECT_NE(readingLines[1].find("] house "), std::string::npos) << readingLines[1];

  // A third segment has no meter configured at slave 1: the fallback name.
  sendFrame("gw/bus3/rx/0x01", responseFrame(1, {1.0f}));
  ASSERT_EQ(readingLines.size(), 3u);
  EXPECT_NE(readingLines[2].find("] slave-0x01 "), std::string::npos) << readingLines[2];
}

TEST_F(HandlerTest, SpecialValuesPassThrough) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/0x01", withCrc({1, 4, 12, 0x7F, 0xC0, 0, 0, 0xFF, 0x80, 0, 0, 0x80, 0, 0, 0}));
  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE(std::isnan((*got)[0].Value));
  EXPECT_EQ((*got)[1].Value, -INFINITY);
  EXPECT_TRUE(std::signbit((*got)[2].Value));
  ASSERT_EQ(readingLines.size(), 3u);
  EXPECT_TRUE(readingLines[0].ends_with(fmt::format("{:<32} {:>10} V\n", "L1 Voltage", "NaN")))
      << readingLines[0];
  EXPECT_NE(readingLines[1].find("      -Inf V\n"), std::string::npos);
  EXPECT_NE(readingLines[2].find("    -0.000 V\n"), std::string::npos);
}

TEST_F(HandlerTest, AddressesWrapAroundAtTheTopOfTheRegisterSpace) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  echo("gw/seg1/0x01", 1, 65534, 4);
  sendFrame("gw/seg1/0x01", responseFrame(1, {1.0f, 230.0f}));
  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Name, "reg:65534");
  EXPECT_EQ((*got)[1].Name, "L1 Voltage");
}

TEST_F(HandlerTest, PollerBlockedOnTheWaitReceivesTheReadings) {
  make(oneMeter());
  auto wait = h->waitForResponse("seg1", 1);
  std::optional<Readings> received;
  std::thread poller([&] {
    received = wait->slot().take(std::stop_token{}, std::chrono::steady_clock::now() + 30s).value;
  });
  echo("gw/seg1/0x01", 1, 0, 6);
  sendFrame("gw/seg1/0x01", responseFrame(1, {230.0f, 231.0f, 232.0f}));
  poller.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->size(), 3u);
  EXPECT_EQ((*received)[2].Name, "L3 Voltage");
}

// Anyone who may publish under the prefix chooses the topics: a flood of
// made-up senders must leave the state table as small as it was, and
// configured meters keep their state through it.
TEST_F(HandlerTest, AFloodOfUnconfiguredSendersLeavesTheStateTableBounded) {
  make(oneMeter());
  echo("gw/seg1/0x01", 1, 0x46);
  for (int i = 0; i < 20'000; ++i) {
    echo(fmt::format("gw/flood{}/0x{:x}", i % 7, 1000 + i), 1, 0);
  }
  EXPECT_LE(h->statesHeld(), 1u + 256u);

  auto wait = h->waitForResponse("seg1", 1);
  sendFrame("gw/seg1/rx/0x01", responseFrame(1, {1.0f}));
  std::optional<Readings> got = takeNow(*wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Name, "Frequency") << "the configured meter's echo was kept";
}

// Everything written to file descriptor 1 while `body` runs: the descriptor
// points at a temporary file meanwhile.
std::string standardOutputOf(const std::function<void()>& body) {
  std::fflush(stdout);
  std::unique_ptr<FILE, int (*)(FILE*)> capture(std::tmpfile(), std::fclose);
  if (capture == nullptr) throw std::runtime_error("tmpfile failed");
  const int saved = ::dup(1);
  ::dup2(::fileno(capture.get()), 1);
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);

  std::string written;
  char chunk[4096];
  ::lseek(::fileno(capture.get()), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(::fileno(capture.get()), chunk, sizeof chunk)) > 0;) {
    written.append(chunk, static_cast<size_t>(n));
  }
  return written;
}

TEST(NewHandler, WritesReadingLinesToStandardOutputByDefault) {
  std::unique_ptr<handler> h = newHandler(oneMeter());
  std::string written = standardOutputOf([&] {
    h->Handle(mqtt::Message{"gw/seg1/0x01", envelopeOf(buildFC4Frame(1, 0, 4))});
    h->Handle(mqtt::Message{"gw/seg1/rx/0x01", envelopeOf(responseFrame(1, {230.0f, 231.5f}))});
    // The handler hands its lines to the output queue, whose thread writes them.
    EXPECT_TRUE(standardOutput().drainUntil(std::chrono::steady_clock::now() + 30s));
  });

  std::vector<std::string> lines;
  for (size_t start = 0; start < written.size();) {
    size_t end = written.find('\n', start);
    end = end == std::string::npos ? written.size() : end + 1;
    lines.push_back(written.substr(start, end - start));
    start = end;
  }
  ASSERT_EQ(lines.size(), 2u) << written;
  EXPECT_EQ(lines[0].substr(10),
            " meter-1               L1 Voltage                          230.000 V\n");
  EXPECT_EQ(lines[1].substr(10),
            " meter-1               L2 Voltage                          231.500 V\n");
}

TEST(NewHandler, KeepsOneStateForEachSlave) {
  std::unique_ptr<handler> h = newHandler(oneMeter());
  std::shared_ptr<slaveState> a = h->state({"seg1", 7});
  EXPECT_EQ(a, h->state({"seg1", 7}));
  EXPECT_EQ(a->lastRegAddr, 0);
  EXPECT_NE(a, h->state({"seg1", 8}));
}

}  // namespace
}  // namespace quillmar
