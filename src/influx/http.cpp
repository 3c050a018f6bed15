#include "influx/http.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <tuple>

#include "core/text.h"

namespace quillmar {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(90);
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

Error postError(const std::string& url, std::string_view reason) {
  return Error(fmt::format("Post \"{}\": {}", url, reason));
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

// Where the request goes: the server itself, or the proxy, which is sent the
// whole URL as the request target.
struct Route {
  std::string host;  // to resolve: a name or an address without brackets
  std::string port;
  bool viaProxy = false;
  std::string target;           // "/api/v2/write?..." or, through a proxy, the whole URL
  std::string hostHeader;       // the server's host and port, as in the URL
  std::string proxyCredential;  // "Basic ..." when the proxy URL holds a user
  std::string key() const { return host + " " + port; }
};

Result<Route> routeFor(const HttpPost& request) {
  const auto url = urls::parse_uri(request.url);
  if (!url || url->scheme_id() != urls::scheme::http || url->encoded_host().empty()) {
    return Error("not an http URL");
  }
  Route route;
  route.hostHeader = std::string(url->encoded_host_and_port());
  route.target = url->encoded_target().empty() ? "/" : std::string(url->encoded_target());
  route.host = url->host_address();
  route.port = url->has_port() ? std::string(url->port()) : "80";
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
  route.target = std::string(url->buffer());
  route.host = proxy->host_address();
  route.port = proxy->has_port() ? std::string(proxy->port()) : "80";
  if (proxy->has_userinfo()) {
    route.proxyCredential = "Basic " + base64(proxy->user() + ":" + proxy->password());
  }
  return route;
}

// A connection the server may have closed while it was idle: readable with
// nothing asked for (end of file, or stray bytes). Checked before reuse, when
// nothing has been sent yet, so taking a new connection sends nothing twice.
bool closedWhileIdle(tcp::socket& socket) {
  pollfd idle{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&idle, 1, 0) != 0;
}

}  // namespace

struct HttpClient::Pool {
  struct Idle {
    tcp::socket socket;
    std::string key;
    std::chrono::steady_clock::time_point since;
  };
  std::optional<Idle> idle;

  // The idle connection for `key` if it is still good; otherwise none, and
  // any idle connection is closed.
  std::optional<tcp::socket> take(const std::string& key) {
    std::optional<Idle> taken = std::move(idle);
    idle.reset();
    if (!taken || taken->key != key || closedWhileIdle(taken->socket) ||
        std::chrono::steady_clock::now() - taken->since > kIdleLimit) {
      return std::nullopt;
    }
    return std::move(taken->socket);
  }
};

namespace {

// One exchange. The coroutine runs on the executor; the caller waits for
// `outcome` on its own thread. Whatever ends the exchange first (the answer,
// an error, a time limit, the cancellation) sets the outcome; the rest only
// closes what is still open.
struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(asio::io_context& io, HttpSettings limits, std::string postURL, Route where,
           std::shared_ptr<HttpClient::Pool> connections)
      : settings(limits),
        url(std::move(postURL)),
        route(std::move(where)),
        pool(std::move(connections)),
        resolver(io),
        socket(io),
        deadline(io),
        connectDeadline(io) {}

  HttpSettings settings;
  std::string url;
  Route route;
  std::shared_ptr<HttpClient::Pool> pool;
  http::request<http::string_body> request;

  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer deadline;
  asio::steady_timer connectDeadline;
  std::optional<std::string> abortReason;  // why a time limit or the cancellation ended it
  bool resolving = false;

  std::mutex mu;
  std::condition_variable changed;
  std::optional<Result<HttpAnswer>> outcome;
  bool cancelled = false;
  // Set for an exchange nobody waits for (asyncPost): run with the outcome, on
  // the executor, instead of waking a waiter.
  HttpClient::PostDone onDone;
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  void finish(Result<HttpAnswer> result) {
    {
      std::lock_guard lock(mu);
      if (outcome) return;
      outcome = std::move(result);
    }
    changed.notify_all();
    if (onDone) std::exchange(onDone, nullptr)(takeOutcome());
  }

  // An exchange that failed because it was cancelled says so, whichever
  // operation the cancellation broke.
  Result<HttpAnswer> takeOutcome() {
    std::lock_guard lock(mu);
    std::optional<Result<HttpAnswer>> taken = std::exchange(outcome, std::nullopt);
    if (!taken || (cancelled && !taken->ok())) return postError(url, "context canceled");
    return std::move(*taken);
  }

