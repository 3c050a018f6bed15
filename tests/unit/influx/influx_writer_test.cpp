#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "influx/error.h"
#include "influx/tls_settings.h"
#include "influx/writer.h"
#include "log/log.h"
#include "scripted_http_server.h"
#include "support/poller_write.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace quillmar {
namespace {

using ::testing::HasSubstr;
using testing::httpAnswer;
using ::testing::MatchesRegex;
using testing::postAndWait;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using ::testing::StartsWith;
using testing::writeAsThePollerDoes;

constexpr const char* kToken = "s3cr3t-token";

InfluxPoint meterPoint() {
  InfluxPoint point("Main Meter", std::chrono::system_clock::time_point(
                                      std::chrono::nanoseconds(1767225600000000000)));
  point.SetField("L1 Voltage", 230.1f);
  return point;
}

// A generous time limit, so a loaded machine never fails a post that
// should succeed; the tests of the limit itself pass a short one.
InfluxClientOptions quickOptions(std::chrono::milliseconds timeLimit = std::chrono::seconds(20)) {
  InfluxClientOptions options;
  options.http.timeout = timeLimit;
  options.http.connectTimeout = std::chrono::milliseconds(5000);
  options.getenv = [](const char*) -> const char* { return nullptr; };
  return options;
}

InfluxClient makeClient(const std::string& url, std::string_view token = kToken,
                        InfluxClientOptions options = quickOptions()) {
  Result<InfluxClient> client = InfluxClient::Create(url, token, std::move(options));
  EXPECT_TRUE(client.ok()) << client.error().message();
  return std::move(client).value();
}

ScriptedHttpServer::Responder answerAlways(std::string answer) {
  return [answer](const RecordedRequest&) { return answer; };
}

std::vector<std::string> headerNames(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  return names;
}

TEST(InfluxClient, BuildsServerApiAndWriteUrls) {
  InfluxClient client = makeClient("http://influx.local:8086");
  EXPECT_EQ(client.serverURL(), "http://influx.local:8086/");
  EXPECT_EQ(client.apiBaseURL(), "http://influx.local:8086/api/v2/");
  EXPECT_EQ(client.Writer("home", "meters")->writeURL(),
            "http://influx.local:8086/api/v2/write?bucket=meters&org=home&precision=ns");
  EXPECT_EQ(client.Writer("my org&co", "a/b c")->writeURL(),
            "http://influx.local:8086/api/v2/write?bucket=a%2Fb+c&org=my+org%26co&precision=ns");
}

TEST(InfluxClient, RejectsHostAndPortThatFormNoUrl) {
  for (const char* url : {"http://a b:8086", "http://:8086", "http://h:-1", "http://h:99999",
                          "http://h:80x", "ftp://h:21"}) {
    Result<InfluxClient> client = InfluxClient::Create(url, kToken);
    ASSERT_FALSE(client.ok()) << url;
    EXPECT_THAT(client.error().message(), HasSubstr(url));
  }
}

struct URLCase {
  const char* host;
  int64_t port;
  bool tls;
  const char* writeURL;
};

// "influxdb_tls" picks the scheme; the host is used as configured.
TEST(InfluxClient, SchemeComesFromTheTlsKey) {
  InfluxClientOptions options = quickOptions();
  Result<InfluxTLSContext> tls = newInfluxTLSContext("");
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  options.tls = *tls;
  const URLCase cases[] = {
      {"influx.local", 8086, false,
       "http://influx.local:8086/api/v2/write?bucket=b&org=o&precision=ns"},
      {"eu-central-1-1.aws.cloud2.influxdata.com", 443, true,
       "https://eu-central-1-1.aws.cloud2.influxdata.com:443/api/v2/write?bucket=b&org=o&"
       "precision=ns"},
      {"192.0.2.20", 8086, true,
       "https://192.0.2.20:8086/api/v2/write?bucket=b&org=o&precision=ns"},
      {"[fd00::5]", 8086, true, "https://[fd00::5]:8086/api/v2/write?bucket=b&org=o&precision=ns"},
  };
  for (const URLCase& c : cases) {
    InfluxClient client = makeClient(influxURL(c.host, c.port, c.tls), kToken, options);
    EXPECT_EQ(client.Writer("o", "b")->writeURL(), c.writeURL);
  }
}

TEST(InfluxClient, HttpsNeedsTlsSettingsAndAHostWithoutScheme) {
  Result<InfluxClient> bare = InfluxClient::Create("https://influx.local:8086", kToken);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "https to InfluxDB needs TLS settings");

