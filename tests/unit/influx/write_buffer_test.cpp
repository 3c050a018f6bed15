// The write buffer against a scripted store: outages of every kind, and what
// reaches the store afterwards. The back-off is shortened; everything else is
// as in production.
#include "influx/write_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "influx/buffer_records.h"
#include "log/log.h"
#include "scripted_http_server.h"
#include "support/file_size_limit.h"
#include "support/poller_write.h"
#include "support/process.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::httpAnswer;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::waitUntil;

constexpr int64_t kFirstCycleNs = 1767225600000000000;

const std::string kStored = httpAnswer("204 No Content");

// The lines of a request's body, added to `stored`.
void appendLines(std::vector<std::string>& stored, const std::string& body) {
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) stored.push_back(line);
}

// Answers the requests in turn from a queue of answers (nullopt: never
// answer), then with `standing`; keeps the bodies of the requests it stored.
class StoreScript {
 public:
  ScriptedHttpServer::Responder responder() {
    return [this](const RecordedRequest& request) -> std::optional<testing::ScriptedAnswer> {
      std::lock_guard lock(mu_);
      std::optional<std::string> answer = standing_;
      if (!queued_.empty()) {
        answer = queued_.front();
        queued_.pop_front();
      }
      if (!answer) return std::nullopt;
      if (answer->starts_with("HTTP/1.1 2")) {
        appendLines(stored_, request.body);
      }
      return testing::ScriptedAnswer(*answer);
    };
  }
  void queue(std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(answer));
  }
  void answerFromNowOn(std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    standing_ = std::move(answer);
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<std::string>> queued_;
  std::optional<std::string> standing_ = kStored;
  std::vector<std::string> stored_;
};

// A store that is away (503) until it comes back, then answers the requests
// `refusal` gives an answer for with that answer and stores the others.
class ComingBackStore {
 public:
  using Refusal = std::function<std::optional<testing::ScriptedAnswer>(const std::string& body)>;
  explicit ComingBackStore(Refusal refusal) : refusal_(std::move(refusal)) {}

  ScriptedHttpServer::Responder responder() {
    return [this](const RecordedRequest& request) -> std::optional<testing::ScriptedAnswer> {
      std::lock_guard lock(mu_);
      if (!up_) return testing::ScriptedAnswer(httpAnswer("503 Service Unavailable"));
      if (std::optional<testing::ScriptedAnswer> refused = refusal_(request.body)) return refused;
      appendLines(stored_, request.body);
      return testing::ScriptedAnswer(kStored);
    };
  }
  void comeBack() {
    std::lock_guard lock(mu_);
    up_ = true;
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

 private:
  const Refusal refusal_;
  std::mutex mu_;
  bool up_ = false;
  std::vector<std::string> stored_;
};

std::size_t lineCount(std::string_view body) {
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
}

std::vector<std::size_t> requestSizes(const std::vector<RecordedRequest>& requests) {
  std::vector<std::size_t> sizes;
  for (const RecordedRequest& request : requests) sizes.push_back(lineCount(request.body));
  return sizes;
}

std::chrono::system_clock::time_point cycleTime(int i) {
  return std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(kFirstCycleNs + int64_t{i} * 1'000'000'000));
}

// Cycle i's point of the meter: its value is i, its timestamp i seconds on.
InfluxPoint cyclePoint(int i) {
  InfluxPoint point("Main Meter", cycleTime(i));
  point.SetField("Power", static_cast<float>(i));
  return point;
}

std::string cycleLine(int i) {
  return fmt::format("Main\\ Meter Power={} {}", i, kFirstCycleNs + int64_t{i} * 1'000'000'000);
}

std::vector<std::string> cycleLines(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(cycleLine(i));
  return lines;
}

// The file of a buffer just dropped, opened again. A handler of the old
// buffer may still be finishing on the network thread, holding the file and
// its lock a moment longer; a process that ended would have let go of both.
Result<BufferFile::Opened> openOnceLetGo(const std::string& path, std::size_t maxPoints) {
  Result<BufferFile::Opened> file = Error("not opened yet");
  waitUntil([&] {
    file = BufferFile::Open(path, 10ms, maxPoints);
    return file.ok();
  });
  return file;
}

class WriteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.captureForTesting([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logLines_.emplace_back(line);
    });
  }
  void TearDown() override {
    buffer_.reset();
    // A handler still running on the executor may hold the last reference to
    // the buffer, and through it to the executor: stopped here, from this
    // thread, it is never left to be joined from its own thread.
    io_->stop();
    logger.captureForTesting({});
  }

  void start(const std::string& url, std::size_t maxPoints, WriteBufferSettings settings = {},
             std::optional<BufferFile::Opened> file = std::nullopt) {
    InfluxClientOptions options;
    options.io = io_;
    // Long enough that an answer never comes too late on a loaded machine; the
    // store that never answers is waited out that long.
    options.http.timeout = 2s;
    options.getenv = [](const char*) -> const char* { return nullptr; };
    Result<InfluxClient> client = InfluxClient::Create(url, "token", options);
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_.emplace(std::move(client).value());
    settings.maxPoints = maxPoints;
    settings.retry = RetryTimings{.first = 20ms, .longest = 80ms, .longestRetryAfter = 150ms};
    buffer_ = WriteBuffer::Start(settings, client_->Writer("home", "meters"), io_, std::move(file));
  }

  void write(int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(testing::writeAsThePollerDoes(*buffer_, cyclePoint(i)).ok()) << i;
    }
  }

