#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/io_thread.h"

namespace quillmar {

// Time limits of every exchange. Tests scale them down.
struct HttpSettings {
  // The whole exchange: connecting, sending, the answer's headers and body.
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds connectTimeout{5000};
};

// An unsuccessful answer's body ends up in an error text; reading stops here,
// and the connection is then closed rather than read to its end.
inline constexpr std::size_t kMaxErrorBody = std::size_t{4} << 20;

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
  std::string url;                                           // an absolute http URL
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Content-Length
  std::string_view body;
  std::string proxy;  // a plain-HTTP proxy URL; empty: connect directly
};

// An HTTP/1.1 client on Boost.Beast. Every exchange runs on the network
// executor `io` (its own when none is given) while the caller waits. One
// request at a time, so at most one connection is ever idle: it is kept alive
// for the next request to the same place and closed after 90 s idle.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings, IoThreadPtr io = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request once and waits for the answer's headers (and, for an
  // unsuccessful status, its body). Cancelling `ctx` aborts the exchange at
  // once. Nothing is ever sent twice: a connection that fails after the
  // request went out fails the exchange. Errors read `Post "<url>": <reason>`.
  Result<HttpAnswer> Post(std::stop_token ctx, const HttpPost& request);

  // The same exchange without waiting for it: `done` runs once with the
  // outcome, on the executor. For a caller there (the poller), which must not
  // block it; one exchange at a time is the caller's to keep.
  using PostDone = std::function<void(Result<HttpAnswer>)>;
  void asyncPost(std::stop_token ctx, const HttpPost& request, PostDone done);

  // Closes the idle connection. A later Post opens a new one.
  void CloseIdleConnections();

  struct Pool;

 private:
  HttpSettings settings_;
  IoThreadPtr io_;
  std::shared_ptr<Pool> pool_;  // touched only on the executor
  std::mutex mu_;               // one exchange at a time
};

}  // namespace quillmar
