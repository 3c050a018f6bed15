#include "influx/http.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url.hpp>
#include <cctype>
#include <charconv>
#include <functional>
#include <future>
#include <tuple>
#include <utility>

#include "core/lookup.h"
#include "core/text.h"
#include "tls/tls_config.h"

namespace quillmar {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(90);
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

Error postError(const std::string& url, std::string_view reason, std::string kind = {}) {
  return Error(fmt::format("Post \"{}\": {}", url, reason), std::move(kind));
}

// A header value may not hold control bytes other than the tab: a line break
// would start a header of its own, and a NUL would cut the value.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

// Where the request goes: the server itself, or the proxy. A plain-HTTP
// request is sent to the proxy with the whole URL as its target; an https one
// goes through a CONNECT tunnel that the proxy opens to the server, with TLS
// end to end inside it.
struct Route {
  std::string host;  // to resolve: a name or an address without brackets
  uint16_t port = 0;
  bool viaProxy = false;
  bool tls = false;
  std::string target;           // "/api/v2/write?..." or, to a plain proxy, the whole URL
  std::string hostHeader;       // the server's host and port, as in the URL
  std::string serverName;       // the server's host as in the URL, for SNI and the name check
  std::string proxyCredential;  // "Basic ..." when the proxy URL holds a user
  bool tunnel() const { return viaProxy && tls; }
  std::string key() const {
    return fmt::format("{}{} {} {}", tls ? "https://" : "http://", hostHeader, host, port);
  }
};

// The URL's port, or the scheme's own when it names none; none when the port
// does not fit in 16 bits (which getaddrinfo would take modulo 65536).
std::optional<uint16_t> portOf(const urls::url_view& url, uint16_t schemePort) {
  if (!url.has_port()) return schemePort;
  const std::string_view text = url.port();
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

Result<Route> routeFor(const HttpPost& request) {
  const auto url = urls::parse_uri(request.url);
  if (!url || (url->scheme_id() != urls::scheme::http && url->scheme_id() != urls::scheme::https) ||
      url->encoded_host().empty()) {
    return Error("not an http or https URL");
  }
  Route route;
  route.tls = url->scheme_id() == urls::scheme::https;
  route.hostHeader = std::string(url->encoded_host_and_port());
  route.serverName = std::string(url->encoded_host());
  route.target = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
  route.host = url->host_address();
  const std::optional<uint16_t> port = portOf(*url, route.tls ? 443 : 80);
  if (!port) return Error(fmt::format("invalid port \"{}\"", std::string(url->port())));
  route.port = *port;
  if (request.proxy.empty()) return route;

  // A proxy named without a scheme is a plain-HTTP one.
  std::string proxyText = request.proxy;
  if (proxyText.find("://") == std::string::npos) proxyText = "http://" + proxyText;
  const auto proxy = urls::parse_uri(proxyText);
  if (!proxy || proxy->encoded_host().empty()) return Error("proxy: invalid proxy URL");
  if (proxy->scheme_id() != urls::scheme::http) {
    return Error(fmt::format("proxy: unsupported proxy scheme \"{}\"", proxy->scheme()));
  }
  route.viaProxy = true;
  if (!route.tls) route.target = std::string(url->buffer());
  const std::optional<uint16_t> proxyPort = portOf(*proxy, 80);
  if (!proxyPort) return Error("proxy: invalid proxy URL");
  route.host = proxy->host_address();
  route.port = *proxyPort;
  if (proxy->has_userinfo()) {
    route.proxyCredential = "Basic " + base64(proxy->user() + ":" + proxy->password());
  }
  return route;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection to the server or the proxy: TCP, with TLS on top for https.
struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;  // until TLS takes the TCP stream over
  std::unique_ptr<TlsStream> tls;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // A connection the server may have closed while it was idle: readable with
  // nothing asked for (end of file, a TLS alert, or stray bytes). Checked
  // before reuse, when nothing has been sent yet, so taking a new connection
  // sends nothing twice. Nothing is owed on an idle TLS session either, so any
  // record that came is taken as its end.
  bool droppedWhileIdle() {
    if (tls && (SSL_get_shutdown(tls->native_handle()) & SSL_RECEIVED_SHUTDOWN) != 0) return true;
    pollfd idle{tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&idle, 1, 0) != 0;
  }
};

}  // namespace

struct HttpClient::Pool {
  struct Idle {
    Connection connection;
    std::string key;
    std::chrono::steady_clock::time_point since;
  };
  std::optional<Idle> idle;

