// The serial side on a real socat pty pair, with a scripted meter on the other
// end that records every byte it receives.
#include "gateway/serial_line.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/line_server.h"
#include "log/log.h"
#include "modbus/line_rate.h"
#include "modbus/modbus_frame.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "support/scripted_meter.h"

namespace quillmar::busgw {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using testing::ScriptedMeter;
using testing::withCrc;

Frame joined(Frame first, const Frame& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const Frame kRequest{0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB};

boost::asio::awaitable<void> transactInto(SerialLine& line, const Frame& request,
                                          std::optional<Transaction>& outcome,
                                          SerialLine::Clock::time_point latestSend) {
  outcome = co_await line.transact(request, latestSend);
}

struct TimedTransaction {
  std::chrono::steady_clock::duration took;
  std::error_code failure;
};

// Transactions on `line` as long as `more` says so, timing each.
boost::asio::awaitable<void> timedTransactions(SerialLine& line, std::function<bool()> more,
                                               std::vector<TimedTransaction>& done) {
  while (more()) {
    auto start = std::chrono::steady_clock::now();
    Transaction transaction = co_await line.transact(kRequest);
    done.push_back({std::chrono::steady_clock::now() - start, transaction.failure});
  }
}

// Keeps random bytes coming from the meter's end of the line at the line's
// rate until stopped: a second master, an unbiased bus or a meter at the wrong
// baud rate.
class Babbler {
 public:
  Babbler(const std::string& device, int64_t baudRate)
      : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) return;
    termios raw{};
    ::tcgetattr(fd_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
    thread_ = std::jthread([fd = fd_, baudRate](std::stop_token stop) {
      std::mt19937 random(7);
      uint8_t bytes[64];
      while (!stop.stop_requested()) {
        for (uint8_t& byte : bytes) {
          byte = static_cast<uint8_t>(random());
          if (byte == kRequest[0]) byte = 0;  // so that no answer can hide in it
        }
        writeAtLineRate(fd, bytes, baudRate);
      }
    });
  }
  ~Babbler() { stop(); }
  Babbler(const Babbler&) = delete;
  Babbler& operator=(const Babbler&) = delete;

  bool started() const { return fd_ >= 0; }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::jthread thread_;
};

class SerialLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = PtyPair::start(dir_.path());
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    pair_ = std::move(pair).value();
    config_.Segment = "bus1";
    config_.Device = pair_->gatewayEnd();
    config_.ResponseTimeoutMs = 300;
  }

  // The line, with a meter that answers every request with `answer`'s result.
  std::unique_ptr<SerialLine> openWithMeter(ScriptedMeter::Answer answer) {
    auto meter = ScriptedMeter::open(pair_->meterEnd(), std::move(answer));
    EXPECT_TRUE(meter.ok()) << meter.error().message();
    if (meter.ok()) meter_ = std::move(meter).value();
    auto line = SerialLine::open(config_, io_.get_executor());
    EXPECT_TRUE(line.ok()) << line.error().message();
    return line.ok() ? std::move(line).value() : nullptr;
  }

  // One transaction, run to its end on the test's own executor.
  Transaction runTransaction(
      SerialLine& line, const Frame& request,
      SerialLine::Clock::time_point latestSend = SerialLine::Clock::time_point::max()) {
    std::optional<Transaction> outcome;
    boost::asio::co_spawn(io_, transactInto(line, request, outcome, latestSend),
                          boost::asio::detached);
    io_.restart();
    io_.run();
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : Transaction{};
  }

  boost::asio::io_context io_;
  testing::TempDir dir_;
  std::unique_ptr<PtyPair> pair_;
  std::unique_ptr<ScriptedMeter> meter_;
  LineConfig config_;
};

TEST_F(SerialLineTest, RequestGoesOnTheWireByteForByteAndTheWholeAnswerComesBack) {
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  auto line = openWithMeter([&](const Frame&) { return answer; });
  ASSERT_TRUE(line);

  for (int round = 1; round <= 3; ++round) {
    Transaction transaction = runTransaction(*line, kRequest);
    ASSERT_EQ(transaction.failure, std::error_code{}) << transaction.detail;
    EXPECT_EQ(transaction.answer, answer);
    Frame expected;
    for (int i = 0; i < round; ++i)
      expected.insert(expected.end(), kRequest.begin(), kRequest.end());
    EXPECT_EQ(meter_->received(), expected) << "round " << round;
  }
}