  bool waitUntilDrained() {
    return waitUntil([&] { return buffer_->counts().buffered == 0; });
  }

  // A backlog of `backlog` points written while `store` is away, then sent
  // to it in requests of at most 64 points once it is back: the sizes of all
  // requests, once every point is stored.
  std::vector<std::size_t> catchUp(ComingBackStore& store, ScriptedHttpServer& server,
                                   int backlog) {
    WriteBufferSettings settings;
    settings.maxBatchPoints = 64;
    start(server.url(), 100000, settings);
    write(0, 1);
    EXPECT_TRUE(server.waitForRequests(1));
    write(1, backlog);
    store.comeBack();
    EXPECT_TRUE(waitUntilDrained()) << buffer_->counts().buffered << " points still waiting";
    EXPECT_EQ(store.stored(), cycleLines(0, backlog));
    return requestSizes(server.requests());
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return logLines_;
  }
  std::vector<std::string> logLinesWith(std::string_view text) {
    std::vector<std::string> found;
    for (const std::string& line : logLines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  IoThreadPtr io_ = std::make_shared<IoThread>();
  std::optional<InfluxClient> client_;
  std::shared_ptr<WriteBuffer> buffer_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
};

// The outages a store can have; after each, every cycle's point is stored
// once, in order, with its own timestamp, and the outage made two log lines.
TEST_F(WriteBufferTest, EveryPointOfAnOutageIsStoredOnceInOrderAfterIt) {
  struct Case {
    const char* label;
    std::optional<std::string> failure;  // nullopt: the store never answers
    std::string firstLine;               // what the outage's first line says
  };
  const Case cases[] = {
      {"503 with Retry-After", httpAnswer("503 Service Unavailable", {"Retry-After: 1"}),
       "influx write Main Meter: Unexpected status code 503"},
      {"a store that never answers", std::nullopt, "influx write Main Meter: Post \""},
      {"500 with a JSON error",
       httpAnswer("500 Internal Server Error", {"Content-Type: application/json"},
                  R"({"code":"internal error","message":"disk full"})"),
       "influx write Main Meter: internal error: disk full"},
      {"401 until the token is mended", httpAnswer("401 Unauthorized"),
       "influx write Main Meter: Unexpected status code 401"},
      // Only the store's own refusal of a line may drop points.
      {"400 from a proxy in front of the store",
       httpAnswer("400 Bad Request", {"Content-Type: text/html"}, "<html>bad gateway</html>"),
       "influx write Main Meter: 400 Bad Request: <html>bad gateway</html>"},
      {"422 from a proxy", httpAnswer("422 Unprocessable Entity"),
       "influx write Main Meter: Unexpected status code 422"},
      {"400 from the store that names no line",
       httpAnswer("400 Bad Request", {"Content-Type: application/json"},
                  R"({"code":"invalid","message":"Please provide either orgID or org"})"),
       "influx write Main Meter: invalid: Please provide either orgID or org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreScript script;
    script.answerFromNowOn(c.failure);
    ScriptedHttpServer server(script.responder());
    start(server.url(), 1000);
    {
      std::lock_guard lock(logMu_);
      logLines_.clear();
    }

    EXPECT_EQ(buffer_->lastStoreWriteSucceeded(), std::nullopt);
    write(0, 5);
    // The first attempt and at least one retry fail while cycles go on. A
    // retry goes out only after the attempt before it failed, so the status
    // line already says so, although every point was taken.
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(buffer_->lastStoreWriteSucceeded(), false);
    write(5, 10);
    script.answerFromNowOn(kStored);
    ASSERT_TRUE(waitUntilDrained());
    EXPECT_EQ(buffer_->lastStoreWriteSucceeded(), true);
    write(10, 12);
    ASSERT_TRUE(waitUntilDrained());

    EXPECT_EQ(script.stored(), cycleLines(0, 12));
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], HasSubstr(c.firstLine));
    EXPECT_THAT(lines[1], MatchesRegex(".*influx write: the store is back after [0-9.hms]+: "
                                       "1[0-9] points sent late, 0 dropped because the buffer "
                                       "was full\n"));
    buffer_.reset();
  }
}

// Like InfluxDB, the store refuses a whole request for one line it cannot
// take, and stores nothing of it. A backlog that holds two such points among
// twenty good ones is split until each bad point goes alone: only those two are
// dropped, each with one line.
TEST_F(WriteBufferTest, OnlyThePointsTheStoreRefusesAreDroppedEachWithOneLine) {
  ComingBackStore store([](const std::string& body) -> std::optional<testing::ScriptedAnswer> {
    if (body.find("Bad\\ Meter") == std::string::npos) return std::nullopt;
    return testing::ScriptedAnswer(httpAnswer("400 Bad Request", {"Content-Type: application/json"},
                                              R"({"code":"invalid","message":"unable to parse"})"));
  });
  ScriptedHttpServer server(store.responder());
  start(server.url(), 1000);
  write(0, 1);
  ASSERT_TRUE(server.waitForRequests(1));
  for (int i = 1; i < 20; ++i) {
    write(i, i + 1);
    if (i != 3 && i != 11) continue;
    InfluxPoint bad("Bad Meter", cycleTime(i));
    bad.SetField("Power", 1.0f);
    ASSERT_TRUE(testing::writeAsThePollerDoes(*buffer_, bad).ok());
  }
  store.comeBack();

  ASSERT_TRUE(waitUntilDrained());
  EXPECT_EQ(store.stored(), cycleLines(0, 20));
  EXPECT_EQ(buffer_->counts().refused, 2u);
  const std::string refusal =
      "influx write Bad Meter: the store refused 1 point, dropped: invalid: unable to parse\n";
  EXPECT_THAT(logLinesWith("refused"), ElementsAre(EndsWith(refusal), EndsWith(refusal)));
}

// A refused point that made room for a new one while it was in flight is
// already gone, and counted as dropped for room: it is not refused again.
TEST_F(WriteBufferTest, ARefusedPointAlreadyDroppedForRoomIsNotReportedAgain) {
  // Only the first request of the bad point waits: one sent again after a
  // time-out on a stalled machine is answered at once (and fails the test
  // through the time-out's line).
  std::atomic<bool> badSeen = false;
  std::promise<void> badAsked, roomMade;
  std::future<void> asked = badAsked.get_future();
  std::shared_future<void> made = roomMade.get_future().share();
  StoreScript script;
  ScriptedHttpServer server(
      [&](const RecordedRequest& request) -> std::optional<testing::ScriptedAnswer> {
        if (request.body.find("Bad\\ Meter") == std::string::npos) {
          return script.responder()(request);
        }
        if (!badSeen.exchange(true)) {
          badAsked.set_value();
          made.wait_for(10s);
        }
        return testing::ScriptedAnswer(
            httpAnswer("400 Bad Request", {"Content-Type: application/json"},
                       R"({"code":"invalid","message":"unable to parse"})"));
      });
  start(server.url(), 1);
  InfluxPoint bad("Bad Meter", cycleTime(0));
  bad.SetField("Power", 1.0f);
  ASSERT_TRUE(testing::writeAsThePollerDoes(*buffer_, bad).ok());
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  write(1, 2);
  roomMade.set_value();

  ASSERT_TRUE(waitUntil([&] { return script.stored() == cycleLines(1, 2); }));
  EXPECT_EQ(buffer_->counts().droppedFull, 1u);
  EXPECT_EQ(buffer_->counts().refused, 0u);
  EXPECT_THAT(logLinesWith("influx write"), ElementsAre());
}

// A point that made room for a new one while its request was in flight, and
// that the store then took, was sent, not dropped: the outage's last line and
// the counts say so.
TEST_F(WriteBufferTest, APointDroppedForRoomWhileInFlightAndThenStoredCountsAsSent) {
  std::promise<void> retryAsked, roomMade;
  std::future<void> asked = retryAsked.get_future();
  std::shared_future<void> made = roomMade.get_future().share();
  std::atomic<int> requests = 0;
  StoreScript script;
  ScriptedHttpServer server(
      [&](const RecordedRequest& request) -> std::optional<testing::ScriptedAnswer> {
        const int n = ++requests;
        if (n == 1) return testing::ScriptedAnswer(httpAnswer("503 Service Unavailable"));
        if (n == 2) {
          retryAsked.set_value();
          made.wait_for(10s);
        }
        return script.responder()(request);
      });
  start(server.url(), 1);
  write(0, 1);
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  write(1, 2);
  roomMade.set_value();

  ASSERT_TRUE(waitUntil([&] { return !logLinesWith("the store is back").empty(); }));
  EXPECT_EQ(script.stored(), cycleLines(0, 2));
  EXPECT_EQ(buffer_->counts().sent, 2u);
  EXPECT_EQ(buffer_->counts().droppedFull, 0u);
  EXPECT_THAT(logLinesWith("the store is back"),
              ElementsAre(HasSubstr("2 points sent late, 0 dropped because the buffer was full")));
}

TEST_F(WriteBufferTest, RequestsStayWithinTheirLimitsAndA413HalvesThem) {
  StoreScript script;
  script.queue(httpAnswer("503 Service Unavailable"));
  script.queue(httpAnswer("413 Request Entity Too Large"));
  ScriptedHttpServer server(script.responder());
  WriteBufferSettings settings;
  settings.maxBatchPoints = 8;
  settings.maxBatchBytes = 3 * cycleLine(10).size() + 3;  // three lines and a little
  start(server.url(), 1000, settings);

  write(0, 1);
  ASSERT_TRUE(server.waitForRequests(1));
  write(1, 30);
  ASSERT_TRUE(waitUntilDrained());

  EXPECT_EQ(script.stored(), cycleLines(0, 30));
  const std::vector<std::size_t> sizes = requestSizes(server.requests());
  ASSERT_GE(sizes.size(), 5u) << ::testing::PrintToString(sizes);
  // The one that got 413 held three lines; the next one, and each stored one
  // lets the next hold twice as many, up to the limit of bytes.
  EXPECT_EQ(sizes[1], 3u) << ::testing::PrintToString(sizes);
  EXPECT_EQ(sizes[2], 1u) << ::testing::PrintToString(sizes);
  EXPECT_EQ(sizes[3], 2u) << ::testing::PrintToString(sizes);
  EXPECT_EQ(sizes[4], 3u) << ::testing::PrintToString(sizes);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 3u) << ::testing::PrintToString(sizes);
}

