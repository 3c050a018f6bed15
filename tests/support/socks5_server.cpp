// A scripted SOCKS5 proxy for tests: one io_context thread, one session per
// accepted connection, callbacks only (no coroutines).
#include "support/socks5_server.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <functional>
#include <mutex>
#include <thread>

namespace quillmar::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Socks5Server::Impl {
  Socks5ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  std::size_t connections = 0;
  std::vector<Socks5Request> requests;

  void accept();
  void record(Socks5Request request) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(request));
  }
};

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kUserPassword = 0x02;
constexpr uint8_t kNoAcceptable = 0xFF;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kCommandNotSupported = 0x07;
constexpr uint8_t kAddressTypeNotSupported = 0x08;
constexpr uint8_t kHostUnreachable = 0x04;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socks5Server::Impl& server, tcp::socket client)
      : server_(server), client_(std::move(client)), upstream_(server.io), resolver_(server.io) {}

  void start() {
    readExactly(2, [self = shared_from_this()] {
      if (self->server_.options.silent) return self->idle();
      if (self->byte(0) != kVersion) return;
      self->readExactly(self->byte(1), [self] { self->chooseMethod(); });
    });
  }

 private:
  using Next = std::function<void()>;

  uint8_t byte(std::size_t i) const { return static_cast<uint8_t>(in_[i]); }

  // Reads exactly n bytes into in_ (replacing what it held), then runs next. On
  // any error the session is dropped, which closes its sockets.
  void readExactly(std::size_t n, Next next) {
    in_.assign(n, '\0');
    asio::async_read(
        client_, asio::buffer(in_),
        [self = shared_from_this(), next = std::move(next)](error_code ec, std::size_t) {
          if (!ec) next();
        });
  }

  void send(std::string bytes, Next next) {
    auto out = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(
        client_, asio::buffer(*out),
        [self = shared_from_this(), out, next = std::move(next)](error_code ec, std::size_t) {
          if (!ec && next) next();
        });
  }

  // Swallows whatever arrives and never answers.
  void idle() {
    readExactly(1, [self = shared_from_this()] { self->idle(); });
  }

  void chooseMethod() {
    bool wantsAuth = !server_.options.user.empty();
    uint8_t needed = wantsAuth ? kUserPassword : kNoAuth;
    bool offered = in_.find(static_cast<char>(needed)) != std::string::npos;
    if (!offered) return send({char(kVersion), char(kNoAcceptable)}, nullptr);
    send({char(kVersion), char(needed)}, [self = shared_from_this(), wantsAuth] {
      if (wantsAuth) {
        self->readAuth();
      } else {
        self->readRequest();
      }
    });
  }

  void readAuth() {
    readExactly(2, [self = shared_from_this()] {
      if (self->byte(0) != 0x01) return;
      self->readExactly(self->byte(1) + 1u, [self] {
        self->user_ = self->in_.substr(0, self->in_.size() - 1);
        self->readExactly(self->byte(self->in_.size() - 1), [self] {
          const auto& opts = self->server_.options;
          bool good = self->user_ == opts.user && self->in_ == opts.password;
          self->send({0x01, char(good ? 0x00 : 0x01)}, [self, good] {
            if (good) {
              self->authenticated_ = true;
              self->readRequest();
            }
          });
        });
      });
    });
  }

  void readRequest() {
    readExactly(4, [self = shared_from_this()] {
      uint8_t command = self->byte(1);
      uint8_t addressType = self->byte(3);
      self->request_.addressType = addressType;
      self->request_.authenticated = self->authenticated_;
      auto withAddress = [self, command] {
        self->request_.port = static_cast<uint16_t>(self->byte(self->in_.size() - 2) << 8 |
                                                    self->byte(self->in_.size() - 1));
        self->server_.record(self->request_);
        if (command != kConnect) return self->refuse(kCommandNotSupported);
        self->connectUpstream();
      };
      switch (addressType) {
        case 0x01:
          return self->readExactly(6, [self, withAddress] {
            asio::ip::address_v4::bytes_type bytes;
            std::copy_n(self->in_.begin(), 4, bytes.begin());
            self->request_.host = asio::ip::address_v4(bytes).to_string();
            withAddress();
          });
        case 0x04:
          return self->readExactly(18, [self, withAddress] {
            asio::ip::address_v6::bytes_type bytes;
            std::copy_n(self->in_.begin(), 16, bytes.begin());
            self->request_.host = asio::ip::address_v6(bytes).to_string();
            withAddress();
          });
        case 0x03:
          return self->readExactly(1, [self, withAddress] {
            self->readExactly(self->byte(0) + 2u, [self, withAddress] {
              self->request_.host = self->in_.substr(0, self->in_.size() - 2);
              withAddress();
            });
          });
        default:
          self->refuse(kAddressTypeNotSupported);
      }
    });
  }

  void refuse(uint8_t code) {
    send({char(kVersion), char(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0}, [self = shared_from_this()] {
      error_code ignored;
      self->client_.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void connectUpstream() {
    const auto& opts = server_.options;
    if (opts.replyCode != 0) return refuse(opts.replyCode);
    std::string host = opts.relayHost.empty() ? request_.host : opts.relayHost;
    uint16_t port = opts.relayHost.empty() ? request_.port : opts.relayPort;
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this()](error_code ec, tcp::resolver::results_type endpoints) {
          if (ec) return self->refuse(kHostUnreachable);
          asio::async_connect(self->upstream_, endpoints,
                              [self](error_code ec, const tcp::endpoint&) {
                                if (ec) return self->refuse(0x05);  // connection refused
                                self->granted();
                              });
        });
  }

  void granted() {
    // The bound address is reported as 127.0.0.1 and the upstream's local port.
    error_code ec;
    uint16_t bound = upstream_.local_endpoint(ec).port();
    send({char(kVersion), 0x00, 0x00, 0x01, 127, 0, 0, 1, char(bound >> 8), char(bound & 0xFF)},
         [self = shared_from_this()] {
           pump(self, self->client_, self->upstream_);
           pump(self, self->upstream_, self->client_);
         });
  }

  // Copies from `from` to `to` until `from` ends, then ends `to`'s sending side.
  static void pump(std::shared_ptr<Session> self, tcp::socket& from, tcp::socket& to) {
    auto buffer = std::make_shared<std::array<char, 16384>>();
    from.async_read_some(
        asio::buffer(*buffer), [self, &from, &to, buffer](error_code ec, std::size_t n) {
          if (ec) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          asio::async_write(to, asio::buffer(buffer->data(), n),
                            [self, &from, &to, buffer](error_code ec, std::size_t) {
                              if (ec) {
                                error_code ignored;
                                from.shutdown(tcp::socket::shutdown_receive, ignored);
                                return;
                              }
                              pump(self, from, to);
                            });
        });
  }

  Socks5Server::Impl& server_;
  tcp::socket client_;
  tcp::socket upstream_;
  tcp::resolver resolver_;
  std::string in_;
  std::string user_;
  bool authenticated_ = false;
  Socks5Request request_;
};

}  // namespace

void Socks5Server::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

Result<std::unique_ptr<Socks5Server>> Socks5Server::start(Socks5ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  error_code ec;
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("SOCKS5 test server: listen: " + ec.message());
  impl->accept();
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<Socks5Server>(new Socks5Server(std::move(impl)));
}

Socks5Server::Socks5Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Socks5Server::~Socks5Server() {
  impl_->io.stop();
  impl_->thread.join();
  // Destroying the io_context (with impl_) destroys the pending handlers, which
  // own the sessions and with them every socket.
}

uint16_t Socks5Server::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string Socks5Server::url(bool remoteDns) const {
  std::string credentials;
  const auto& opts = impl_->options;
  if (!opts.user.empty()) {
    credentials = boost::urls::encode(opts.user, boost::urls::unreserved_chars) + ":" +
                  boost::urls::encode(opts.password, boost::urls::unreserved_chars) + "@";
  }
  return fmt::format("{}://{}127.0.0.1:{}", remoteDns ? "socks5h" : "socks5", credentials, port());
}

std::size_t Socks5Server::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<Socks5Request> Socks5Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool Socks5Server::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  return waitUntil([&] { return requests().size() >= count; }, bound);
}

}  // namespace quillmar::testing
