#pragma once

// The byte stream of one broker connection: TLS over TCP, or plain TCP for a
// "tcp://" address. Used from the client's executor only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace quillmar::mqtt {

struct Transport {
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  std::unique_ptr<TlsStream> stream;
  bool tls = true;

  boost::asio::ip::tcp::socket& socket() { return stream->next_layer(); }

  // The read itself, awaited by the caller: no coroutine frame of its own for
  // each read of the connection.
  boost::asio::awaitable<size_t> readSome(boost::asio::mutable_buffer buffer,
                                          boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    if (tls) return stream->async_read_some(buffer, token);
    return socket().async_read_some(buffer, token);
  }

  boost::asio::awaitable<size_t> writeAll(boost::asio::const_buffer buffer,
                                          boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    size_t written = 0;
    if (tls) {
      written = co_await boost::asio::async_write(*stream, buffer, token);
    } else {
      written = co_await boost::asio::async_write(socket(), buffer, token);
    }
    co_return written;
  }

  // One whole write; `handler(error_code, size_t)` runs on the executor.
  template <typename Handler>
  void asyncWriteAll(boost::asio::const_buffer buffer, Handler&& handler) {
    if (tls) {
      boost::asio::async_write(*stream, buffer, std::forward<Handler>(handler));
    } else {
      boost::asio::async_write(socket(), buffer, std::forward<Handler>(handler));
    }
  }

  // Bytes taken from the socket already that the next read returns without
  // reading it again: records OpenSSL holds, and what waits for it in
  // Asio's BIO pair.
  bool inputBuffered() {
    if (!tls) return false;
    SSL* ssl = stream->native_handle();
    return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }

  // Closing the socket ends every operation still pending on it.
  void close() {
    boost::system::error_code ignored;
    if (stream) socket().close(ignored);
  }

  // Sends the ACK of what was read now instead of delaying it: Linux falls back
  // to delayed ACKs after a while, and an answer that the broker sends right
  // behind an echo would then wait ~40 ms for our ACK of the echo.
  void rearmQuickAck() {
#ifdef TCP_QUICKACK
    int one = 1;
    ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
  }
};

}  // namespace quillmar::mqtt