// A link too slow for a large request: the store takes up to two points in
// one request, while a larger one never gets its answer within the time limit
// (or the link drops it mid-request). Requests shrink until they go through,
// and the whole backlog is stored, in order.
TEST_F(WriteBufferTest, ABacklogDrainsOverALinkThatCannotCarryAFullBatch) {
  struct Case {
    const char* label;
    std::optional<testing::ScriptedAnswer> tooLarge;  // nullopt: never answered
    int backlog;  // each time-out costs the client's whole time limit
  };
  const Case cases[] = {
      {"never answered", std::nullopt, 5},
      {"the connection ends", testing::ScriptedAnswer("", testing::AfterAnswer::reset), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mutex mu;
    bool up = false;
    std::vector<std::string> stored;
    ScriptedHttpServer server(
        [&](const RecordedRequest& request) -> std::optional<testing::ScriptedAnswer> {
          std::lock_guard lock(mu);
          if (!up) return testing::ScriptedAnswer(httpAnswer("503 Service Unavailable"));
          if (lineCount(request.body) > 2) return c.tooLarge;
          appendLines(stored, request.body);
          return testing::ScriptedAnswer(kStored);
        });
    start(server.url(), 1000);
    write(0, 1);
    ASSERT_TRUE(server.waitForRequests(1));
    write(1, c.backlog);
    {
      std::lock_guard lock(mu);
      up = true;
    }

    ASSERT_TRUE(waitUntilDrained()) << buffer_->counts().buffered << " points still waiting";
    std::lock_guard lock(mu);
    EXPECT_EQ(stored, cycleLines(0, c.backlog));
    EXPECT_EQ(buffer_->counts().droppedFull + buffer_->counts().refused, 0u);
    buffer_.reset();
  }
}

// A catch-up of many points over a link that drops every request of more than
// five points mid-request. The first requests shrink until one goes through;
// after a few more failures while growing back, requests settle at a size the
// link carries, and few fail any more.
TEST_F(WriteBufferTest, ACatchUpSettlesAtASizeTheLinkCarries) {
  constexpr std::size_t kCarried = 5;
  constexpr int kBacklog = 300;
  ComingBackStore store([](const std::string& body) -> std::optional<testing::ScriptedAnswer> {
    if (lineCount(body) <= kCarried) return std::nullopt;
    return testing::ScriptedAnswer("", testing::AfterAnswer::reset);
  });
  ScriptedHttpServer server(store.responder());

  const std::vector<std::size_t> sizes = catchUp(store, server, kBacklog);
  // 64, 32, 16 and 8 fail on the way down, then about two each time a
  // ceiling runs out (every 16 stored requests); doubling alone failed 77.
  const auto failed =
      std::count_if(sizes.begin(), sizes.end(), [](std::size_t size) { return size > kCarried; });
  EXPECT_LE(failed, 20) << ::testing::PrintToString(sizes);
}

// A catch-up over a link that drops every other request (a round-robin proxy
// with one back-end hung) or every fourth, whatever its size: the losses look
// like requests too large, but requests do not shrink to a point each for the
// rest of the backlog.
TEST_F(WriteBufferTest, PassingFailuresDuringACatchUpDoNotShrinkRequestsForGood) {
  constexpr int kBacklog = 1200;
  struct Case {
    int lostEvery;
    std::size_t mostRequests;  // ratcheted down to a point each, over 1200
  };
  for (const Case c : {Case{2, 150}, Case{4, 100}}) {
    SCOPED_TRACE(c.lostEvery);
    int answered = 0;  // under the store's lock
    ComingBackStore store([&](const std::string&) -> std::optional<testing::ScriptedAnswer> {
      if (++answered % c.lostEvery != 0) return std::nullopt;
      return testing::ScriptedAnswer("", testing::AfterAnswer::reset);
    });
    ScriptedHttpServer server(store.responder());

    const std::vector<std::size_t> sizes = catchUp(store, server, kBacklog);
    EXPECT_LE(sizes.size(), c.mostRequests) << ::testing::PrintToString(sizes);
    buffer_.reset();
  }
}

// A connection refused or an answer that is not about size leaves the batch
// as large as it was: once the store is back, the backlog goes in one request.
TEST_F(WriteBufferTest, AFailureThatSaysNothingOfSizeKeepsTheBatchWhole) {
  struct Case {
    const char* label;
    std::optional<std::string> failure;  // nullopt: nothing listens until the store is back
  };
  const Case cases[] = {
      {"a refused connection", std::nullopt},
      {"503", httpAnswer("503 Service Unavailable")},
      {"429", httpAnswer("429 Too Many Requests")},
      {"401", httpAnswer("401 Unauthorized")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreScript script;
    script.answerFromNowOn(c.failure);
    std::optional<testing::RefusingPort> refusing;
    std::optional<ScriptedHttpServer> server;
    uint16_t port = 0;
    if (c.failure) {
      server.emplace(script.responder());
      port = server->port();
    } else {
      refusing.emplace();
      port = refusing->port();
    }
    start(fmt::format("http://127.0.0.1:{}", port), 1000);
    write(0, 1);
    ASSERT_TRUE(waitUntil([&] { return buffer_->lastStoreWriteSucceeded() == false; }));
    write(1, 10);
    // Two more attempts begin after every point was written: at least one of
    // them held all ten and failed.
    const uint64_t afterWriting = buffer_->counts().requests;
    ASSERT_TRUE(waitUntil([&] { return buffer_->counts().requests >= afterWriting + 2; }));
    script.answerFromNowOn(kStored);
    if (!c.failure) {
      refusing.reset();
      server.emplace(script.responder(), port);
    }

    ASSERT_TRUE(waitUntilDrained());
    EXPECT_EQ(script.stored(), cycleLines(0, 10));
    EXPECT_EQ(requestSizes(server->requests()).back(), 10u)
        << ::testing::PrintToString(requestSizes(server->requests()));
    buffer_.reset();
  }
}

TEST_F(WriteBufferTest, AFullBufferDropsItsOldestPointsAndSaysSoAtTheEnd) {
  StoreScript script;
  script.answerFromNowOn(httpAnswer("503 Service Unavailable"));
  ScriptedHttpServer server(script.responder());
  start(server.url(), 3);

  write(0, 1);
  ASSERT_TRUE(server.waitForRequests(1));
  write(1, 10);
  script.answerFromNowOn(kStored);
  ASSERT_TRUE(waitUntilDrained());
  // Told once the buffer finds itself empty, after the last answer was taken.
  ASSERT_TRUE(waitUntil([&] { return !logLinesWith("the store is back").empty(); }));

  EXPECT_EQ(script.stored(), cycleLines(7, 10));
  EXPECT_THAT(logLinesWith("the store is back"),
              ElementsAre(HasSubstr("3 points sent late, 7 dropped because the buffer was full")));
}

TEST_F(WriteBufferTest, CloseSaysHowManyPointsAMemoryBufferLoses) {
  StoreScript script;
  script.answerFromNowOn(httpAnswer("503 Service Unavailable"));
  ScriptedHttpServer server(script.responder());
  start(server.url(), 100);
  write(0, 4);
  ASSERT_TRUE(server.waitForRequests(1));

  buffer_->Close(1s);

  EXPECT_THAT(logLinesWith("write buffer"),
              ElementsAre(HasSubstr("write buffer: 4 points could not be sent and are lost")));
}

TEST_F(WriteBufferTest, AValueLineProtocolCannotCarryIsLeftOutOfItsPoint) {
  StoreScript script;
  ScriptedHttpServer server(script.responder());
  start(server.url(), 100);
  InfluxPoint point = cyclePoint(0);
  point.SetField("Frequency", std::nanf(""));
  point.SetField("Energy", 12.5f);
  point.SetField("Current", -std::numeric_limits<float>::infinity());

  ASSERT_TRUE(testing::writeAsThePollerDoes(*buffer_, point).ok());
  ASSERT_TRUE(waitUntilDrained());

  EXPECT_THAT(script.stored(),
              ElementsAre(fmt::format("Main\\ Meter Power=0,Energy=12.5 {}", kFirstCycleNs)));
  EXPECT_THAT(logLines(),
              ElementsAre(HasSubstr("influx write Main Meter: Frequency is NaN, left out"),
                          HasSubstr("influx write Main Meter: Current is Inf, left out")));
}

TEST_F(WriteBufferTest, APointThatCannotBeEncodedIsRefusedAtOnce) {
  StoreScript script;
  ScriptedHttpServer server(script.responder());
  start(server.url(), 100);
  InfluxPoint nameless("", std::chrono::system_clock::now());
  nameless.SetField("Power", 1.0f);

  Status written = testing::writeAsThePollerDoes(*buffer_, nameless);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "invalid name");
  EXPECT_EQ(buffer_->counts().buffered, 0u);
}

// The points of an outage wait in the file: after a restart they are sent
// first, before the new ones, and the file is left with nothing.
TEST_F(WriteBufferTest, PointsInTheFileAreSentFirstAfterARestart) {
  testing::TempDir dir;
  const std::string path = dir.file("buffer");
  StoreScript script;
  script.answerFromNowOn(httpAnswer("503 Service Unavailable"));
  {
    ScriptedHttpServer away(script.responder());
    auto file = BufferFile::Open(path, 10ms, 100);
    ASSERT_TRUE(file.ok()) << file.error().message();
    start(away.url(), 100, {}, std::move(file).value());
    write(0, 6);
    ASSERT_TRUE(away.waitForRequests(1));
    // Like a SIGTERM: the file synced, the buffer gone.
    buffer_->Close(10s);
    buffer_.reset();
  }
  script.answerFromNowOn(kStored);
  ScriptedHttpServer back(script.responder());
  Result<BufferFile::Opened> file = openOnceLetGo(path, 100);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->lines.size(), 6u);
  start(back.url(), 100, {}, std::move(file).value());
  write(6, 8);
  ASSERT_TRUE(waitUntilDrained());

  EXPECT_EQ(script.stored(), cycleLines(0, 8));
  buffer_->Close(10s);
  EXPECT_EQ(readWholeFile(path).value(), kBufferFileHeader);
}

