// A CONNECT-only HTTP proxy for tests: one io_context thread, one session per
// accepted connection, callbacks only (no coroutines).
#include "support/connect_proxy.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio.hpp>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/text.h"

namespace quillmar::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
class Session;
}

// State shared by the io thread and the test's threads. `options` is set before the io thread
// starts and only read afterwards; `mu` guards `requests` and `tunnels`, which sessions write and
// tests read.
struct ConnectProxy::Impl {
  ConnectProxyOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Weak, so that the list does not keep finished sessions alive; their expired entries stay until
  // dropTunnels clears it.
  std::vector<std::weak_ptr<Session>> sessions;  // touched on the io thread only

  mutable std::mutex mu;
  std::vector<ConnectRequest> requests;
  std::size_t tunnels = 0;

  void accept();
};

namespace {

ConnectRequest parseRequest(const std::string& head) {
  ConnectRequest request;
  std::istringstream lines(head);
  std::getline(lines, request.requestLine);
  if (request.requestLine.ends_with('\r')) request.requestLine.pop_back();
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    // Splits at the first colon only, so "Host: store.example:8086" keeps its port. The blank line
    // that ends the head has no colon and is skipped.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.erase(0, 1);
    if (equalsIgnoringCase(name, "Host")) request.host = value;
    if (equalsIgnoringCase(name, "Proxy-Authorization")) request.authorization = value;
  }
  return request;
}

// One client connection: start reads the request head, answer refuses it or dials the relay, and
// two pumps then copy in both directions. No one owns a session for good: its pending handlers
// hold shared pointers to it, and when the last one is gone, it is destroyed and its sockets
// close. Handlers run on the one io thread, so the sockets and `in_` need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ConnectProxy::Impl& proxy, tcp::socket client)
      : proxy_(proxy), client_(std::move(client)), upstream_(proxy.io) {}

  void start() {
    asio::async_read_until(client_, asio::dynamic_buffer(in_), "\r\n\r\n",
                           [self = shared_from_this()](error_code ec, std::size_t headLength) {
                             if (!ec) self->answer(headLength);
                           });
  }

  void drop() {
    error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

 private:
  void answer(std::size_t headLength) {
    ConnectRequest request = parseRequest(in_.substr(0, headLength));
    in_.erase(0, headLength);
    const auto& options = proxy_.options;
    // Both checks are made before `request` is moved into the list below. That list also gets the
    // requests that are then refused.
    const bool allowed = options.requiredAuthorization.empty() ||
                         request.authorization == options.requiredAuthorization;
    const bool isConnect = request.requestLine.starts_with("CONNECT ");
    {
      std::lock_guard lock(proxy_.mu);
      proxy_.requests.push_back(std::move(request));
    }
    if (!isConnect) return refuse("405 Method Not Allowed");
    if (!allowed) return refuse("407 Proxy Authentication Required");
    // relayHost must be an IP address in text form, as make_address does not resolve names.
    tcp::endpoint relay(asio::ip::make_address(options.relayHost), options.relayPort);
    upstream_.async_connect(relay, [self = shared_from_this()](error_code ec) {
      if (ec) return self->refuse("502 Bad Gateway");
      {
        std::lock_guard lock(self->proxy_.mu);
        // Counted before the client is answered, so a test whose client has seen the 200 already
        // finds the tunnel in tunnels().
        ++self->proxy_.tunnels;
      }
      self->in_.insert(0, "HTTP/1.1 200 Connection established\r\n\r\n");
      asio::async_write(self->client_, asio::buffer(self->in_), [self](error_code ec, size_t) {
        if (ec) return;
        pump(self, self->client_, self->upstream_);
        pump(self, self->upstream_, self->client_);
      });
    });
  }

  void refuse(std::string status) {
    // The handler holds `text` because async_write does not copy the buffer. Only the sending side
    // is shut down, so the client can read the answer and then sees end of stream.
    auto text = std::make_shared<std::string>(
        fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
    asio::async_write(client_, asio::buffer(*text),
                      [self = shared_from_this(), text](error_code, size_t) {
                        error_code ignored;
                        self->client_.shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  // Copies from `from` to `to` until `from` ends, then ends `to`'s sending side.
  static void pump(std::shared_ptr<Session> self, tcp::socket& from, tcp::socket& to) {
    // Each round has its own buffer, held by the handlers until its write is done. They also hold
    // `self`, which keeps alive the sockets that `from` and `to` refer to.
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(
        asio::buffer(*buffer), [self, &from, &to, buffer](error_code ec, std::size_t n) {
          if (ec) {
            error_code ignored;
            // Ends this direction only, so the other pump can still deliver what is on its way.
            to.shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          asio::async_write(to, asio::buffer(buffer->data(), n),
                            [self, &from, &to, buffer](error_code ec, std::size_t) {
                              if (!ec) pump(self, from, to);
                            });
        });
  }

  ConnectProxy::Impl& proxy_;
  tcp::socket client_;
  tcp::socket upstream_;
  std::string in_;
};

}  // namespace

void ConnectProxy::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions.push_back(session);
    session->start();
    accept();
  });
}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::start(ConnectProxyOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  error_code ec;
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("CONNECT test proxy: listen: " + ec.message());
  // Queued before the thread starts, since run() returns at once when the context has no work.
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectProxy::~ConnectProxy() {
  // stop() makes run() return without waiting for open sessions. The join must come before `impl_`
  // is destroyed, because the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t ConnectProxy::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<ConnectRequest> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

void ConnectProxy::dropTunnels() {
  // Sockets and the session list belong to the io thread, so the closing is posted there and the
  // caller waits for it. Calling this on the io thread would wait forever.
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    for (auto& weak : impl_->sessions) {
      if (auto session = weak.lock()) session->drop();
    }
    impl_->sessions.clear();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace quillmar::testing