  // The idle connection for `key` if it is still good; otherwise none, and
  // any idle connection is closed.
  std::optional<Connection> take(const std::string& key) {
    std::optional<Idle> taken = std::move(idle);
    idle.reset();
    if (!taken || taken->key != key || taken->connection.droppedWhileIdle() ||
        std::chrono::steady_clock::now() - taken->since > kIdleLimit) {
      return std::nullopt;
    }
    return std::move(taken->connection);
  }
};

namespace {

// One exchange, touched only on the executor. Whatever ends it first (the
// answer, an error, a time limit, the cancellation) hands the outcome to the
// caller's callback; the rest only closes what is still open. Every operation
// on the stream is bounded by the stream's own expiry, set to what is left of
// the exchange's time limit.
struct Exchange {
  Exchange(asio::io_context& io, HttpSettings limits, std::string postURL, Route where,
           std::shared_ptr<HttpClient::Pool> connections,
           std::shared_ptr<asio::ssl::context> tlsContext, HttpClient::PostDone done)
      : settings(limits),
        url(std::move(postURL)),
        route(std::move(where)),
        pool(std::move(connections)),
        tls(std::move(tlsContext)),
        deadline(std::chrono::steady_clock::now() + limits.timeout),
        lookupWake(io),
        onFinish(std::move(done)) {
    connection.plain = std::make_unique<beast::tcp_stream>(io);
  }

  HttpSettings settings;
  std::string url;
  Route route;
  std::shared_ptr<HttpClient::Pool> pool;
  std::shared_ptr<asio::ssl::context> tls;
  http::request<http::string_body> request;
  std::chrono::steady_clock::time_point deadline;

  // Cancelled to walk away from a name lookup (lookup.h).
  asio::steady_timer lookupWake;
  Connection connection;

  // Called once, with the outcome.
  HttpClient::PostDone onFinish;
  bool ended = false;  // the outcome is known
  // The cancellation, registered on the executor.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  void finish(Result<HttpAnswer> result) {
    if (std::exchange(ended, true)) return;
    auto done = std::move(onFinish);
    done(std::move(result));
  }

  bool finished() const { return ended; }

  void fail(std::string_view reason, std::string kind = {}) {
    finish(postError(url, reason, std::move(kind)));
  }

  // On the executor: the cancellation fails the exchange and closes the
  // connection under whatever operation is waiting.
  void cancel() {
    fail("context canceled");
    lookupWake.cancel();
    if (connection.plain || connection.tls) connection.tcp().close();
  }

  std::string timedOut() const {
    return fmt::format("timed out after {} ms", settings.timeout.count());
  }

  // The next operation may take what is left of the exchange's time limit.
  void limitNextOperation() { connection.tcp().expires_at(deadline); }

  std::string reasonOf(const error_code& ec) const {
    if (ec == beast::error::timeout) return timedOut();
    if (ec == asio::error::eof || ec == http::error::end_of_stream) {
      return "connection closed by the server";
    }
    return lowered(ec.message());
  }