  Result<InfluxClient> doubled =
      InfluxClient::Create(influxURL("https://influx.local", 443, true), kToken);
  ASSERT_FALSE(doubled.ok());
  EXPECT_THAT(doubled.error().message(), StartsWith("invalid InfluxDB URL"));
}

TEST(QueryEscape, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(queryEscape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(queryEscape("a b&c=d+e/f?g#h%"), "a+b%26c%3Dd%2Be%2Ff%3Fg%23h%25");
  EXPECT_EQ(queryEscape("\xc3\xbc\x01"), "%C3%BC%01");
}

TEST(InfluxWriter, SendsOnePostWithOnlyTheExpectedHeaders) {
  ScriptedHttpServer server(answerAlways(httpAnswer("204 No Content")));
  InfluxClient client = makeClient(server.url());

  Status written = writeAsThePollerDoes(*client.Writer("home", "meters"), meterPoint());

  ASSERT_TRUE(written.ok()) << written.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.requestLine, "POST /api/v2/write?bucket=meters&org=home&precision=ns HTTP/1.1");
  EXPECT_EQ(request.body, "Main\\ Meter L1\\ Voltage=230.10000610351562 1767225600000000000\n");
  EXPECT_EQ(request.header("Authorization"), std::string("Token ") + kToken);
  EXPECT_THAT(request.header("User-Agent").value_or(""),
              MatchesRegex(R"(quillmar/[0-9.]+ \([a-z]+; [A-Za-z0-9_]+\))"));
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // No content type, no compression either way (the answer is not offered
  // gzip), nothing else.
  EXPECT_THAT(headerNames(request), ::testing::UnorderedElementsAre(
                                        "Host", "Authorization", "User-Agent", "Content-Length"));
}

TEST(InfluxWriter, SendsNoAuthorizationWithoutToken) {
  ScriptedHttpServer server(answerAlways(httpAnswer("204 No Content")));
  InfluxClient client = makeClient(server.url(), "");

  ASSERT_TRUE(writeAsThePollerDoes(*client.Writer("o", "b"), meterPoint()).ok());

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);
}

TEST(InfluxWriter, TokenWithControlBytesSendsNothingAndStaysOutOfTheError) {
  ScriptedHttpServer server(answerAlways(httpAnswer("204 No Content")));
  for (const std::string& token :
       {std::string("abc\r\nX-Injected: 1"), std::string("abc\0def", 7)}) {
    InfluxClient client = makeClient(server.url(), token);
    auto writer = client.Writer("o", "b");

    Status written = writeAsThePollerDoes(*writer, meterPoint());

    ASSERT_FALSE(written.ok());
    EXPECT_EQ(
        written.error().message(),
        "Post \"" + writer->writeURL() + "\": invalid header field value for \"Authorization\"");
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(InfluxWriter, PointThatCannotBeEncodedSendsNothing) {
  ScriptedHttpServer server(answerAlways(httpAnswer("204 No Content")));
  InfluxClient client = makeClient(server.url());
  InfluxPoint point = meterPoint();
  point.SetField("", 1.0f);

  Status written = writeAsThePollerDoes(*client.Writer("o", "b"), point);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "invalid field key");
  EXPECT_EQ(server.connections(), 0);
}

// Line protocol cannot carry NaN or infinity: such a value is left out with a
// log line, and the point's other fields are written.
TEST(InfluxWriter, ValueThatLineProtocolCannotCarryIsLeftOutOfThePoint) {
  ScriptedHttpServer server(answerAlways(httpAnswer("204 No Content")));
  InfluxClient client = makeClient(server.url());
  std::vector<std::string> lines;
  logger.captureForTesting([&lines](std::string_view line) { lines.emplace_back(line); });
  InfluxPoint point = meterPoint();
  point.SetField("L2 Voltage", std::nanf(""));
  point.SetField("L3 Voltage", std::numeric_limits<float>::infinity());
  point.SetField("L1 Current", 5.2f);

  Status written = writeAsThePollerDoes(*client.Writer("o", "b"), point);

  InfluxPoint onlyNaN("Main Meter", std::chrono::system_clock::now());
  onlyNaN.SetField("L2 Voltage", std::nanf(""));
  Status nothingLeft = writeAsThePollerDoes(*client.Writer("o", "b"), onlyNaN);
  logger.captureForTesting({});

  ASSERT_TRUE(written.ok()) << written.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body,
            "Main\\ Meter L1\\ Voltage=230.10000610351562,L1\\ Current=5.199999809265137 "
            "1767225600000000000\n");
  ASSERT_FALSE(nothingLeft.ok());
  EXPECT_EQ(nothingLeft.error().message(), "no serializable fields");
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         HasSubstr("influx write Main Meter: L2 Voltage is NaN, left out"),
                         HasSubstr("influx write Main Meter: L3 Voltage is Inf, left out"),
                         HasSubstr("influx write Main Meter: L2 Voltage is NaN, left out")));
}

