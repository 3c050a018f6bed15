#pragma once

// A client handshake driven the way the broker connection drives it, and a small
// TLS server that records what a client sent in its handshake.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "tls/tls_config.h"

namespace quillmar::testing {

struct ClientOutcome {
  bool handshakeOk = false;
  bool exchangeOk = false;
  std::string error{};    // the first failure, as the TLS layer words it
  long verifyResult = 0;  // X509_V_OK or why the server's certificate was refused
  std::string reply{};
};

// Dials 127.0.0.1:port, applies `serverName`, handshakes, sends `request` and
// reads `replySize` bytes; every step bounded by kDefaultWait.
ClientOutcome talkTLS(const TLSConfig& settings, uint16_t port, std::string_view serverName,
                      const std::string& request, size_t replySize);

struct ServerOptions {
  CertFiles cert{};
  std::string trustedCAFile{};              // verifies client certificates
  std::vector<std::string> namedCAFiles{};  // authorities named in the certificate request
  int maxVersion = 0;                       // TLS1_2_VERSION to pin TLS 1.2; 0 for the newest
  std::string clientSigalgs{};  // signature schemes asked of the client; empty: defaults
};

// One handshake as the server saw it.
struct ServerRecord {
  std::optional<std::string> sni{};
  bool handshakeOk = false;
  bool clientCertificate = false;
  bool resumed = false;
};

// Accepts on 127.0.0.1 (a free port), requires a client certificate, answers
// "ok" after a successful handshake. Runs on its own thread until destroyed.
class RecordingTLSServer {
 public:
  explicit RecordingTLSServer(const ServerOptions& options);
  ~RecordingTLSServer();

  uint16_t port() const { return port_; }
  // Waits until `count` handshakes have ended, then returns them all.
  std::vector<ServerRecord> records(size_t count);

 private:
  void accept();
  void record(ServerRecord entry);

  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::mutex mutex_{};
  std::vector<ServerRecord> records_{};
  std::thread thread_{};
};

}  // namespace quillmar::testing