// After a restart the outage is as old as the oldest point that waited in
// the file, not as old as the process that found it there.
TEST_F(WriteBufferTest, AnOutageCountsFromTheOldestPointThatWaitedInTheFile) {
  testing::TempDir dir;
  const std::string path = dir.file("buffer");
  const auto readAt = std::chrono::system_clock::now() - 27s;
  {
    auto file = BufferFile::Open(path, 10ms, 100);
    ASSERT_TRUE(file.ok()) << file.error().message();
    InfluxPoint point("Main Meter", readAt);
    point.SetField("Power", 1.0f);
    file->file->append(encodeForStore(point).value());
    ASSERT_TRUE(file->file->flush(10s));
  }
  StoreScript script;
  script.queue(httpAnswer("503 Service Unavailable"));
  ScriptedHttpServer server(script.responder());
  Result<BufferFile::Opened> file = openOnceLetGo(path, 100);
  ASSERT_TRUE(file.ok()) << file.error().message();
  start(server.url(), 100, {}, std::move(file).value());

  ASSERT_TRUE(waitUntil([&] { return !logLinesWith("the store is back").empty(); }));
  const std::string back = logLinesWith("the store is back").front();
  EXPECT_THAT(back, MatchesRegex(".*the store is back after ([0-9.]+s|[0-9]+m[0-9]+s): 1 points "
                                 "sent late.*"));
  // Not less than the 27 s that the point had waited before the start.
  EXPECT_THAT(back, Not(MatchesRegex(".*back after ([0-9]|1[0-9]|2[0-6])\\.[0-9]s:.*")));
}