// A line whose loop ended on an exception (memory running out as it
// publishes, say) would leave a gateway that is connected and serves nothing:
// the exception leaves the executor's run instead, which ends the process.
TEST_F(SerialLineTest, ALineLoopThatThrowsLeavesTheExecutorsRun) {
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  auto line = openWithMeter([&](const Frame&) { return answer; });
  ASSERT_TRUE(line);
  LineServer server(io_.get_executor(), config_, std::move(line),
                    [](uint8_t, const Frame&, std::optional<int64_t>) {
                      throw std::runtime_error("publish failed");
                    });
  server.submit({0x01, kRequest, LineRequest::Clock::now(), std::nullopt});
  EXPECT_THROW(io_.run(), std::runtime_error);
}

// A device that fails under a request ends the line's service at once, with
// the transaction's own reason, not only at the next idle check.
TEST_F(SerialLineTest, ALineLostUnderARequestIsReportedWithItsReason) {
  auto line = openWithMeter([](const Frame&) { return std::nullopt; });
  ASSERT_TRUE(line);
  std::vector<std::string> lines;
  logger.captureForTesting([&](std::string_view logged) { lines.emplace_back(logged); });
  LineServer server(io_.get_executor(), config_, std::move(line),
                    [](uint8_t, const Frame&, std::optional<int64_t>) {}, {},
                    {.idleCheck = std::chrono::hours(1)});
  meter_.reset();
  pair_->stop();
  server.submit({0x01, kRequest, LineRequest::Clock::now(), std::nullopt});
  const std::string lost = "line bus1 lost: read " + config_.Device + ": device hung up; reopening";
  EXPECT_TRUE(testing::waitUntil([&] {
    io_.poll();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& logged) {
      return logged.find(lost) != std::string::npos;
    });
  })) << ::testing::PrintToString(lines);
  logger.captureForTesting({});
}

TEST_F(SerialLineTest, ExceptionAnswerComesBackWhole) {
  const Frame exception = withCrc({0x01, 0x84, 0x02});
  auto line = openWithMeter([&](const Frame&) { return exception; });
  ASSERT_TRUE(line);
  Transaction transaction = runTransaction(*line, kRequest);
  ASSERT_EQ(transaction.failure, std::error_code{}) << transaction.detail;
  EXPECT_EQ(transaction.answer, exception);
}