  std::string connectFailure(std::string_view reason) const {
    std::string text = fmt::format("dial tcp {}:{}: {}", route.host, route.port, reason);
    // Through a proxy, a connection that cannot be made is the one to the proxy.
    return route.viaProxy ? "proxy: " + text : text;
  }
};

// Asks the proxy for a tunnel to the server. Its credentials go with this
// request only, never through the tunnel to the server.
asio::awaitable<bool> openTunnel(std::shared_ptr<Exchange> ex) {
  beast::tcp_stream& stream = *ex->connection.plain;
  http::request<http::empty_body> connectRequest(http::verb::connect, ex->route.hostHeader, 11);
  connectRequest.set(http::field::host, ex->route.hostHeader);
  if (!ex->route.proxyCredential.empty()) {
    connectRequest.set(http::field::proxy_authorization, ex->route.proxyCredential);
  }
  ex->limitNextOperation();
  auto written = co_await http::async_write(stream, connectRequest, asTuple);
  if (error_code ec = std::get<0>(written)) {
    ex->fail(fmt::format("proxy: sending CONNECT: {}", ex->reasonOf(ec)));
    co_return false;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a tunnel's answer has no body, whatever its headers say
  ex->limitNextOperation();
  auto read = co_await http::async_read_header(stream, buffer, answer, asTuple);
  if (error_code ec = std::get<0>(read)) {
    ex->fail(fmt::format("proxy: reading the CONNECT answer: {}", ex->reasonOf(ec)));
    co_return false;
  }
  const auto status = answer.get().result_int();
  if (status / 100 != 2) {
    ex->fail(
        fmt::format("proxy: CONNECT answered {} {}", status, std::string(answer.get().reason())));
    co_return false;
  }
  // The server speaks first only once TLS has begun, so nothing may follow.
  if (buffer.size() != 0) {
    ex->fail("proxy: unexpected bytes after the CONNECT answer");
    co_return false;
  }
  co_return true;
}

// Why the server's certificate was refused, in the words a user looks for.
std::string certificateFailure(long verifyResult, std::string_view serverName) {
  const std::string detail = X509_verify_cert_error_string(verifyResult);
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return fmt::format("tls: certificate from an untrusted issuer ({})", detail);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("tls: certificate expired ({})", detail);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("tls: certificate not yet valid ({})", detail);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("tls: certificate name mismatch: not valid for {} ({})", serverName,
                         detail);
    default:
      return fmt::format("tls: certificate verify failed ({})", detail);
  }
}

// TLS over the TCP connection (direct or tunnelled), verified against the
// trust anchors of the context and the host name (or address) of the URL.
asio::awaitable<bool> startTLS(std::shared_ptr<Exchange> ex) {
  if (!ex->tls) {
    ex->fail("https needs TLS settings");
    co_return false;
  }
  auto tlsStream = std::make_unique<TlsStream>(std::move(*ex->connection.plain), *ex->tls);
  ex->connection.plain.reset();
  ex->connection.tls = std::move(tlsStream);
  SSL* ssl = ex->connection.tls->native_handle();
  if (Status named = applyServerName(ssl, ex->route.serverName); !named) {
    ex->fail(named.error().message());
    co_return false;
  }
  ex->limitNextOperation();
  auto shaken =
      co_await ex->connection.tls->async_handshake(asio::ssl::stream_base::client, asTuple);
  if (error_code ec = std::get<0>(shaken)) {
    const long verified = SSL_get_verify_result(ssl);
    ex->fail(verified != X509_V_OK ? certificateFailure(verified, ex->route.serverName)
                                   : fmt::format("tls handshake: {}", ex->reasonOf(ec)));
    co_return false;
  }
  co_return true;
}

// The blocking lookup on the lookup's thread: Asio's own resolver, called
// synchronously there, so that a failure reads as it always has in the
// store's errors ("host not found (authoritative)").
Result<Endpoints> asioWordedLookup(const std::string& host, uint16_t port) {
  asio::io_context local;  // a synchronous resolve runs nothing on it
  tcp::resolver resolver(local);
  error_code ec;
  const tcp::resolver::results_type found = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return Error(lowered(ec.message()));
  Endpoints endpoints;
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  return endpoints;
}

asio::awaitable<bool> connect(std::shared_ptr<Exchange> ex) {
  // Cancelled before it began: a lookup would only be walked away from.
  if (ex->finished()) co_return false;
  // A name lookup cannot be interrupted. It runs on a thread of its own, so one
  // that hangs (a nameserver that drops packets) holds back no later lookup;
  // when the time limit passes first, the exchange fails at once and walks
  // away from it, and the lookup, when it ends, finds nothing of the exchange's.
  asio::steady_timer lookupLimit(ex->lookupWake.get_executor(), ex->deadline);
  lookupLimit.async_wait([ex](const error_code& ec) {
    if (ec) return;
    ex->fail(ex->timedOut());
    ex->lookupWake.cancel();
  });
  Result<Endpoints> resolved =
      co_await lookUp(ex->route.host, ex->route.port, ex->lookupWake, asioWordedLookup);
  lookupLimit.cancel();
  if (ex->finished()) co_return false;
  if (!resolved) {
    std::string reason =
        fmt::format("dial tcp: lookup {}: {}", ex->route.host, resolved.error().message());
    ex->fail(ex->route.viaProxy ? "proxy: " + reason : reason);
    co_return false;
  }

  // Connecting has a shorter limit of its own, within the exchange's.
  const auto left = ex->deadline - std::chrono::steady_clock::now();
  const bool ownLimitFirst = ex->settings.connectTimeout < left;
  beast::tcp_stream& stream = *ex->connection.plain;
  stream.expires_after(ownLimitFirst ? ex->settings.connectTimeout : left);
  auto connected = co_await stream.async_connect(*resolved, asTuple);
  error_code ec = std::get<0>(connected);
  if (ec) {
    ex->fail(ex->connectFailure(
        ec == beast::error::timeout && ownLimitFirst
            ? fmt::format("connect timed out after {} ms", ex->settings.connectTimeout.count())
            : ex->reasonOf(ec)));
    co_return false;
  }
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  if (ex->route.tunnel()) {
    const bool tunnelled = co_await openTunnel(ex);
    if (!tunnelled) co_return false;
  }
  if (ex->route.tls) co_return co_await startTLS(ex);
  co_return true;
}

// Reads the body: kept (up to the cap) for an unsuccessful answer, read and
// dropped for a successful one, so that the connection can serve the next
// request. Returns whether the body was read to its end.
template <typename Stream>
asio::awaitable<bool> readBody(std::shared_ptr<Exchange> ex, Stream& stream,
                               beast::flat_buffer& buffer,
                               http::response_parser<http::buffer_body>& parser,
                               HttpAnswer& answer) {
  const bool keep = !answer.successful();
  char chunk[16384];
  size_t drained = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    ex->limitNextOperation();
    auto read = co_await http::async_read(stream, buffer, parser, asTuple);
    error_code ec = std::get<0>(read);
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = sizeof chunk - parser.get().body().size;
    if (ec) {
      if (keep) answer.bodyError = Error(ex->reasonOf(ec));
      co_return false;
    }
    drained += got;
    if (keep) answer.body.append(chunk, std::min(got, kMaxErrorBody - answer.body.size()));
    if (drained > kMaxErrorBody) {
      answer.bodyCut = keep;
      co_return false;
    }
  }
  co_return true;
}

