#include "mqtt/detail/attempt.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include "mqtt/client_error.h"
#include "mqtt/detail/proxy.h"
#include "net/lookup.h"
#include "tls/handshake_failure.h"
#include "tls/tls_config.h"

namespace quillmar::mqtt {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Error networkError(std::string text) {
  return Error::wrap("network Error ", Error(std::move(text)), ClientError::network);
}

class AttemptRun {
 public:
  AttemptRun(std::shared_ptr<const AttemptRequest> request, std::shared_ptr<AttemptControl> control,
             asio::any_io_executor executor)
      : request_(std::move(request)),
        control_(std::move(control)),
        lookupWake_(executor),
        deadline_(executor),
        deadlineState_(std::make_shared<Deadline>()) {
    deadlineState_->run = this;
    outcome.transport.tls = request_->address.tls;
    outcome.transport.stream = std::make_unique<Transport::TlsStream>(executor, *request_->tls);
    // Asio's context has OpenSSL free a connection's record buffers whenever
    // they are empty, and allocate them again (16-20 KB) for the next record. A
    // broker connection carries records both ways for every reading: it keeps them.
    SSL_clear_mode(outcome.transport.stream->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

  ~AttemptRun() {
    deadlineState_->run = nullptr;
    deadline_.cancel();
    control_->detach();
  }

  asio::awaitable<void> run() {
    start_ = Clock::now();
    control_->attach(&lookupWake_, &outcome.transport);
    armDeadline(start_ + std::min(request_->dialTimeout, request_->connectTimeout), "dial");
    if (control_->interrupted()) {
      failNetwork("connection attempt interrupted");
      co_return;
    }
    // g++ 12 miscompiles co_await inside an if or while condition: every
    // awaited result is stored in a local first.
    bool ok = co_await openTcp();
    if (!ok) co_return;
    ok = co_await tlsHandshake();
    if (!ok) co_return;
    outcome.dialed = true;
    armDeadline(start_ + request_->connectTimeout, "waiting for CONNACK");
    ok = co_await sendConnectAwaitConnack();
    if (!ok) outcome.transport.close();
  }

  // What the attempt could not go on after (a thread or memory the system
  // refused): a failed attempt like any other, so the caller's back-off goes on.
  void abandon(const std::exception& failure) {
    outcome.transport.close();
    failNetwork(fmt::format("{}: {}", phaseName_, failure.what()));
  }

  AttemptOutcome outcome;

 private:
  // Shared with the deadline handler, which may run after the attempt has
  // ended; `phase` tells a stale expiry from the current one.
  struct Deadline {
    AttemptRun* run = nullptr;
    int phase = 0;
  };

  void armDeadline(Clock::time_point when, const char* what) {
    int phase = ++deadlineState_->phase;
    phaseName_ = what;
    deadline_.expires_at(when);
    deadline_.async_wait([state = deadlineState_, phase](error_code ec) {
      if (ec || !state->run || state->phase != phase) return;
      state->run->onDeadline();
    });
  }

  void onDeadline() {
    timedOut_ = true;
    lookupWake_.cancel();
    outcome.transport.close();
  }

  // The text of a failed step; a timeout or an interruption closes the socket,
  // so the operation's own error would only say "Operation canceled".
  void failNetwork(std::string text) {
    if (control_->interrupted()) {
      text = "connection attempt interrupted";
    } else if (timedOut_) {
      text = fmt::format("i/o timeout ({})", phaseName_);
    }
    outcome.error = networkError(std::move(text));
  }

  asio::awaitable<bool> connectTo(const std::string& host, uint16_t port) {
    error_code ec;
    Result<Endpoints> endpoints = co_await lookUp(host, port, lookupWake_);
    if (!endpoints || control_->interrupted() || timedOut_) {
      failNetwork(fmt::format("lookup {}: {}", host,
                              endpoints ? std::string("cancelled") : endpoints.error().message()));
      co_return false;
    }
    co_await asio::async_connect(outcome.transport.socket(), *endpoints,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec || control_->interrupted() || timedOut_) {
      failNetwork(fmt::format("dial tcp {}:{}: {}", host, port, ec.message()));
      co_return false;
    }
    outcome.transport.socket().set_option(tcp::no_delay(true), ec);
    co_return true;
  }

  // With TLS 1.3 the broker's verdict on our certificate comes only after
  // the handshake: in place of the CONNACK, or as a reset of our CONNECT.
  void failAfterHandshake(const error_code& ec) {
    std::optional<std::string> refusal;
    if (outcome.transport.tls) {
      refusal =
          describeFailureAfterHandshake(outcome.transport.stream->native_handle(), ec, "broker");
    }
    failNetwork(refusal ? *refusal : ec.message());
  }

  asio::awaitable<bool> openTcp() {
    const BrokerAddress& address = request_->address;
    proxy_ = socksProxyForHost(address.serverName, address.port);
    if (!proxy_) {
      bool connected = co_await connectTo(address.dialHost, address.port);
      co_return connected;
    }
    bool connected = co_await connectTo(proxy_->host, proxy_->port);
    if (!connected) co_return false;
    bool tunnelled = co_await socksHandshake();
    co_return tunnelled;
  }

  asio::awaitable<bool> socksHandshake() {
    const BrokerAddress& address = request_->address;
    std::string destination = address.serverName;
    if (!proxy_->remoteDns) {
      // A socks5 (not socks5h) proxy is given an address: resolve it here.
      Result<Endpoints> results = co_await lookUp(address.dialHost, address.port, lookupWake_);
      if (!results || control_->interrupted() || timedOut_) {
        failNetwork(fmt::format("lookup {}: {}", address.dialHost,
                                results ? std::string("cancelled") : results.error().message()));
        co_return false;
      }
      destination = results->front().address().to_string();
    }
    auto handshake = Socks5Handshake::start(*proxy_, destination, address.port);
    if (!handshake) {
      failNetwork(handshake.error().message());
      co_return false;
    }
    for (;;) {
      error_code ec;
      std::string output = handshake->pendingOutput();
      handshake->consumeOutput();
      if (!output.empty()) {
        co_await outcome.transport.socket().async_send(
            asio::buffer(output), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || control_->interrupted() || timedOut_) {
          failNetwork(fmt::format("socks connect: {}", ec.message()));
          co_return false;
        }
      }
      std::string input(handshake->bytesWanted(), '\0');
      if (!input.empty()) {
        co_await asio::async_read(outcome.transport.socket(), asio::buffer(input),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec || control_->interrupted() || timedOut_) {
          failNetwork(fmt::format("socks connect: {}", ec.message()));
          co_return false;
        }
      }
      auto state = handshake->feed(input);
      if (!state) {
        failNetwork(state.error().message());
        co_return false;
      }
      if (*state == Socks5Handshake::State::done) co_return true;
    }
  }

  asio::awaitable<bool> tlsHandshake() {
    if (!request_->address.tls) co_return true;
    SSL* ssl = outcome.transport.stream->native_handle();
    if (auto named = applyServerName(ssl, request_->address.serverName); !named) {
      failNetwork(named.error().message());
      co_return false;
    }
    error_code ec;
    co_await outcome.transport.stream->async_handshake(
        asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || control_->interrupted() || timedOut_) {
      failNetwork(describeTLSFailure(ssl, ec, "broker", request_->address.serverName));
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> sendConnectAwaitConnack() {
    ConnectFields fields{request_->version, request_->clientId, request_->keepAliveSeconds,
                         request_->cleanSession};
    auto connect = encodeConnect(fields);
    if (!connect) {
      failNetwork(connect.error().message());
      co_return false;
    }
    error_code ec;
    co_await outcome.transport.writeAll(asio::buffer(*connect), ec);
    if (ec || control_->interrupted() || timedOut_) {
      failAfterHandshake(ec);
      co_return false;
    }
    std::array<char, 4096> buffer;
    for (;;) {
      auto packet = outcome.decoder.next();
      if (!packet) {
        failNetwork(packet.error().message());
        co_return false;
      }
      if (packet->has_value()) {
        const auto* connack = std::get_if<ConnAck>(&**packet);
        if (!connack) {
          failNetwork("non-CONNACK first packet received");
          co_return false;
        }
        if (connack->returnCode != 0) {
          outcome.error = connackRefusal(connack->returnCode);
          co_return false;
        }
        co_return true;
      }
      size_t received = co_await outcome.transport.readSome(asio::buffer(buffer), ec);
      if (ec || control_->interrupted() || timedOut_) {
        failAfterHandshake(ec);
        co_return false;
      }
      outcome.transport.rearmQuickAck();
      outcome.decoder.feed(std::string_view(buffer.data(), received));
    }
  }

  std::shared_ptr<const AttemptRequest> request_;
  std::shared_ptr<AttemptControl> control_;
  asio::steady_timer lookupWake_;
  asio::steady_timer deadline_;
  std::shared_ptr<Deadline> deadlineState_;
  const char* phaseName_ = "dial";
  bool timedOut_ = false;
  Clock::time_point start_;
  std::optional<ProxyTarget> proxy_;
};

}  // namespace

void AttemptControl::interrupt() {
  interrupted_ = true;
  if (lookupWake_) lookupWake_->cancel();
  if (transport_) transport_->close();
}

void AttemptControl::attach(asio::steady_timer* lookupWake, Transport* transport) {
  lookupWake_ = lookupWake;
  transport_ = transport;
}

void AttemptControl::detach() {
  lookupWake_ = nullptr;
  transport_ = nullptr;
}

Error connackRefusal(uint8_t returnCode) {
  const char* text = nullptr;
  switch (returnCode) {
    case 1:
      text = "unacceptable protocol version";
      break;
    case 2:
      text = "identifier rejected";
      break;
    case 3:
      text = "server Unavailable";
      break;
    case 4:
      text = "bad user name or password";
      break;
    case 5:
      text = "not Authorized";
      break;
    case 255:
      text = "protocol Violation";
      break;
  }
  if (text) return Error(text, ClientError::refused);
  return Error(fmt::format("connection refused: return code {}", returnCode), ClientError::refused);
}

asio::awaitable<AttemptOutcome> attemptConnection(std::shared_ptr<const AttemptRequest> request,
                                                  std::shared_ptr<AttemptControl> control) {
  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_unique<AttemptRun>(std::move(request), std::move(control), executor);
  try {
    co_await attempt->run();
  } catch (const std::exception& failure) {
    attempt->abandon(failure);
  }
  AttemptOutcome outcome = std::move(attempt->outcome);
  // A failed attempt's socket goes here, on the network thread.
  if (outcome.error) outcome.transport.stream.reset();
  co_return outcome;
}

}  // namespace quillmar::mqtt
