/*
 * Plays both ends of a TLS conversation over loopback, so that tests can see what each side made
 * of the handshake. talkTLS runs one client exchange as a chain of callbacks on its own io_context
 * and returns when the chain ends or time runs out. The recording server accepts on a background
 * thread and gives each socket to a Session, which reports the handshake before it answers. The
 * record list is shared between that thread and the test and is guarded by a mutex. The TLS
 * context has to be fully set up before the first accept.
 */
#include "tls_peer.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "support/process.h"

namespace quillmar::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ClientOutcome talkTLS(const TLSConfig& settings, uint16_t port, std::string_view serverName,
                      const std::string& request, size_t replySize) {
  ClientOutcome outcome;
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream(io, *settings.context);
  boost::system::error_code error;
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) {
    outcome.error = "connect: " + error.message();
    return outcome;
  }
  // This has to come before the handshake, because the server name travels in the client's first
  // message.
  auto named = applyServerName(stream.native_handle(), serverName);
  if (!named.ok()) {
    outcome.error = named.error().message();
    return outcome;
  }
  std::string reply(replySize, '\0');
  stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
    // The verify result is taken before the error is looked at, so a refused server certificate is
    // reported even though the handshake failed.
    outcome.verifyResult = SSL_get_verify_result(stream.native_handle());
    if (ec) {
      outcome.error = ec.message();
      return;
    }
    // In TLS 1.3 the client can finish its handshake before the server has judged the client
    // certificate. A refusal then shows up as a write or read error, which is why exchangeOk is
    // kept apart from handshakeOk.
    outcome.handshakeOk = true;
    asio::async_write(stream, asio::buffer(request), [&](boost::system::error_code ec, size_t) {
      if (ec) {
        outcome.error = ec.message();
        return;
      }
      // async_read succeeds only once the buffer is full. If 4 bytes are asked for and the peer
      // closes after 2, the result is an error and `reply` stays empty in the outcome.
      asio::async_read(stream, asio::buffer(reply), [&](boost::system::error_code ec, size_t n) {
        if (ec) {
          outcome.error = ec.message();
          return;
        }
        outcome.exchangeOk = true;
        outcome.reply = reply.substr(0, n);
      });
    });
  });
  io.run_for(kDefaultWait);
  // The context counts as stopped once it has run out of work. If it has not, and no step has
  // reported an error, a step was still pending when the time ran out.
  if (!io.stopped() && outcome.error.empty()) outcome.error = "timed out";
  return outcome;
}

namespace {

// One accepted connection: handshake, note what the client sent, answer "ok".
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, asio::ssl::context& context, std::function<void(ServerRecord)> record)
      : stream_(std::move(socket), context), record_(std::move(record)) {}

  void start() {
    // No one else keeps the session, so each pending handler holds a shared pointer to it. The
    // session is destroyed when the last handler has finished.
    auto self = shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self](boost::system::error_code ec) { self->handshaken(ec); });
  }

 private:
  void handshaken(boost::system::error_code ec) {
    SSL* ssl = stream_.native_handle();
    ServerRecord entry;
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) entry.sni = sni;
    entry.handshakeOk = !ec;
    entry.clientCertificate = SSL_get0_peer_certificate(ssl) != nullptr;
    entry.resumed = SSL_session_reused(ssl) == 1;
    // Failed handshakes are recorded too, so a test that expects a refusal can still wait for its
    // record.
    record_(entry);
    if (ec) return;
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(kAnswer, 2),
                      [self](boost::system::error_code, size_t) { self->drainThenClose(); });
  }

  // Reads until the client goes away before closing: closing with the client's
  // request still unread makes the kernel answer with a reset, which can reach the
  // client before the answer does (it does under emulation).
  void drainThenClose() {
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(drain_), [self](boost::system::error_code ec, size_t) {
      if (!ec) return self->drainThenClose();
      boost::system::error_code ignored;
      self->stream_.lowest_layer().close(ignored);
    });
  }

  static constexpr const char* kAnswer = "ok";
  asio::ssl::stream<tcp::socket> stream_;
  std::array<char, 1024> drain_{};
  std::function<void(ServerRecord)> record_;
};

}  // namespace

RecordingTLSServer::RecordingTLSServer(const ServerOptions& options) {
  context_.use_certificate_chain_file(options.cert.cert);
  context_.use_private_key_file(options.cert.key, asio::ssl::context::pem);
  context_.load_verify_file(options.trustedCAFile);
  // verify_peer alone would let a client without a certificate through. The second flag makes the
  // handshake fail in that case.
  context_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  SSL_CTX* native = context_.native_handle();
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(native, options.maxVersion);
  if (!options.clientSigalgs.empty()) {
    SSL_CTX_set1_client_sigalgs_list(native, options.clientSigalgs.c_str());
  }
  if (!options.namedCAFiles.empty()) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& file : options.namedCAFiles) {
      SSL_add_file_cert_subjects_to_stack(names, file.c_str());
    }
    // The context takes ownership of the list here, so it must not be freed afterwards.
    SSL_CTX_set_client_CA_list(native, names);
  }
  // A server that offers resumption, so that a client that resumed would show.
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>("quillmar"), 8);

  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Binding to port 0 lets the kernel choose a free port, so the real number can only be read
  // after the bind.
  port_ = acceptor_.local_endpoint().port();
  // The first accept is queued before the thread starts, because run() returns at once when there
  // is no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

RecordingTLSServer::~RecordingTLSServer() {
  // Stopping the loop lets run() return. The join then ensures that no handler touches the members
  // while they are being destroyed.
  io_.stop();
  thread_.join();
}

void RecordingTLSServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(std::move(socket), context_, [this](ServerRecord entry) {
      record(entry);
    })->start();
    accept();
  });
}

void RecordingTLSServer::record(ServerRecord entry) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(entry));
}

std::vector<ServerRecord> RecordingTLSServer::records(size_t count) {
  // The lock is taken afresh for each check, so the server thread can add records in between. If
  // the wait gives up, fewer than `count` records come back, so callers check the size.
  waitUntil([&] {
    std::lock_guard lock(mutex_);
    return records_.size() >= count;
  });
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace quillmar::testing