// A file that can no longer be written (here: the file size limit, for this
// test only) is given up with one line; the buffer goes on in memory and
// loses nothing.
TEST_F(WriteBufferTest, AFileThatFailsAfterStartUpLeavesTheBufferInMemory) {
  testing::TempDir dir;
  StoreScript script;
  script.answerFromNowOn(httpAnswer("503 Service Unavailable"));
  ScriptedHttpServer server(script.responder());
  auto file = BufferFile::Open(dir.file("buffer"), 10ms, 100);
  ASSERT_TRUE(file.ok()) << file.error().message();
  testing::FileSizeLimit limit(200);
  start(server.url(), 100, {}, std::move(file).value());
  write(0, 10);
  ASSERT_TRUE(waitUntil([&] { return !logLinesWith("stay in memory only").empty(); }));
  limit.lift();

  script.answerFromNowOn(kStored);
  ASSERT_TRUE(waitUntilDrained());

  EXPECT_EQ(script.stored(), cycleLines(0, 10));
  EXPECT_THAT(logLinesWith("write buffer"),
              ElementsAre(HasSubstr("write buffer: write " + dir.file("buffer") +
                                    ": file too large; the buffered points stay in memory only")));

  // What came after the file was given up is in memory only until its
  // back-off (a minute, as by default) has passed: at the end it is said to
  // be lost, not kept in the file.
  script.answerFromNowOn(httpAnswer("503 Service Unavailable"));
  write(10, 12);
  buffer_->Close(1s);
  EXPECT_THAT(logLinesWith("write buffer"),
              Contains(HasSubstr("2 points could not be sent and are lost")));
}