struct AnswerCase {
  const char* label;
  std::string answer;
  std::optional<std::string> errorText;  // nullopt: the write succeeds
  WriteError kind = WriteError::status;  // the code of the error
};

class InfluxAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(InfluxAnswer, BecomesSuccessOrErrorText) {
  ScriptedHttpServer server(answerAlways(GetParam().answer));
  InfluxClient client = makeClient(server.url());

  Status written = writeAsThePollerDoes(*client.Writer("o", "b"), meterPoint());

  if (!GetParam().errorText) {
    EXPECT_TRUE(written.ok()) << written.error().message();
    return;
  }
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), *GetParam().errorText);
  EXPECT_EQ(written.error().code(), GetParam().kind);
}

const std::string kJson = "Content-Type: application/json; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Statuses, InfluxAnswer,
    ::testing::Values(
        AnswerCase{"NoContent", httpAnswer("204 No Content"), std::nullopt},
        AnswerCase{"OkWithBody", httpAnswer("200 OK", {kJson}, "{\"x\":1}"), std::nullopt},
        AnswerCase{"JsonUnauthorized",
                   httpAnswer("401 Unauthorized", {kJson},
                              R"({"code":"unauthorized","message":"unauthorized access"})"),
                   "unauthorized: unauthorized access"},
        AnswerCase{"JsonMembersAnyCase",
                   httpAnswer("422 Unprocessable Entity", {"content-type: Application/JSON"},
                              R"({"CODE":"invalid","Message":"bad line","other":[1]} trailing)"),
                   "invalid: bad line"},
        AnswerCase{"PlainNotFound",
                   httpAnswer("404 Not Found", {"Content-Type: text/plain"}, "not found"),
                   "404 Not Found: not found"},
        AnswerCase{"EmptyUnavailable", httpAnswer("503 Service Unavailable"),
                   "Unexpected status code 503"},
        AnswerCase{"JsonEmptyUnavailable", httpAnswer("503 Service Unavailable", {kJson}, "{}"),
                   "unavailable: service temporarily unavailable"},
        AnswerCase{"JsonNullUnavailable", httpAnswer("503 Service Unavailable", {kJson}, "null"),
                   "unavailable: service temporarily unavailable"},
        AnswerCase{"JsonEmptyTooMany", httpAnswer("429 Too Many Requests", {kJson}, "{}"),
                   "too many requests: exceeded rate limit"},
        AnswerCase{"JsonEmptyWithErrorHeader",
                   httpAnswer("400 Bad Request", {kJson, "X-Influxdb-Error: partial write"}, "{}"),
                   "400 Bad Request: partial write"},
        AnswerCase{"JsonEmptyNoHeader", httpAnswer("400 Bad Request", {kJson}, "{}"),
                   "Unexpected status code 400"},
        AnswerCase{"JsonLineNotParsed",
                   httpAnswer("400 Bad Request", {kJson},
                              R"({"code":"invalid","message":"unable to parse 'x': bad"})"),
                   "invalid: unable to parse 'x': bad", WriteError::linesRefused},
        AnswerCase{"JsonPointsNeverTaken",
                   httpAnswer("422 Unprocessable Entity", {kJson},
                              R"({"code":"unprocessable entity","message":"too old"})"),
                   "unprocessable entity: too old", WriteError::linesRefused},
        AnswerCase{
            "PlainTooLarge",
            httpAnswer("413 Request Entity Too Large", {"Content-Type: text/plain"}, "too large"),
            "413 Request Entity Too Large: too large", WriteError::tooLarge},
        AnswerCase{"JsonEmptyBody", httpAnswer("500 Internal Server Error", {kJson}), "EOF"},
        AnswerCase{"JsonCutShort",
                   httpAnswer("500 Internal Server Error", {kJson}, R"({"code":"x")"),
                   "unexpected EOF"},
        AnswerCase{"JsonWrongMemberType",
                   httpAnswer("500 Internal Server Error", {kJson}, R"({"code":5})"),
                   "json: cannot unmarshal number into field code of type string"},
        AnswerCase{"Redirect",
                   httpAnswer("307 Temporary Redirect", {"Location: http://127.0.0.1:1/"}),
                   "Unexpected status code 307"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(InfluxWriter, ServerThatNeverAnswersFailsAtTheTimeLimit) {
  ScriptedHttpServer server([](const RecordedRequest&) { return std::nullopt; });
  InfluxClient client =
      makeClient(server.url(), kToken, quickOptions(std::chrono::milliseconds(300)));
  auto writer = client.Writer("o", "b");

  Status written = writeAsThePollerDoes(*writer, meterPoint());

  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(), StartsWith("Post \"" + writer->writeURL() + "\": "));
  EXPECT_THAT(written.error().message(), HasSubstr("timed out"));
  EXPECT_THAT(written.error().message(), ::testing::Not(HasSubstr(kToken)));
}

// A server that takes the connection but never finishes the handshake (this
// one waits for an HTTP request that never comes): the time limit and the
// cancellation end it as they end any other stage.
TEST(InfluxWriter, HandshakeThatNeverEndsFailsAtTheTimeLimitOrOnCancellation) {
  ScriptedHttpServer server([](const RecordedRequest&) { return std::nullopt; });
  InfluxClientOptions options = quickOptions(std::chrono::milliseconds(300));
  Result<InfluxTLSContext> tls = newInfluxTLSContext("");
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  options.tls = *tls;
  const std::string url = influxURL("127.0.0.1", server.port(), true);
  InfluxClient limited = makeClient(url, kToken, options);
  auto writer = limited.Writer("o", "b");

  Status timedOut = writeAsThePollerDoes(*writer, meterPoint());

  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().message(),
            "Post \"" + writer->writeURL() + "\": tls handshake: timed out after 300 ms");

  options.http.timeout = std::chrono::minutes(10);  // only the cancellation can end it
  InfluxClient unlimited = makeClient(url, kToken, options);
  std::stop_source ctx;
  std::jthread canceller([&] {
    if (testing::waitUntil([&] { return server.connections() == 2; })) ctx.request_stop();
  });

  Status cancelled =
      writeAsThePollerDoes(*unlimited.Writer("o", "b"), meterPoint(), ctx.get_token());

  ASSERT_FALSE(cancelled.ok());
  EXPECT_THAT(cancelled.error().message(), ::testing::EndsWith(": context canceled"));
}

