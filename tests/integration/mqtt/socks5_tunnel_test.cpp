// The SOCKS5 client handshake driven over real sockets through the test proxy to
// an echo server: what the broker connection does when all_proxy is set.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <memory>
#include <string>
#include <thread>

#include "mqtt/detail/proxy.h"
#include "support/socks5_server.h"

namespace quillmar::mqtt {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::Socks5Server;
using testing::Socks5ServerOptions;

// Echoes every byte back on each accepted connection.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back, so tests running side by
  // side do not collide.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The first accept is queued before the thread starts, because run() returns at once when the
    // context has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    // stop() makes run() return although an accept is still pending. The join must follow before
    // the members go, since the handlers use them on that thread.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      echo(std::make_shared<tcp::socket>(std::move(socket)));
      // Accepting again from the handler keeps the context in work and lets one server take
      // several connections, one after another or at once.
      accept();
    });
  }
  static void echo(std::shared_ptr<tcp::socket> socket) {
    auto buffer = std::make_shared<std::array<char, 4096>>();
    // The handlers hold the only references to the socket and buffer, so both live as long as an
    // operation is pending, and the connection closes when a read or write fails.
    socket->async_read_some(asio::buffer(*buffer), [socket, buffer](auto ec, std::size_t n) {
      if (ec) return;
      asio::async_write(*socket, asio::buffer(buffer->data(), n),
                        [socket, buffer](auto ec, std::size_t) {
                          // The next read starts only after the whole chunk is written, so writes
                          // never overlap and bytes return in order. A text longer than 4096 bytes
                          // simply takes several rounds.
                          if (!ec) echo(socket);
                        });
    });
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Connects to the proxy and runs the handshake with blocking reads of exactly
// bytesWanted(), as the broker connection does; returns the open tunnel.
Result<std::unique_ptr<tcp::socket>> openTunnel(asio::io_context& io, const ProxyTarget& proxy,
                                                const std::string& host, uint16_t port) {
  auto handshake = Socks5Handshake::start(proxy, host, port);
  if (!handshake) return handshake.error();
  // The socket refers to io, so the caller's context must outlive the returned tunnel. Nothing
  // runs io, as every call here blocks.
  auto socket = std::make_unique<tcp::socket>(io);
  boost::system::error_code ec;
  socket->connect(tcp::endpoint(asio::ip::make_address(proxy.host), proxy.port), ec);
  if (ec) return Error("connect: " + ec.message());
  while (true) {
    std::string out = handshake->pendingOutput();
    handshake->consumeOutput();
    asio::write(*socket, asio::buffer(out), ec);
    if (ec) return Error("write: " + ec.message());
    // Reading more than the handshake asks for could swallow the first bytes of the tunnelled
    // stream; asking for more than the proxy sends would block here.
    std::string in(handshake->bytesWanted(), '\0');
    asio::read(*socket, asio::buffer(in), ec);
    if (ec) return Error("read: " + ec.message());
    auto state = handshake->feed(in);
    // The handshake's own error passes through without a prefix, unlike the socket errors above,
    // and the tests compare its exact text.
    if (!state) return state.error();
    if (*state == Socks5Handshake::State::done) break;
  }
  EXPECT_TRUE(handshake->pendingOutput().empty());
  return socket;
}

// Blocks until as many bytes return as were sent. These overloads throw on a socket error, which
// ends the test as a failure.
std::string echoThrough(tcp::socket& socket, const std::string& text) {
  asio::write(socket, asio::buffer(text));
  std::string back(text.size(), '\0');
  asio::read(socket, asio::buffer(back));
  return back;
}

TEST(Socks5Tunnel, ReachesTheDestinationByAddressAndByName) {
  EchoServer echo;
  auto server = Socks5Server::start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  asio::io_context io;

  // The order matters: the checks after the loop expect the address request first and the name
  // request second.
  for (bool remoteDns : {false, true}) {
    Environment env{{"all_proxy", (*server)->url(remoteDns)}};
    auto proxy = socksProxyForHost("localhost", env, echo.port());
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->remoteDns, remoteDns);
    // socks5 resolves locally and sends the address; socks5h sends the name.
    std::string destination = remoteDns ? "localhost" : "127.0.0.1";
    auto tunnel = openTunnel(io, *proxy, destination, echo.port());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
    EXPECT_EQ(echoThrough(**tunnel, "hello through the proxy"), "hello through the proxy");
  }

  auto requests = (*server)->requests();
  ASSERT_EQ(requests.size(), 2u);
  // In SOCKS5, address type 1 is IPv4 and 3 is a domain name.
  EXPECT_EQ(requests[0].addressType, 1);
  EXPECT_EQ(requests[0].host, "127.0.0.1");
  EXPECT_EQ(requests[1].addressType, 3);
  EXPECT_EQ(requests[1].host, "localhost");
  EXPECT_EQ(requests[1].port, echo.port());
}

TEST(Socks5Tunnel, AuthenticatesWithCredentialsFromTheURL) {
  EchoServer echo;
  Socks5ServerOptions options;
  options.user = "meter reader";
  // The characters @ : / and % have a meaning in URLs, so the password comparison below shows that
  // it survives being put into the proxy URL and parsed out again.
  options.password = "p@ss:w/rd%";
  auto server = Socks5Server::start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  asio::io_context io;

  auto proxy = socksProxyForHost("127.0.0.1", {{"all_proxy", (*server)->url()}}, echo.port());
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(proxy->password, options.password);
  auto tunnel = openTunnel(io, *proxy, "127.0.0.1", echo.port());
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
  EXPECT_EQ(echoThrough(**tunnel, "x"), "x");
  ASSERT_EQ((*server)->requests().size(), 1u);
  EXPECT_TRUE((*server)->requests()[0].authenticated);

  // Only the password differs from the tunnel that just worked, so the refusal can come from
  // nothing else.
  ProxyTarget wrong = *proxy;
  wrong.password = "not-the-password";
  auto refused = openTunnel(io, wrong, "127.0.0.1", echo.port());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "SOCKS5 proxy: user-name/password authentication failed (status 0x01)");

  ProxyTarget none = *proxy;
  // Clearing the user alone is enough for no credentials to be offered, though the password is
  // still set.
  none.user.clear();
  auto unauthenticated = openTunnel(io, none, "127.0.0.1", echo.port());
  ASSERT_FALSE(unauthenticated.ok());
  EXPECT_EQ(unauthenticated.error().message(),
            "SOCKS5 proxy: no acceptable authentication method (no credentials offered)");
}

TEST(Socks5Tunnel, ReportsTheProxysRefusal) {
  Socks5ServerOptions options;
  // Reply code 2 is SOCKS5's "connection not allowed by ruleset", the text expected at the end of
  // the message.
  options.replyCode = 0x02;
  auto server = Socks5Server::start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  asio::io_context io;
  ProxyTarget proxy{"127.0.0.1", (*server)->port(), "", "", true};

  // The .invalid domain never resolves, but openTunnel connects only to the proxy's address and
  // hands this name to the handshake, so no lookup happens here and no echo server is needed.
  auto tunnel = openTunnel(io, proxy, "broker.invalid", 8883);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message(),
            "SOCKS5 proxy: connect to broker.invalid:8883 failed: connection not allowed by "
            "ruleset");
}

}  // namespace
}  // namespace quillmar::mqtt
