// The protocol core on its own: byte arrays in, actions out, time from a fake
// clock. No socket, no thread, no real time.

#include "mqtt/detail/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::mqtt {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using TimePoint = Session::TimePoint;

// Takes ints so that values above 0x7f such as 0xd0 can be listed without a cast at each call.
// Zero bytes are kept too, where a plain string literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Packet type 13 in the high nibble, then a remaining length of 0: the packet is complete with
// these two bytes.
const std::string pingresp = bytes({0xd0, 0x00});
// PUBLISH QoS 0, topic "t", payload "x".
const std::string publishT = bytes({0x30, 0x04, 0x00, 0x01, 't', 'x'});

// ---------------------------------------------------------------------------
// Keep-alive: a script of steps at times after the connection started.

enum class Step { tick, received, written };
// What one tick may ask for. A tick gives exactly one of these, with the loss taking precedence
// over a PINGREQ.
enum class Expect { nothing, pingreq, lost };

// `at` counts from the start of the connection, not from the previous step, so the steps of a case
// are listed in rising order.
struct KeepAliveStep {
  milliseconds at;
  Step step;
  Expect expect = Expect::nothing;  // for ticks
  std::string bytes = {};           // for received
};

struct KeepAliveCase {
  const char* name;
  milliseconds interval;
  milliseconds pingTimeout;
  std::vector<KeepAliveStep> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class SessionKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(SessionKeepAlive, PingsAfterSilenceAndGivesUpWithoutAnswer) {
  const KeepAliveCase& c = GetParam();
  Session session({c.interval, c.pingTimeout});
  // The clock's epoch serves as the start, since the test works only with offsets from it.
  const TimePoint start{};
  session.connectionStarted(start, PacketDecoder());
  for (const KeepAliveStep& step : c.steps) {
    TimePoint now = start + step.at;
    SCOPED_TRACE(testing::Message() << "at " << step.at.count() << " ms");
    switch (step.step) {
      case Step::received:
        // The bytes are handed over without a time; the arrival time goes in with nextIncoming, so
        // the queue must be drained at this step, before the clock moves on.
        session.received(step.bytes);
        while (auto incoming = session.nextIncoming(now)) {
          EXPECT_FALSE(std::holds_alternative<Session::Lost>(*incoming));
        }
        break;
      case Step::written:
        session.packetWritten(now);
        break;
      case Step::tick: {
        Session::Tick tick = session.tick(now);
        // The loss is looked at first, so a tick that reported both would count as lost and fail a
        // step that expects a PINGREQ.
        Expect got = tick.lost          ? Expect::lost
                     : tick.sendPingreq ? Expect::pingreq
                                        : Expect::nothing;
        // A tick listed without an expectation must stay quiet, so the ticks just before a
        // deadline are checks as well.
        EXPECT_EQ(got, step.expect);
        if (tick.lost) {
          EXPECT_EQ(tick.lost->message(), "pingresp not received, disconnecting");
        }
        break;
      }
    }
  }
}

// Each direction has its own silence. With writes at 10, 20 and 29 s but nothing received since 0
// s, the PINGREQ is due at 30 s; with both directions last active at 20 s, it is not yet due at
// 49.999 s. The script reports no packetWritten for a PINGREQ, so the tick that asks for one must
// itself count as sending: after 30 s the next comes at 60 s, not at 45 s. The loss is timed from
// the PINGREQ, 30 s + 10 s = 40 s, whatever else arrives between.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionKeepAlive,
    ::testing::Values(
        KeepAliveCase{"service settings: silence both ways, PINGREQ at 30 s, lost 10 s later",
                      30s,
                      10s,
                      {{25s, Step::tick},
                       {30s, Step::tick, Expect::pingreq},
                       {35s, Step::tick},
                       {39'999ms, Step::tick},
                       {40s, Step::tick, Expect::lost}}},
        KeepAliveCase{"service settings: PINGRESP clears, the next one after 30 s more",
                      30s,
                      10s,
                      {{30s, Step::tick, Expect::pingreq},
                       {31s, Step::received, Expect::nothing, pingresp},
                       {45s, Step::tick},
                       {59s, Step::tick},
                       {60s, Step::tick, Expect::pingreq}}},
        KeepAliveCase{"the client keeps sending while the broker is silent",
                      30s,
                      10s,
                      {{10s, Step::written},
                       {20s, Step::written},
                       {25s, Step::tick},
                       {29s, Step::written},
                       {30s, Step::tick, Expect::pingreq}}},
        KeepAliveCase{"the broker keeps sending while the client is silent",
                      30s,
                      10s,
                      {{10s, Step::received, Expect::nothing, publishT},
                       {29s, Step::received, Expect::nothing, publishT},
                       {30s, Step::tick, Expect::pingreq}}},
        KeepAliveCase{"traffic both ways keeps it quiet",
                      30s,
                      10s,
                      {{20s, Step::written},
                       {20s, Step::received, Expect::nothing, publishT},
                       {45s, Step::tick},
                       {49'999ms, Step::tick}}},
        KeepAliveCase{"a packet other than PINGRESP does not answer the PINGREQ",
                      30s,
                      10s,
                      {{30s, Step::tick, Expect::pingreq},
                       {31s, Step::received, Expect::nothing, publishT},
                       {40s, Step::tick, Expect::lost}}},
        KeepAliveCase{"short settings: 1 s keep-alive, 500 ms ping timeout",
                      1s,
                      500ms,
                      {{750ms, Step::tick},
                       {1s, Step::tick, Expect::pingreq},
                       {1250ms, Step::tick},
                       {1500ms, Step::tick, Expect::lost}}},
        KeepAliveCase{
            "keep-alive 0: never a PINGREQ", 0s, 10s, {{1h, Step::tick}, {2h, Step::tick}}}));

struct PeriodCase {
  milliseconds interval;
  milliseconds period;
};

// Exactly 10 s still takes the quarter, 2500 ms, while 11 s jumps to 5 s. A quarter of 2 ms is
// below one millisecond, so the period is held at 1 ms rather than becoming 0.
TEST(SessionKeepAlivePeriod, EveryFiveSecondsAboveTenElseAQuarter) {
  const PeriodCase cases[] = {{30s, 5s}, {11s, 5s}, {10s, 2500ms}, {1s, 250ms}, {2ms, 1ms}};
  for (const PeriodCase& c : cases) {
    Session session({c.interval, 10s});
    EXPECT_EQ(session.tickPeriod(), c.period) << c.interval.count();
  }
  // Checked apart from the table because an interval of 0 switches keep-alive off, and no period
  // is expected of it.
  EXPECT_FALSE(Session({0s, 10s}).keepsAlive());
}

// ---------------------------------------------------------------------------
// What arrives.

struct IncomingCase {
  const char* name;
  // The cuts between chunks need not fall on packet borders.
  std::vector<std::string> chunks;  // received one after another
  // The expected actions, in order: "deliver <topic> <payload>",
  // "complete ok", "complete <error>", "lost <reason>".
  std::vector<std::string> actions;
};

void PrintTo(const IncomingCase& c, std::ostream* os) { *os << c.name; }

// Flattens an action to text so that a whole sequence can be compared, and printed on failure, as
// plain strings.
std::string describe(const Session::Incoming& incoming) {
  if (const auto* deliver = std::get_if<Session::Deliver>(&incoming)) {
    return "deliver " + std::string(deliver->message.topic) + " " +
           std::string(deliver->message.payload);
  }
  if (const auto* complete = std::get_if<Session::Complete>(&incoming)) {
    return complete->error ? "complete " + complete->error->message() : "complete ok";
  }
  // The last alternative is taken without a test: std::get throws if the variant holds some other
  // type.
  return "lost " + std::get<Session::Lost>(incoming).reason.message();
}

class SessionIncoming : public ::testing::TestWithParam<IncomingCase> {};

TEST_P(SessionIncoming, TurnsBytesIntoActions) {
  const IncomingCase& c = GetParam();
  Session session({30s, 10s});
  session.connectionStarted(TimePoint{}, PacketDecoder());
  // Packet identifier 1 waits for its SUBACK.
  ASSERT_TRUE(session.subscribe("gw/#", 0, std::make_shared<Token>()).ok());
  std::vector<std::string> actions;
  bool lost = false;
  // Each chunk is drained before the next is given, so a packet must survive being cut across
  // calls.
  for (const std::string& chunk : c.chunks) {
    session.received(chunk);
    // An empty result ends the drain: the bytes so far hold no further action. After a loss the
    // flag stays set, so later chunks are no longer drained.
    while (!lost) {
      auto incoming = session.nextIncoming(TimePoint{});
      if (!incoming) break;
      actions.push_back(describe(*incoming));
      lost = std::holds_alternative<Session::Lost>(*incoming);  // final: the stream is lost
    }
  }
  // The full list is compared, so an extra action or a changed order fails as much as a missing
  // one.
  EXPECT_EQ(actions, c.actions);
}

// The SUBACK 90 03 00 01 00 reads as type 9, three bytes to follow, identifier 1, granted QoS 0.
// An unknown or repeated identifier gives no action and no loss, so a token is completed once. In
// the split PUBLISH, the first read ends after the type byte and the second in the middle of the
// topic length.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionIncoming,
    ::testing::Values(
        IncomingCase{
            "SUBACK granting QoS 0", {bytes({0x90, 0x03, 0x00, 0x01, 0x00})}, {"complete ok"}},
        IncomingCase{"SUBACK refusing with 0x80",
                     {bytes({0x90, 0x03, 0x00, 0x01, 0x80})},
                     {"complete subscription refused by broker"}},
        IncomingCase{"SUBACK for an identifier nobody waits for",
                     {bytes({0x90, 0x03, 0x00, 0x07, 0x00})},
                     {}},
        IncomingCase{"second SUBACK of the same identifier",
                     {bytes({0x90, 0x03, 0x00, 0x01, 0x00, 0x90, 0x03, 0x00, 0x01, 0x00})},
                     {"complete ok"}},
        IncomingCase{"PUBLISH split over three reads, PINGRESP silent",
                     {bytes({0xd0, 0x00, 0x30}), bytes({0x04, 0x00}), bytes({0x01, 't', 'x'})},
                     {"deliver t x"}},
        IncomingCase{"messages and SUBACK in arrival order",
                     {publishT + bytes({0x90, 0x03, 0x00, 0x01, 0x00}) + publishT},
                     {"deliver t x", "complete ok", "deliver t x"}},
        IncomingCase{"CONNACK on an established connection",
                     {bytes({0x20, 0x02, 0x00, 0x00})},
                     {"lost unexpected CONNACK on an established connection"}},
        IncomingCase{"malformed packet",
                     {bytes({0x00, 0x00})},
                     {"lost malformed packet: reserved packet type 0"}}));

// ---------------------------------------------------------------------------
// Packet identifiers.

TEST(SessionPacketIds, RunOutThenTheNextFreeOneAfterTheLastIssued) {
  Session session({30s, 10s});
  session.connectionStarted(TimePoint{}, PacketDecoder());
  std::vector<TokenPtr> tokens;
  // Identifiers start at 1 because MQTT forbids 0. The counter is an int: a 16-bit one would wrap
  // after 0xffff and the loop would not end.
  for (int id = 1; id <= 0xffff; ++id) {
    tokens.push_back(std::make_shared<Token>());
    auto subscribe = session.subscribe("f", 0, tokens.back());
    ASSERT_TRUE(subscribe.ok());
    ASSERT_EQ(subscribe->packetId, id);
  }
  // All 65535 identifiers are pending now, so this must fail rather than reuse one whose SUBACK is
  // still due.
  auto exhausted = session.subscribe("f", 0, std::make_shared<Token>());
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().message(), "no message IDs available");

  // A SUBACK frees 5 and an abandoned hand-over frees 9: after 65535 comes 5.
  session.received(bytes({0x90, 0x03, 0x00, 0x05, 0x00}));
  ASSERT_TRUE(session.nextIncoming(TimePoint{}));
  ASSERT_TRUE(session.abandonSubscribe(9));
  // The second call finds nothing pending under 9, so an identifier cannot be freed twice.
  EXPECT_FALSE(session.abandonSubscribe(9));
  auto reused = session.subscribe("f", 0, std::make_shared<Token>());
  ASSERT_TRUE(reused.ok());
  // The search goes on from 65535, wraps past 0, finds 1 to 4 still taken and stops at 5.
  EXPECT_EQ(reused->packetId, 5);
  // The remaining length of 6 is two bytes of identifier, two of filter length, one for "f" and
  // one for the requested QoS.
  EXPECT_EQ(reused->bytes, bytes({0x82, 6, 0x00, 0x05, 0x00, 0x01, 'f', 0x00}));
  // Continuing after 5, the search passes 6, 7 and 8, which are taken, and reaches 9.
  EXPECT_EQ(session.subscribe("f", 0, std::make_shared<Token>())->packetId, 9);

  // A loss fails every pending subscription and frees every identifier.
  auto failed = session.failPendingSubscribes(Error("connection lost before Subscribe completed"));
  // 5 and 9 were issued again, so all 65535 are pending; the refused attempt left no entry behind.
  EXPECT_EQ(failed.size(), 0xffffu);
  EXPECT_EQ(session.pendingSubscribes(), 0u);
  // Every identifier is free, yet 10 follows 9: the loss clears the pending entries but does not
  // restart the count.
  EXPECT_EQ(session.subscribe("f", 0, std::make_shared<Token>())->packetId, 10);
}

TEST(SessionPacketIds, ARefusedFilterUsesUpNoIdentifier) {
  Session session({30s, 10s});
  // The explicit length 3 keeps the zero byte and the "b" in the filter; built from the literal
  // alone, it would be just "a".
  EXPECT_FALSE(session.subscribe(std::string("a\0b", 3), 0, std::make_shared<Token>()).ok());
  // 0x10000 is one more than the two-byte length prefix can express.
  EXPECT_FALSE(session.subscribe(std::string(0x10000, 'a'), 0, std::make_shared<Token>()).ok());
  EXPECT_EQ(session.pendingSubscribes(), 0u);
  // Getting 1 shows that neither refusal moved the count on, which an empty pending list alone
  // would not prove.
  EXPECT_EQ(session.subscribe("f", 0, std::make_shared<Token>())->packetId, 1);
}

}  // namespace
}  // namespace quillmar::mqtt