TEST(InfluxWriter, ErrorBodyCutShortGivesTheReadingError) {
  // The headers promise 100 bytes; 7 come, then nothing until the time limit,
  // which leaves a loaded machine time enough for the connection and the headers.
  ScriptedHttpServer server(
      answerAlways("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial"));
  InfluxClient client = makeClient(server.url(), kToken, quickOptions(std::chrono::seconds(2)));

  Status written = writeAsThePollerDoes(*client.Writer("o", "b"), meterPoint());

  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().is(WriteError::status));
  EXPECT_THAT(written.error().message(), HasSubstr("timed out"));
  EXPECT_THAT(written.error().message(), ::testing::Not(HasSubstr("partial")));
}

TEST(InfluxWriter, CancellationAbortsAWaitingRequest) {
  ScriptedHttpServer server([](const RecordedRequest&) { return std::nullopt; });
  InfluxClientOptions options = quickOptions();
  options.http.timeout = std::chrono::minutes(10);  // only the cancellation can end it
  InfluxClient client = makeClient(server.url(), kToken, options);
  auto writer = client.Writer("o", "b");
  std::stop_source ctx;
  std::jthread canceller([&] {
    if (server.waitForRequests(1)) ctx.request_stop();
  });

  Status written = writeAsThePollerDoes(*writer, meterPoint(), ctx.get_token());

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "Post \"" + writer->writeURL() + "\": context canceled");
}

