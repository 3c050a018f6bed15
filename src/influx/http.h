#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace quillmar {

// Time limits of every exchange. Tests scale them down.
struct HttpSettings {
  // The whole exchange: connecting, sending, the answer's headers and body.
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds connectTimeout{5000};
};

// An answer whose headers arrived. The body is kept only when the status is not
// 2xx: a successful answer is never read.
struct HttpAnswer {
  int statusCode = 0;
  std::string statusText;  // "404 Not Found": the status line after the version
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the body could not be read to its end (time limit, cancellation,
  // broken connection, bad gzip data).
  std::optional<Error> bodyError;

  bool successful() const { return statusCode >= 200 && statusCode <= 299; }
  // The first header of that name, compared without regard to case; empty if absent.
  std::string_view header(std::string_view name) const;
};

// One POST request.
struct HttpPost {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a default header
  std::string_view body;
  std::string proxy;  // empty: connect directly
};

// An HTTP/1.1 client over libcurl with a pool of kept-alive connections: at most
// 100 in all and 100 per host, each closed after 90 s idle. One request at a time.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the answer's headers (and, for an
  // unsuccessful status, its body). Cancelling `ctx` aborts the exchange at once.
  // Nothing is retried. Errors read `Post "<url>": <reason>`.
  Result<HttpAnswer> Post(std::stop_token ctx, const HttpPost& request);

  // Closes every idle connection. A later Post opens new ones.
  void CloseIdleConnections();

 private:
  struct Pool;
  HttpSettings settings_;
  std::mutex mu_;  // one exchange at a time; Close waits for it
  std::unique_ptr<Pool> pool_;
};

}  // namespace quillmar