  void fail(std::string_view reason) { finish(postError(url, reason)); }

  // On the executor. A name lookup cannot be interrupted, so the exchange
  // fails at once and the lookup's late result is dropped.
  void abort(std::string reason) {
    if (abortReason) return;
    abortReason = std::move(reason);
    error_code ignored;
    resolver.cancel();
    socket.close(ignored);
    deadline.cancel();
    connectDeadline.cancel();
    if (resolving) fail(*abortReason);
  }

  // The reason an operation failed: the time limit or cancellation that
  // closed the socket under it, else the system's own.
  std::string reasonOf(const error_code& ec) const {
    if (abortReason) return *abortReason;
    if (ec == asio::error::eof || ec == http::error::end_of_stream) {
      return "connection closed by the server";
    }
    return lowered(ec.message());
  }

  std::string connectFailure(const error_code& ec) const {
    std::string reason = fmt::format("dial tcp {}:{}: {}", route.host, route.port, reasonOf(ec));
    // Through a proxy, a connection that cannot be made is the one to the proxy.
    return route.viaProxy ? "proxy: " + reason : reason;
  }

  void startTimer(asio::steady_timer& timer, std::chrono::milliseconds limit, std::string reason) {
    timer.expires_after(limit);
    std::weak_ptr<Exchange> self = weak_from_this();
    timer.async_wait([self, reason = std::move(reason)](const error_code& ec) {
      if (auto exchange = self.lock(); exchange && !ec) exchange->abort(reason);
    });
  }
};

asio::awaitable<bool> connect(std::shared_ptr<Exchange> ex) {
  ex->resolving = true;
  auto resolved = co_await ex->resolver.async_resolve(ex->route.host, ex->route.port, asTuple);
  ex->resolving = false;
  error_code ec = std::get<0>(resolved);
  if (ex->abortReason) co_return false;  // already failed by abort()
  if (ec) {
    std::string reason = fmt::format("dial tcp: lookup {}: {}", ex->route.host, ex->reasonOf(ec));
    ex->fail(ex->route.viaProxy ? "proxy: " + reason : reason);
    co_return false;
  }
  ex->startTimer(ex->connectDeadline, ex->settings.connectTimeout,
                 fmt::format("connect timed out after {} ms", ex->settings.connectTimeout.count()));
  auto connected = co_await asio::async_connect(ex->socket, std::get<1>(resolved), asTuple);
  ex->connectDeadline.cancel();
  ec = std::get<0>(connected);
  if (ec) {
    ex->fail(ex->connectFailure(ec));
    co_return false;
  }
  error_code ignored;
  ex->socket.set_option(tcp::no_delay(true), ignored);
  co_return true;
}

// Reads the body: kept (up to the cap) for an unsuccessful answer, read and
// dropped for a successful one, so that the connection can serve the next
// request. Returns whether the body was read to its end.
asio::awaitable<bool> readBody(std::shared_ptr<Exchange> ex, boost::beast::flat_buffer& buffer,
                               http::response_parser<http::buffer_body>& parser,
                               HttpAnswer& answer) {
  const bool keep = !answer.successful();
  char chunk[16384];
  size_t drained = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    auto read = co_await http::async_read(ex->socket, buffer, parser, asTuple);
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

asio::awaitable<void> runExchange(std::shared_ptr<Exchange> ex) {
  ex->startTimer(ex->deadline, ex->settings.timeout,
                 fmt::format("timed out after {} ms", ex->settings.timeout.count()));
  std::optional<tcp::socket> kept = ex->pool->take(ex->route.key());
  if (kept) {
    ex->socket = std::move(*kept);
  } else {
    const bool connected = co_await connect(ex);
    if (!connected) co_return;
  }

  auto written = co_await http::async_write(ex->socket, ex->request, asTuple);
  if (error_code ec = std::get<0>(written)) {
    ex->fail(fmt::format("sending the request: {}", ex->reasonOf(ec)));
    co_return;
  }

  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Interim 1xx answers come before the real one.
  for (bool interim = true; interim;) {
    parser.emplace();
    parser->body_limit(boost::none);  // readBody applies its own cap
    auto head = co_await http::async_read_header(ex->socket, buffer, *parser, asTuple);
    if (error_code ec = std::get<0>(head)) {
      ex->fail(fmt::format("reading the answer: {}", ex->reasonOf(ec)));
      co_return;
    }
    interim = parser->get().result_int() / 100 == 1;
  }
  HttpAnswer answer = answerFrom(*parser);
  const bool bodyRead = co_await readBody(ex, buffer, *parser, answer);
  ex->deadline.cancel();
  if (bodyRead && parser->get().keep_alive() && !ex->abortReason) {
    ex->pool->idle.emplace(HttpClient::Pool::Idle{std::move(ex->socket), ex->route.key(),
                                                  std::chrono::steady_clock::now()});
  } else {
    error_code ignored;
    ex->socket.close(ignored);
  }
  ex->finish(std::move(answer));
}

// The exchange of one request, ready to run, or why it cannot be sent.
Result<std::shared_ptr<Exchange>> prepareExchange(IoThread& io, const HttpSettings& settings,
                                                  const std::shared_ptr<HttpClient::Pool>& pool,
                                                  const HttpPost& request) {
  Result<Route> route = routeFor(request);
  if (!route) return postError(request.url, route.error().message());
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderValue(value)) {
      return postError(request.url, fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  auto ex = std::make_shared<Exchange>(io.context(), settings, request.url, *route, pool);
  ex->request = http::request<http::string_body>(http::verb::post, route->target, 11);
  ex->request.set(http::field::host, route->hostHeader);
  for (const auto& [name, value] : request.headers) ex->request.insert(name, value);
  if (!route->proxyCredential.empty()) {
    ex->request.set(http::field::proxy_authorization, route->proxyCredential);
  }
  ex->request.body() = std::string(request.body);
  ex->request.prepare_payload();
  return ex;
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

HttpClient::HttpClient(HttpSettings settings, IoThreadPtr io)
    : settings_(settings),
      io_(io ? std::move(io) : std::make_shared<IoThread>()),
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

Result<HttpAnswer> HttpClient::Post(std::stop_token ctx, const HttpPost& request) {
  if (ctx.stop_requested()) return postError(request.url, "context canceled");
  // The exchange runs on the executor while this thread waits for it.
  if (io_->runningInThisThread()) return postError(request.url, "called on the network thread");
  Result<std::shared_ptr<Exchange>> prepared = prepareExchange(*io_, settings_, pool_, request);
  if (!prepared) return prepared.error();
  std::shared_ptr<Exchange> ex = std::move(prepared).value();

  std::lock_guard lock(mu_);
  asio::co_spawn(io_->executor(), runExchange(ex), asio::detached);
  {
    std::stop_callback onCancel(ctx, [ex] {
      {
        std::lock_guard cancelLock(ex->mu);
        ex->cancelled = true;
      }
      ex->changed.notify_all();
      asio::post(ex->socket.get_executor(), [ex] { ex->abort("context canceled"); });
    });
    std::unique_lock wait(ex->mu);
    ex->changed.wait(wait, [&ex] { return ex->outcome.has_value() || ex->cancelled; });
  }
  Result<HttpAnswer> outcome = ex->takeOutcome();
  // The sockets and timers of the exchange are let go on the executor that
  // drives them, also when a cancelled exchange is still winding down there.
  asio::post(io_->executor(), [ex = std::move(ex)] {});
  return outcome;
}

void HttpClient::asyncPost(std::stop_token ctx, const HttpPost& request, PostDone done) {
  Result<std::shared_ptr<Exchange>> prepared = prepareExchange(*io_, settings_, pool_, request);
  if (!prepared) {
    asio::post(io_->executor(),
               [done = std::move(done), error = prepared.error()] { done(error); });
    return;
  }
  std::shared_ptr<Exchange> ex = std::move(prepared).value();
  ex->onDone = std::move(done);
  // Everything of the exchange, its cancellation included, happens on the
  // executor; the callback holds no reference, so a finished exchange can go.
  std::weak_ptr<Exchange> weak = ex;
  const auto executor = io_->executor();
  asio::post(executor, [ex, weak, executor, ctx = std::move(ctx)] {
    auto cancel = [weak, executor] {
      if (auto running = weak.lock()) {
        asio::post(executor, [running = std::move(running)] {
          {
            std::lock_guard lock(running->mu);
            running->cancelled = true;
          }
          running->abort("context canceled");
          // Nobody waits for the exchange to wind down: its outcome is known.
          running->fail("context canceled");
        });
      }
    };
    ex->onCancel.emplace(ctx, std::function<void()>(cancel));
    if (ctx.stop_requested()) return;  // ended by the callback, before anything is sent
    asio::co_spawn(executor, runExchange(ex), asio::detached);
  });
}

}  // namespace quillmar
