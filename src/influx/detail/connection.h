#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

namespace quillmar::influx::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// One connection to the server or the proxy: TCP, with TLS on top for https.
struct Connection {
  std::unique_ptr<boost::beast::tcp_stream> plain;  // until TLS takes the TCP stream over
  std::unique_ptr<TlsStream> tls;

  boost::beast::tcp_stream& tcp() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }

  // A connection the server may have closed while it was idle: readable with
  // nothing asked for (end of file, a TLS alert, or stray bytes). Checked
  // before reuse, when nothing has been sent yet, so taking a new connection
  // sends nothing twice. Nothing is owed on an idle TLS session either, so any
  // record that came is taken as its end.
  bool droppedWhileIdle();
};

}  // namespace quillmar::influx::detail