TEST(InfluxWriter, CancelledContextSendsNothing) {
  ScriptedHttpServer server(answerAlways(httpAnswer("204 No Content")));
  InfluxClient client = makeClient(server.url());
  std::stop_source ctx;
  ctx.request_stop();

  Status written = writeAsThePollerDoes(*client.Writer("o", "b"), meterPoint(), ctx.get_token());

  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(), HasSubstr("context canceled"));
  EXPECT_EQ(server.connections(), 0);
}

// The poller's write on the network executor: its outcome arrives through the
// callback, once, also when cancelled while the request waits for its answer
// or before it starts.
TEST(InfluxWriter, WriteOnTheExecutorEndsInItsCallback) {
  struct Case {
    const char* name;
    bool answers;
    bool cancelBefore;
    bool cancelWhileWaiting;
    std::optional<std::string> error;  // none: success
    int connections;
  };
  for (const Case& c : {
           Case{"answered", true, false, false, std::nullopt, 1},
           Case{"cancelled while waiting", false, false, true, "context canceled", 1},
           Case{"cancelled before", true, true, false, "context canceled", 0},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(
        [&](const RecordedRequest&) -> std::optional<testing::ScriptedAnswer> {
          if (!c.answers) return std::nullopt;
          return httpAnswer("204 No Content");
        });
    InfluxClientOptions options = quickOptions();
    options.http.timeout = std::chrono::minutes(10);  // only the answer or the cancellation ends it
    InfluxClient client = makeClient(server.url(), kToken, options);
    auto writer = client.Writer("o", "b");
    std::stop_source ctx;
    if (c.cancelBefore) ctx.request_stop();
    std::promise<Status> outcome;
    writer->asyncWrite(ctx.get_token(), meterPoint(),
                       [&outcome](Status written) { outcome.set_value(std::move(written)); });
    if (c.cancelWhileWaiting) {
      ASSERT_TRUE(server.waitForRequests(1));
      ctx.request_stop();
    }
    std::future<Status> ended = outcome.get_future();
    ASSERT_EQ(ended.wait_for(testing::kDefaultWait), std::future_status::ready);
    Status written = ended.get();
    if (c.error) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().message(), "Post \"" + writer->writeURL() + "\": " + *c.error);
    } else {
      EXPECT_TRUE(written.ok()) << written.error().message();
    }
    EXPECT_EQ(server.connections(), c.connections);
  }
}

uint16_t closedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(InfluxWriter, RefusedConnectionNamesMethodUrlAndReason) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
  InfluxClient client = makeClient(url);
  auto writer = client.Writer("o", "b");

  Status written = writeAsThePollerDoes(*writer, meterPoint());

  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(),
              MatchesRegex("Post \"" + url +
                           "/api/v2/write\\?bucket=b&org=o&precision=ns\": .*"
                           "[Cc]onnect.*"));
  // Nothing went out: the request's size cannot be why.
  EXPECT_FALSE(written.error().is(WriteError::noAnswer));
}