// What one request hears, and what the next request of the same slave gets
// right after it: always its own answer, never a left-over of this one.
TEST_F(SerialLineTest, FindsTheAnswerBehindNoiseAndPassesOnNothingElse) {
  using Piece = ScriptedMeter::Piece;
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  const Frame head(answer.begin(), answer.begin() + 4);
  const Frame tail(answer.begin() + 4, answer.end());
  Frame damaged = answer;
  damaged[4] ^= 0x01;
  const Frame next = withCrc({0x01, 0x04, 0x04, 0x41, 0x20, 0x00, 0x00});
  // A quiet time that outlasts every late piece below by far, so that none of
  // them can pass for the next answer on a slow machine.
  config_.TurnaroundMs = 400;
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::optional<Frame> answered;
    // nullopt: either count is right, as timing decides (see the repeats below)
    std::optional<std::size_t> noiseBursts;
    std::optional<std::size_t> otherFrames;
    bool echo = false;
  };
  const std::vector<Case> cases = {
      {"clean answer", {{0ms, answer}}, answer, 0, 0},
      {"glitch byte before the answer", {{0ms, {0x00}}, {0ms, answer}}, answer, 1, 0},
      {"glitch, a pause, the answer", {{0ms, {0xff, 0x01}}, {20ms, answer}}, answer, 1, 0},
      {"the request heard back", {{0ms, kRequest}, {5ms, answer}}, answer, 0, 0, true},
      {"echo, glitch, answer", {{0ms, kRequest}, {0ms, {0x00}}, {0ms, answer}}, answer, 1, 0, true},
      {"answer in chunks", {{0ms, head}, {10ms, tail}}, answer, 0, 0},
      // Listening ends with the whole answer: a byte right behind it is noise
      // when it came in the same read, else the next quiet time discards it.
      {"glitch right after the answer", {{0ms, joined(answer, {0x00})}}, answer, std::nullopt, 0},
      {"exception", {{0ms, withCrc({0x01, 0x84, 0x02})}}, withCrc({0x01, 0x84, 0x02}), 0, 0},
      {"noise inside the answer", {{0ms, head}, {0ms, {0x00}}, {0ms, tail}}, std::nullopt, 1, 0},
      {"truncated answer", {{0ms, head}}, std::nullopt, 1, 0},
      {"damaged on the line", {{0ms, damaged}}, std::nullopt, 1, 0},
      {"another slave",
       {{0ms, withCrc({0x02, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00})}},
       std::nullopt,
       0,
       1},
      {"slave byte 0",
       {{0ms, withCrc({0x00, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00})}},
       std::nullopt,
       0,
       1},
      {"another function",
       {{0ms, withCrc({0x01, 0x03, 0x04, 0x43, 0x66, 0x00, 0x00})}},
       std::nullopt,
       0,
       1},
      {"byte count of another request",
       {{0ms, withCrc({0x01, 0x04, 0x02, 0x43, 0x66})}},
       std::nullopt,
       0,
       1},
      // Repeats after the answer was found fall into the quiet time. One that
      // comes at once, or 5 ms on while the reader is slow to wake on a busy
      // machine, may be read with the answer and count as another frame
      // instead, or as noise when only its first bytes (at the line's rate)
      // came in that read. Either way it is not published and not the next
      // answer. The later ones leave a loaded machine tens of milliseconds on
      // either side.
      {"answer repeated at once",
       {{0ms, joined(answer, answer)}},
       answer,
       std::nullopt,
       std::nullopt},
      {"answer repeated after 5 ms",
       {{0ms, answer}, {5ms, answer}},
       answer,
       std::nullopt,
       std::nullopt},
      {"answer repeated after 60 ms", {{0ms, answer}, {60ms, answer}}, answer, 0, 0},
      {"answer repeated after 150 ms", {{0ms, answer}, {150ms, answer}}, answer, 0, 0},
      {"answer after the time-out",
       {{config_.responseTimeout() + 100ms, answer}},
       std::nullopt,
       0,
       0},
      {"silence", {}, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    meter_.reset();
    auto meter = ScriptedMeter::openScripted(
        pair_->meterEnd(), [pieces = c.pieces, next, calls = 0](const Frame&) mutable {
          return calls++ == 0 ? pieces : std::vector<Piece>{{0ms, next}};
        });
    ASSERT_TRUE(meter.ok()) << meter.error().message();
    meter_ = std::move(meter).value();
    auto line = SerialLine::open(config_, io_.get_executor());
    ASSERT_TRUE(line.ok()) << line.error().message();

    Transaction first = runTransaction(**line, kRequest);
    if (c.answered) {
      EXPECT_EQ(first.failure, std::error_code{}) << first.detail;
      EXPECT_EQ(first.answer, *c.answered);
    } else {
      EXPECT_EQ(first.failure, LineError::noAnswer) << first.detail;
    }
    if (c.noiseBursts) {
      EXPECT_EQ(first.heard.noise.size(), *c.noiseBursts);
    }
    if (c.otherFrames) {
      EXPECT_EQ(first.heard.otherFrames.size(), *c.otherFrames);
    }
    EXPECT_EQ(first.heard.echo, c.echo);

    Transaction second = runTransaction(**line, kRequest);
    ASSERT_EQ(second.failure, std::error_code{}) << second.detail;
    EXPECT_EQ(second.answer, next);
    EXPECT_TRUE(second.heard.noise.empty());
    EXPECT_TRUE(second.heard.otherFrames.empty());
  }
}