HttpAnswer answerFrom(const http::response_parser<http::buffer_body>& parser) {
  const auto& head = parser.get();
  HttpAnswer answer;
  answer.statusCode = static_cast<int>(head.result_int());
  const std::string_view reason = head.reason();
  answer.statusText = reason.empty() ? std::to_string(answer.statusCode)
                                     : fmt::format("{} {}", answer.statusCode, reason);
  for (const auto& field : head) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return answer;
}

// Sends the request and reads the answer on a connection that is ready for
// it. Returns whether the connection can serve another request.
template <typename Stream>
asio::awaitable<bool> sendAndReceive(std::shared_ptr<Exchange> ex, Stream& stream,
                                     std::optional<HttpAnswer>& received) {
  ex->limitNextOperation();
  auto written = co_await http::async_write(stream, ex->request, asTuple);
  if (error_code ec = std::get<0>(written)) {
    ex->fail(fmt::format("sending the request: {}", ex->reasonOf(ec)), kRequestWentOut);
    co_return false;
  }

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Interim 1xx answers come before the real one.
  for (bool interim = true; interim;) {
    parser.emplace();
    parser->body_limit(boost::none);  // readBody applies its own cap
    ex->limitNextOperation();
    auto head = co_await http::async_read_header(stream, buffer, *parser, asTuple);
    if (error_code ec = std::get<0>(head)) {
      ex->fail(fmt::format("reading the answer: {}", ex->reasonOf(ec)), kRequestWentOut);
      co_return false;
    }
    interim = parser->get().result_int() / 100 == 1;
  }
  HttpAnswer answer = answerFrom(*parser);
  const bool bodyRead = co_await readBody(ex, stream, buffer, *parser, answer);
  const bool reusable = bodyRead && parser->get().keep_alive() && !ex->finished();
  received = std::move(answer);
  co_return reusable;
}

asio::awaitable<void> runExchange(std::shared_ptr<Exchange> ex) {
  if (std::optional<Connection> kept = ex->pool->take(ex->route.key())) {
    ex->connection = std::move(*kept);
  } else {
    const bool connected = co_await connect(ex);
    if (!connected) co_return;
  }

  bool reusable = false;
  std::optional<HttpAnswer> answer;
  if (ex->connection.tls) {
    reusable = co_await sendAndReceive(ex, *ex->connection.tls, answer);
  } else {
    reusable = co_await sendAndReceive(ex, *ex->connection.plain, answer);
  }
  if (reusable) {
    ex->connection.tcp().expires_never();
    ex->pool->idle.emplace(HttpClient::Pool::Idle{std::move(ex->connection), ex->route.key(),
                                                  std::chrono::steady_clock::now()});
  } else {
    ex->connection.tcp().close();
  }
  // Only now: the next exchange, which may start at once, finds the connection.
  if (answer) ex->finish(std::move(*answer));
}