TEST(InfluxWriter, ReusesTheConnectionAndReopensAfterClose) {
  int calls = 0;
  ScriptedHttpServer server([&calls](const RecordedRequest&) {
    // The second answer is an error: a failed write must not spoil the connection.
    return ++calls == 2 ? httpAnswer("404 Not Found", {}, "no bucket")
                        : httpAnswer("204 No Content");
  });
  InfluxClient client = makeClient(server.url());
  auto writer = client.Writer("o", "b");

  EXPECT_TRUE(writeAsThePollerDoes(*writer, meterPoint()).ok());
  EXPECT_FALSE(writeAsThePollerDoes(*writer, meterPoint()).ok());
  EXPECT_TRUE(writeAsThePollerDoes(*writer, meterPoint()).ok());
  EXPECT_EQ(server.connections(), 1);

  client.Close();
  EXPECT_TRUE(writeAsThePollerDoes(*writer, meterPoint()).ok());
  EXPECT_EQ(server.connections(), 2);
}

// A broken server or proxy that answers with megabytes: reading stops at the
// cap, and the error text (which becomes one log line) stays short and says
// how much it left out.
TEST(InfluxWriter, HugeErrorAnswerIsCappedAndItsTextCut) {
  const std::string hugeBody((10 << 20), 'x');
  const std::string longMessage =
      R"({"code":"invalid","message":")" + std::string(5000, 'y') + "\"}";
  struct Case {
    const char* label;
    std::string answer;
    std::string textStart;
    std::string textEnd;
  };
  const Case cases[] = {
      {"plain body beyond the cap", httpAnswer("500 Internal Server Error", {}, hugeBody),
       "500 Internal Server Error: xxx",
       fmt::format(" ... (more than {} more bytes)",
                   kMaxErrorBody + std::strlen("500 Internal Server Error: ") - kShownErrorText)},
      {"long JSON message", httpAnswer("400 Bad Request", {kJson}, longMessage), "invalid: yyy",
       fmt::format(" ... ({} more bytes)", std::strlen("invalid: ") + 5000 - kShownErrorText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedHttpServer server(answerAlways(c.answer));
    HttpClient http(HttpSettings{});
    Result<HttpAnswer> answer = postAndWait(
        http,
        HttpPost{.url = server.url() + "/api/v2/write", .headers = {}, .body = "x", .proxy = {}});
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    // An error text needs far less: an endless answer must not grow the service.
    EXPECT_LE(answer->body.size(), std::size_t{64} << 10);
    EXPECT_EQ(answer->bodyCut, c.answer.size() > kMaxErrorBody);

    Status written = writeAsThePollerDoes(*makeClient(server.url()).Writer("o", "b"), meterPoint());

    ASSERT_FALSE(written.ok());
    const std::string& text = written.error().message();
    EXPECT_LE(text.size(), kShownErrorText + 64);
    EXPECT_THAT(text, StartsWith(c.textStart));
    EXPECT_THAT(text, ::testing::EndsWith(c.textEnd));
  }
}

// A kept-alive connection that the server drops just as the next request
// arrives: the write fails, and the request reached the server exactly once
// (never sent again on a new connection). The next write opens a new one.
TEST(InfluxWriter, ConnectionDroppedAfterTheRequestFailsTheWriteWithoutResending) {
  using testing::AfterAnswer;
  using testing::ScriptedAnswer;
  struct Case {
    const char* label;
    ScriptedAnswer fault;
  };
  const Case cases[] = {
      {"closed before the answer", ScriptedAnswer("", AfterAnswer::close)},
      {"closed mid-headers",
       ScriptedAnswer("HTTP/1.1 204 No Content\r\nContent-", AfterAnswer::close)},
      {"reset after the request", ScriptedAnswer("", AfterAnswer::reset)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    ScriptedHttpServer server([&](const RecordedRequest&) -> std::optional<ScriptedAnswer> {
      if (++calls == 2) return c.fault;
      return ScriptedAnswer(httpAnswer("204 No Content"));
    });
    InfluxClient client = makeClient(server.url());
    auto writer = client.Writer("o", "b");
    ASSERT_TRUE(writeAsThePollerDoes(*writer, meterPoint()).ok());

    Status written = writeAsThePollerDoes(*writer, meterPoint());

    ASSERT_FALSE(written.ok());
    EXPECT_THAT(written.error().message(), StartsWith("Post \"" + writer->writeURL() + "\": "));
    EXPECT_TRUE(written.error().is(WriteError::noAnswer));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 1);

    EXPECT_TRUE(writeAsThePollerDoes(*writer, meterPoint()).ok());
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 2);
  }
}