// A repeat later than the quiet time can pass for the next answer when the
// next request follows at once; a longer turnaround covers a meter that does so.
TEST_F(SerialLineTest, TurnaroundDiscardsWhatArrivesInIt) {
  using Piece = ScriptedMeter::Piece;
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  const Frame next = withCrc({0x01, 0x04, 0x04, 0x41, 0x20, 0x00, 0x00});
  config_.TurnaroundMs = 500;  // the repeat at 300 ms falls well inside it
  // By value: the meter's thread outlives the test's locals.
  auto meter = ScriptedMeter::openScripted(
      pair_->meterEnd(), [answer, next, calls = 0](const Frame&) mutable {
        return calls++ == 0 ? std::vector<Piece>{{0ms, answer}, {300ms, answer}}
                            : std::vector<Piece>{{0ms, next}};
      });
  ASSERT_TRUE(meter.ok()) << meter.error().message();
  meter_ = std::move(meter).value();
  auto line = SerialLine::open(config_, io_.get_executor());
  ASSERT_TRUE(line.ok()) << line.error().message();

  EXPECT_EQ(runTransaction(**line, kRequest).answer, answer);
  auto start = std::chrono::steady_clock::now();
  Transaction second = runTransaction(**line, kRequest);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "the quiet time was kept";
  EXPECT_EQ(second.discarded, answer);
  ASSERT_EQ(second.failure, std::error_code{}) << second.detail;
  EXPECT_EQ(second.answer, next);
}

// The listening ends with the answer's last byte; the next request still
// waits for the inter-frame gap behind it when no turnaround is set.
TEST_F(SerialLineTest, NextRequestKeepsTheInterFrameGapWithoutATurnaround) {
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  config_.TurnaroundMs = 0;
  config_.BaudRate = 300;  // a gap of 117 ms; a pseudo-terminal ignores the rate
  auto line = openWithMeter([&](const Frame&) { return answer; });
  ASSERT_TRUE(line);
  // Counted from before the first transaction: its answer was read after this,
  // and the second request can go out only a gap after that, so the bound
  // holds however slow the machine; without the gap both exchanges take a
  // pseudo-terminal's few milliseconds.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(runTransaction(*line, kRequest).failure, std::error_code{});
  Transaction second = runTransaction(*line, kRequest);
  EXPECT_GE(std::chrono::steady_clock::now() - start, config_.interFrameGap());
  ASSERT_EQ(second.failure, std::error_code{}) << second.detail;
  EXPECT_EQ(second.answer, answer);
}

// A meter that goes on talking after its answer (a long answer to another
// master, a meter at the wrong rate) keeps the line busy one byte per
// character time: a request must wait until the line has been silent for the
// inter-frame gap since the last byte heard, not go out in the first pause
// between two bytes. The meter's bytes after its answer each have their own
// value, so the last one the gateway heard before a request (the last it
// discarded, else the last it heard behind the answer, else the answer's own
// last byte) tells which byte that was. That byte's write time is taken before
// its write and the request's arrival after it came: a request sent in time
// arrives a gap or more after it, however late socat passes the bytes on.
TEST_F(SerialLineTest, RequestWaitsForTheGapAfterTheLastByteOfALineStillTalking) {
  using Piece = ScriptedMeter::Piece;
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  constexpr uint8_t kFirstTalk = 0x10;
  Frame talk;  // about 46 ms at 9600 baud
  for (uint8_t i = 0; i < 40; ++i) talk.push_back(kFirstTalk + i);
  const std::size_t perRound = answer.size() + talk.size();
  config_.TurnaroundMs = 0;  // only the silence decides
  constexpr std::size_t kRounds = 3;
  auto meter = ScriptedMeter::openScripted(pair_->meterEnd(), [answer, talk](const Frame&) {
    return std::vector<Piece>{{0ms, answer}, {0ms, talk}};
  });
  ASSERT_TRUE(meter.ok()) << meter.error().message();
  meter_ = std::move(meter).value();
  auto line = SerialLine::open(config_, io_.get_executor());
  ASSERT_TRUE(line.ok()) << line.error().message();

  std::vector<Transaction> exchanges;
  for (std::size_t round = 0; round < kRounds; ++round) {
    exchanges.push_back(runTransaction(**line, kRequest));
    ASSERT_EQ(exchanges.back().failure, std::error_code{}) << exchanges.back().detail;
  }
  ASSERT_TRUE(testing::waitUntil([&] { return meter_->answersWritten() == kRounds; }));
  const std::vector<SerialLine::Clock::time_point> received = meter_->receivedAt();
  const std::vector<SerialLine::Clock::time_point> written = meter_->writtenAt();
  ASSERT_EQ(received.size(), kRounds * kRequest.size());
  ASSERT_EQ(written.size(), kRounds * perRound);
  for (std::size_t round = 1; round < kRounds; ++round) {
    // Where the previous round's bytes start in what the meter wrote.
    const std::size_t base = (round - 1) * perRound;
    std::size_t lastHeard = base + answer.size() - 1;
    const Frame& discarded = exchanges[round].discarded;
    const std::vector<Frame>& behindAnswer = exchanges[round - 1].heard.noise;
    if (!discarded.empty()) {
      lastHeard = base + answer.size() + (discarded.back() - kFirstTalk);
    } else if (!behindAnswer.empty()) {
      lastHeard = base + answer.size() + (behindAnswer.back().back() - kFirstTalk);
    }
    ASSERT_LT(lastHeard, written.size());
    const auto requestArrived = received[round * kRequest.size()];
    EXPECT_GE(requestArrived - written[lastHeard], config_.interFrameGap())
        << "request " << round + 1 << " arrived "
        << std::chrono::duration<double, std::milli>(requestArrived - written[lastHeard]).count()
        << " ms after the last byte heard";
  }
}