// An exchange whose coroutine ended on an exception (memory that could not be
// had) still ends, with the reason: its caller waits for it.
void spawnExchange(const asio::any_io_executor& executor, std::shared_ptr<Exchange> ex) {
  asio::co_spawn(executor, runExchange(ex), [ex](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      ex->fail(error.what());
    } catch (...) {
      ex->fail("unknown error");
    }
  });
}

// Runs `job` on the executor and waits for it, unless the caller already is
// the executor's thread.
template <typename Job>
void runOn(IoThread& io, Job job) {
  if (io.runningInThisThread() || io.context().stopped()) return job();
  std::promise<void> done;
  asio::post(io.executor(), [&done, &job] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

std::string_view HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

HttpClient::HttpClient(HttpSettings settings, IoThreadPtr io,
                       std::shared_ptr<boost::asio::ssl::context> tls)
    : settings_(settings),
      io_(io ? std::move(io) : std::make_shared<IoThread>()),
      tls_(std::move(tls)),
      pool_(std::make_shared<Pool>()) {}

HttpClient::~HttpClient() {
  // The idle socket belongs to the executor: it is closed there, before the
  // executor (if it is this client's own) goes.
  runOn(*io_, [pool = pool_] { pool->idle.reset(); });
}

// Needs no lock: the pool is touched only on the executor, and a write in
// flight holds its connection outside the pool.
void HttpClient::CloseIdleConnections() {
  runOn(*io_, [pool = pool_] { pool->idle.reset(); });
}

namespace {

// The exchange for one request, not yet started; an error when the request
// cannot be sent at all.
Result<std::shared_ptr<Exchange>> prepareExchange(asio::io_context& io, HttpSettings settings,
                                                  const HttpPost& request,
                                                  std::shared_ptr<HttpClient::Pool> pool,
                                                  std::shared_ptr<asio::ssl::context> tls,
                                                  HttpClient::PostDone& done) {
  Result<Route> route = routeFor(request);
  if (!route) return postError(request.url, route.error().message());
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return postError(request.url, fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  auto ex = std::make_shared<Exchange>(io, settings, request.url, *route, std::move(pool),
                                       std::move(tls), std::move(done));
  ex->request = http::request<http::string_body>(http::verb::post, route->target, 11);
  ex->request.set(http::field::host, route->hostHeader);
  for (const auto& [name, value] : request.headers) ex->request.insert(name, value);
  if (!route->proxyCredential.empty() && !route->tunnel()) {
    ex->request.set(http::field::proxy_authorization, route->proxyCredential);
  }
  ex->request.body() = std::string(request.body);
  ex->request.prepare_payload();
  return ex;
}

}  // namespace

void HttpClient::PostAsync(std::stop_token ctx, const HttpPost& request, PostDone done) {
  // `done` stays here when the request cannot be sent at all.
  Result<std::shared_ptr<Exchange>> prepared =
      prepareExchange(io_->context(), settings_, request, pool_, tls_, done);
  if (!prepared) {
    asio::post(io_->executor(),
               [done = std::move(done), error = prepared.error()] { done(error); });
    return;
  }
  std::shared_ptr<Exchange> ex = std::move(prepared).value();
  const auto executor = io_->executor();
  if (!ctx.stop_possible()) {
    spawnExchange(executor, std::move(ex));
    return;
  }
  // Everything of the exchange, its cancellation included, happens on the
  // executor; the callback holds no reference, so a finished exchange can go.
  std::weak_ptr<Exchange> weak = ex;
  asio::post(executor, [ex, weak, executor, ctx = std::move(ctx)] {
    auto cancel = [weak, executor] {
      if (auto running = weak.lock()) {
        asio::post(executor, [running = std::move(running)] { running->cancel(); });
      }
    };
    ex->onCancel.emplace(ctx, std::function<void()>(cancel));
    if (ctx.stop_requested()) return;  // ended by the callback, before anything is sent
    spawnExchange(executor, ex);
  });
}

}  // namespace quillmar