// A kept-alive connection that the server closed while it was idle is seen
// before anything is sent on it: the write goes out once, on a new connection.
TEST(InfluxWriter, IdleConnectionClosedByTheServerIsReplacedBeforeSending) {
  using testing::AfterAnswer;
  using testing::ScriptedAnswer;
  ScriptedHttpServer server([](const RecordedRequest&) -> std::optional<ScriptedAnswer> {
    return ScriptedAnswer(httpAnswer("204 No Content"), AfterAnswer::close);
  });
  InfluxClient client = makeClient(server.url());
  auto writer = client.Writer("o", "b");
  ASSERT_TRUE(writeAsThePollerDoes(*writer, meterPoint()).ok());
  ASSERT_TRUE(testing::waitUntil([&] { return server.closedConnections() == 1; }));

  Status written = writeAsThePollerDoes(*writer, meterPoint());

  EXPECT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connections(), 2);
}

TEST(InfluxWriter, GoesThroughTheProxyFromUpperCaseHttpProxy) {
  ScriptedHttpServer proxy(answerAlways(httpAnswer("204 No Content")));
  ScopedEnv httpProxy("HTTP_PROXY", proxy.url());
  ScopedEnv lowerProxy("http_proxy", "");
  ScopedEnv noProxy("NO_PROXY", "");
  Result<InfluxClient> client = InfluxClient::Create("http://influx.example:8086", kToken);
  ASSERT_TRUE(client.ok());

  ASSERT_TRUE(writeAsThePollerDoes(*client->Writer("o", "b"), meterPoint()).ok());

  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].requestLine,
            "POST http://influx.example:8086/api/v2/write?bucket=b&org=o&precision=ns HTTP/1.1");
}

TEST(InfluxWriter, ProxyCredentialsGoInTheProxyAuthorizationHeader) {
  ScriptedHttpServer proxy(answerAlways(httpAnswer("204 No Content")));
  const std::string proxyURL = "http://user:hunter2@127.0.0.1:" + std::to_string(proxy.port());
  InfluxClientOptions options = quickOptions();
  options.getenv = [proxyURL](const char* name) -> const char* {
    return std::string_view(name) == "HTTP_PROXY" ? proxyURL.c_str() : nullptr;
  };
  InfluxClient client = makeClient("http://influx.example:8086", kToken, options);

  ASSERT_TRUE(writeAsThePollerDoes(*client.Writer("o", "b"), meterPoint()).ok());

  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic dXNlcjpodW50ZXIy");
  EXPECT_EQ(proxy.requests()[0].header("Host"), "influx.example:8086");
}

TEST(InfluxWriter, ProxyFailureNamesTheRequestButNotTheProxyPassword) {
  const std::string refused = "127.0.0.1:" + std::to_string(closedLoopbackPort());
  for (const std::string& proxy :
       {"http://user:hunter2@" + refused, "bogus://user:hunter2@" + refused}) {
    InfluxClientOptions options = quickOptions();
    options.getenv = [proxy](const char* name) -> const char* {
      return std::string_view(name) == "HTTP_PROXY" ? proxy.c_str() : nullptr;
    };
    InfluxClient client = makeClient("http://influx.example:8086", kToken, options);

    Status written = writeAsThePollerDoes(*client.Writer("o", "b"), meterPoint());

    ASSERT_FALSE(written.ok()) << proxy;
    EXPECT_THAT(written.error().message(),
                StartsWith("Post \"http://influx.example:8086/api/v2/write?bucket=b&org=o&"
                           "precision=ns\": "));
    EXPECT_THAT(written.error().message(), ::testing::Not(HasSubstr("hunter2")));
  }
}

TEST(InfluxWriter, ReachesLoopbackDirectlyDespiteProxy) {
  ScriptedHttpServer server(answerAlways(httpAnswer("204 No Content")));
  ScopedEnv httpProxy("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()));
  Result<InfluxClient> client = InfluxClient::Create(server.url(), kToken);
  ASSERT_TRUE(client.ok());

  Status written = writeAsThePollerDoes(*client->Writer("o", "b"), meterPoint());

  EXPECT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quillmar