TEST_F(SerialLineTest, LateAnswerIsNotTakenForTheNextOne) {
  const Frame late = withCrc({0x01, 0x04, 0x04, 0x41, 0x20, 0x00, 0x00});
  const Frame next = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  // Opened before the line is, which then holds the device exclusively.
  int probe = ::open(pair_->gatewayEnd().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  auto line = openWithMeter([&, calls = 0](const Frame&) mutable {
    if (calls++ > 0) return next;
    std::this_thread::sleep_for(config_.responseTimeout() + 200ms);
    return late;
  });
  ASSERT_TRUE(line);
  EXPECT_EQ(runTransaction(*line, kRequest).failure, LineError::noAnswer);
  // Wait until the late answer sits in the gateway end's input, unread.
  ASSERT_TRUE(testing::waitUntil([&] {
    int pending = 0;
    return ::ioctl(probe, FIONREAD, &pending) == 0 && pending == static_cast<int>(late.size());
  }));
  ::close(probe);
  Transaction second = runTransaction(*line, kRequest);
  EXPECT_EQ(second.discarded, late);
  ASSERT_EQ(second.failure, std::error_code{}) << second.detail;
  EXPECT_EQ(second.answer, next);
}

// A second master, an unbiased bus or a meter at the wrong baud rate keeps
// bytes coming for as long as one listens. The executor is shared by all
// lines (and the broker connection): a line next to a babbling one must still
// get its turns.
TEST_F(SerialLineTest, BabblingLineLeavesTheExecutorToTheOtherLines) {
  config_.ResponseTimeoutMs = 1500;
  // The fastest line there is, so that the bytes heard fill what is kept
  // within a fraction of the response time-out.
  config_.BaudRate = 921600;
  Babbler babbler(pair_->meterEnd(), config_.BaudRate);
  ASSERT_TRUE(babbler.started());
  auto babblingLine = SerialLine::open(config_, io_.get_executor());
  ASSERT_TRUE(babblingLine.ok()) << babblingLine.error().message();

  testing::TempDir otherDir;
  auto otherPair = PtyPair::start(otherDir.path());
  ASSERT_TRUE(otherPair.ok()) << otherPair.error().message();
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  auto meter = ScriptedMeter::open((*otherPair)->meterEnd(),
                                   [answer](const Frame&) { return answer; }, config_.BaudRate);
  ASSERT_TRUE(meter.ok()) << meter.error().message();
  LineConfig otherConfig = config_;
  otherConfig.Device = (*otherPair)->gatewayEnd();
  otherConfig.ResponseTimeoutMs = 300;
  auto otherLine = SerialLine::open(otherConfig, io_.get_executor());
  ASSERT_TRUE(otherLine.ok()) << otherLine.error().message();

  std::vector<TimedTransaction> babbled;
  std::vector<TimedTransaction> answered;
  auto tenAnswered = [&] { return answered.size() < 10; };
  boost::asio::co_spawn(io_, timedTransactions(**babblingLine, tenAnswered, babbled),
                        boost::asio::detached);
  boost::asio::co_spawn(io_, timedTransactions(**otherLine, tenAnswered, answered),
                        boost::asio::detached);
  io_.run();
  babbler.stop();

  // The request waits for a silence that never comes until the quiet time
  // gives up, one response time-out on; then, once the bytes heard fill what
  // is kept (4096 bytes, 49 ms at this rate), no answer can come any more, and
  // the listening ends well before its own time-out.
  ASSERT_FALSE(babbled.empty());
  for (const TimedTransaction& transaction : babbled) {
    EXPECT_EQ(transaction.failure, LineError::noAnswer);
    EXPECT_LT(transaction.took, 2 * config_.responseTimeout());
  }
  // An instant answer after a quiet time each; a line that held the thread
  // for long would make one of them wait on it.
  ASSERT_EQ(answered.size(), 10u);
  for (const TimedTransaction& transaction : answered) {
    EXPECT_EQ(transaction.failure, std::error_code{});
    EXPECT_LT(transaction.took, config_.responseTimeout() / 2);
  }
}

// A request held back by the quiet time, or by a line that does not fall
// silent after it, past the latest moment its answer can still be waited for
// is not sent at all: its answer could come after the asker gave up.
TEST_F(SerialLineTest, RequestThatCannotGoOutInTimeIsNotSent) {
  config_.TurnaroundMs = 1000;
  const Frame answer = withCrc({0x01, 0x04, 0x04, 0x43, 0x66, 0x00, 0x00});
  auto line = openWithMeter([&](const Frame&) { return answer; });
  ASSERT_TRUE(line);
  ASSERT_EQ(runTransaction(*line, kRequest).failure, std::error_code{});
  Babbler babbler(pair_->meterEnd(), config_.BaudRate);
  ASSERT_TRUE(babbler.started());

  const auto start = SerialLine::Clock::now();
  const auto latestSend = start + 200ms;
  ASSERT_LT(latestSend, line->quietUntil());
  Transaction transaction = runTransaction(*line, kRequest, latestSend);
  const auto ended = SerialLine::Clock::now();
  ASSERT_EQ(transaction.failure, LineError::tooLate) << transaction.detail;
  EXPECT_FALSE(transaction.discarded.empty());
  EXPECT_GE(ended, latestSend);
  EXPECT_LT(ended, line->quietUntil());

  // Nothing went out: once the line is quiet the next request is only the
  // second the meter reads.
  babbler.stop();
  Transaction next = runTransaction(*line, kRequest);
  ASSERT_EQ(next.failure, std::error_code{}) << next.detail;
  EXPECT_EQ(meter_->received(), joined(kRequest, kRequest));
}

TEST_F(SerialLineTest, BroadcastIsSentAndNotAnswered) {
  const Frame broadcast{0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x70, 0x1A};
  auto line = openWithMeter([](const Frame&) { return std::nullopt; });
  ASSERT_TRUE(line);
  Transaction sent = runTransaction(*line, broadcast);
  EXPECT_EQ(sent.failure, std::error_code{}) << sent.detail;
  EXPECT_TRUE(sent.answer.empty());
  EXPECT_TRUE(testing::waitUntil([&] { return meter_->received() == broadcast; }));
}

TEST_F(SerialLineTest, MissingDeviceIsNamedAndALostOneIsNoticed) {
  LineConfig missing = config_;
  missing.Device = dir_.file("no-such-tty");
  auto absent = SerialLine::open(missing, io_.get_executor());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "open " + missing.Device + ": no such file or directory");

  LineConfig rs485 = config_;
  rs485.RS485 = true;
  auto noRs485 = SerialLine::open(rs485, io_.get_executor());
  ASSERT_FALSE(noRs485.ok()) << "a pseudo-terminal has no RS-485 mode";
  // The reason is the kernel's (or an emulator's) answer to the ioctl; the
  // operation and the device are ours.
  EXPECT_THAT(noRs485.error().message(),
              ::testing::StartsWith("set RS-485 mode on " + rs485.Device + ": "));

  auto line = openWithMeter([](const Frame&) { return std::nullopt; });
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->hungUp());
  meter_.reset();
  pair_->stop();
  EXPECT_TRUE(testing::waitUntil([&] { return line->hungUp(); }));
  EXPECT_EQ(runTransaction(*line, kRequest).failure, LineError::lineLost);
}

}  // namespace
}  // namespace quillmar::busgw