// The points the file holds now, as sent to the store; none while it cannot
// be read.
std::vector<std::string> linesInFile(const std::string& path) {
  std::vector<std::string> lines;
  Result<std::string> bytes = readWholeFile(path);
  if (!bytes) return lines;
  Result<ScannedBuffer> scanned = scanBufferFile(*bytes);
  if (!scanned) return lines;
  for (std::string_view line : scanned->lines) {
    line.remove_suffix(line.ends_with('\n') ? 1 : 0);
    lines.emplace_back(line);
  }
  return lines;
}

// A file given up is written anew from what the buffer holds once its
// back-off has passed, and again later when that fails too; from then on it
// holds what the buffer holds: the points written since, less those sent.
TEST_F(WriteBufferTest, AFileThatFailedIsWrittenAnewFromTheBufferAfterItsBackOff) {
  testing::TempDir dir;
  const std::string path = dir.file("buffer");
  const std::string gaveUp = "; the buffered points stay in memory only";
  StoreScript script;
  script.answerFromNowOn(httpAnswer("503 Service Unavailable"));
  ScriptedHttpServer server(script.responder());
  auto file = BufferFile::Open(path, 10ms, 100000, {.first = 50ms, .longest = 100ms});
  ASSERT_TRUE(file.ok()) << file.error().message();
  testing::FileSizeLimit limit(200);
  WriteBufferSettings settings;
  settings.maxBatchPoints = 5;
  start(server.url(), 100000, settings, std::move(file).value());
  // A point each cycle, as the poller writes them: a write finds the retry due.
  int next = 0;
  const auto writeUntil = [&](const std::function<bool()>& seen) {
    return waitUntil([&] {
      EXPECT_TRUE(testing::writeAsThePollerDoes(*buffer_, cyclePoint(next++)).ok());
      return seen();
    });
  };

  ASSERT_TRUE(writeUntil([&] { return logLinesWith(gaveUp).size() >= 2; }));
  limit.lift();
  ASSERT_TRUE(writeUntil([&] { return !logLinesWith("holds the buffered points again").empty(); }));

  const std::vector<std::string> logged = logLinesWith("write buffer");
  ASSERT_GE(logged.size(), 3u);
  EXPECT_THAT(logged[0], HasSubstr("write buffer: write " + path + ": file too large" + gaveUp));
  EXPECT_THAT(logged[1],
              HasSubstr("write buffer: write " + path + ".new: file too large" + gaveUp));
  EXPECT_THAT(logged.back(),
              HasSubstr("write buffer: " + path + " holds the buffered points again ("));
  EXPECT_TRUE(waitUntil([&] { return linesInFile(path) == cycleLines(0, next); }))
      << ::testing::PrintToString(linesInFile(path));

  // One request stored: its points leave the file, new ones join it.
  script.queue(kStored);
  ASSERT_TRUE(waitUntil([&] { return buffer_->counts().sent == 5; }));
  write(next, next + 2);
  buffer_->Close(10s);
  EXPECT_THAT(logLinesWith("write buffer").back(),
              HasSubstr(fmt::format("{} points not yet sent are kept in {}", next - 3, path)));
  buffer_.reset();
  Result<BufferFile::Opened> reopened = openOnceLetGo(path, 100000);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  std::vector<std::string> kept;
  for (std::string& line : reopened->lines) kept.push_back(line.substr(0, line.size() - 1));
  EXPECT_EQ(kept, cycleLines(5, next + 2));
}

}  // namespace
}  // namespace quillmar
