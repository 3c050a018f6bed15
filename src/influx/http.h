#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "influx/write_error.h"
#include "net/io_thread.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmar {

namespace influx::detail {
struct ConnectionPool;
}

// Time limits of every post. Tests scale them down.
struct HttpSettings {
  // The whole post: connecting, sending, the answer's headers and body.
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds connectTimeout{5000};
};

// An unsuccessful answer's body ends up in an error text, of which about 1 KiB
// is shown: more than this is never kept, so an endless answer cannot grow the
// service's memory. Reading stops here, and the connection is then closed
// rather than read to its end.
inline constexpr std::size_t kMaxErrorBody = std::size_t{64} << 10;

// An answer whose headers arrived. The body is kept only when the status is not
// 2xx, and only up to kMaxErrorBody.
struct HttpAnswer {
  int statusCode = 0;
  std::string statusText;  // "404 Not Found": the status line after the version
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than kMaxErrorBody; `body` holds its beginning.
  bool bodyCut = false;
  // Set when the body could not be read to its end (time limit, cancellation,
  // broken connection).
  std::optional<Error> bodyError;

  bool successful() const { return statusCode >= 200 && statusCode <= 299; }
  // The first header of that name, compared without regard to case; empty if absent.
  std::string_view header(std::string_view name) const;
};

// One POST request.
struct HttpPost {
  std::string url;                                           // an absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Content-Length
  std::string_view body;
  // A plain-HTTP proxy URL; empty: connect directly. An https request goes
  // through a CONNECT tunnel that the proxy opens.
  std::string proxy;
};

// An HTTP/1.1 client on Boost.Beast, over TLS for https URLs. Every post
// runs on the network executor `io` (its own when none is given). One request
// at a time, so at most one connection is ever idle: it is kept alive for the
// next request to the same place and closed after 90 s idle.
class HttpClient {
 public:
  // `tls`: the settings of every https connection (trust anchors, versions);
  // without them an https request fails.
  explicit HttpClient(HttpSettings settings, IoThreadPtr io = nullptr,
                      std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request once without waiting: starts the post on the
  // executor and calls `done` there, once, with the answer's headers (and, for
  // an unsuccessful status, its body). Cancelling `ctx` ends the post at
  // once with "context canceled". Nothing is ever sent twice: a connection
  // that fails after the request went out fails the post, with the code
  // WriteError::noAnswer. Errors read `Post "<url>": <reason>`. The caller
  // keeps at most one post in flight.
  using PostDone = std::function<void(Result<HttpAnswer>)>;
  void PostAsync(std::stop_token ctx, const HttpPost& request, PostDone done);

  // Closes the idle connection. A later request opens a new one.
  void CloseIdleConnections();

 private:
  HttpSettings settings_;
  IoThreadPtr io_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<influx::detail::ConnectionPool> pool_;  // touched only on the executor
};

}  // namespace quillmar
