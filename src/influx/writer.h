#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "influx/http.h"
#include "influx/line_protocol.h"
#include "influx/proxy.h"

namespace quillmar {

// Where the poller stores a point; InfluxWriter is the real one, WriteBuffer
// the one that keeps points until the store takes them.
class PointWriter {
 public:
  virtual ~PointWriter() = default;

  // Stores the point without holding the caller, for the poller on the network
  // executor: `done` runs once with the outcome. A writer whose post runs
  // on the network executor calls it there; one that only queues the point
  // calls it before it returns. Cancelling `ctx` aborts a write in flight.
  using WriteDone = std::function<void(Status)>;
  virtual void asyncWrite(std::stop_token ctx, InfluxPoint point, WriteDone done) = 0;

  // Points accepted but not yet stored, for a writer that keeps any.
  virtual std::optional<size_t> pointsWaiting() const { return std::nullopt; }
  // For such a writer, how its last request to the store went: that it took a
  // point says nothing about the store. None before the first answer.
  virtual std::optional<bool> lastStoreWriteSucceeded() const { return std::nullopt; }
};

// Writes points of one organisation and bucket, one HTTP request per point.
class InfluxWriter : public PointWriter {
 public:
  InfluxWriter(std::shared_ptr<HttpClient> http, std::string writeURL,
               std::vector<std::pair<std::string, std::string>> headers, std::string proxy);

  // Encodes the point and POSTs its line (asyncWriteLines); `done` runs on the
  // network executor. A point that cannot be encoded sends nothing, and `done`
  // runs before this returns. Nothing is retried. An answer outside 2xx gives
  // an InfluxError's error (error.h), its WriteError the code.
  void asyncWrite(std::stop_token ctx, InfluxPoint point, WriteDone done) override;

  // POSTs lines already encoded (one or many, each ending in a line feed) as
  // one request, once, without waiting: `done` runs on the network executor
  // with the answer. Cancelling `ctx` aborts the request at once. Every write
  // to the store goes this way: the point's above, and the write buffer's
  // batches.
  using LinesDone = HttpClient::PostDone;
  void asyncWriteLines(std::stop_token ctx, std::string_view lines, LinesDone done);

  // ".../api/v2/write?bucket=..&org=..&precision=ns"
  const std::string& writeURL() const { return writeURL_; }

 private:
  std::shared_ptr<HttpClient> http_;
  std::string writeURL_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string proxy_;
};

struct InfluxClientOptions {
  HttpSettings http;
  // The network executor the posts run on; the client makes its own when null.
  IoThreadPtr io;
  // Where the proxy variables are read; the process environment by default.
  EnvLookup getenv;
  // The settings of every https connection (tls_settings.h); an https URL
  // needs them.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The InfluxDB 2 client: the server and API base URLs, the authorization and
// one HTTP client shared by its writers. Creating it makes no network traffic.
class InfluxClient {
 public:
  // `influxURL` is "http://host:port" or "https://host:port"; an empty token
  // sends no authorization. Fails when the URL is not a valid http or https URL
  // with a host, or is https without TLS settings. The proxy is chosen here,
  // once: HTTP_PROXY for http, HTTPS_PROXY for https (proxy.h).
  static Result<InfluxClient> Create(std::string_view influxURL, std::string_view token,
                                     InfluxClientOptions options = {});

  // The writer for this organisation and bucket, its write URL made once here.
  std::shared_ptr<InfluxWriter> Writer(std::string_view org, std::string_view bucket);

  // Drops the writers and closes idle connections. A request in flight is left
  // alone (at shutdown it is already being aborted by its context).
  void Close();

  const std::string& serverURL() const { return serverURL_; }
  const std::string& apiBaseURL() const { return apiBaseURL_; }

 private:
  InfluxClient() = default;

  std::string serverURL_;
  std::string apiBaseURL_;
  std::string authorization_;
  std::string proxy_;
  std::shared_ptr<HttpClient> http_;
  std::vector<std::shared_ptr<InfluxWriter>> writers_;
};

// The store's URL from "influxdb_host", "influxdb_port" and "influxdb_tls":
// "http://%s:%d", or "https://%s:%d" with TLS.
std::string influxURL(std::string_view host, int64_t port, bool tls);
// The point's line for the store. A NaN or infinite value, which line protocol
// cannot carry, is left out of its point with one log line naming the device
// and the field; the other fields are written.
Result<std::string> encodeForStore(const InfluxPoint& point);

// A value encoded for a URL query: a blank becomes "+", every byte other than
// letters, digits and "-._~" becomes %XX with upper-case hex digits.
std::string queryEscape(std::string_view value);

}  // namespace quillmar
