#include "influx/writer.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/text.h"
#include "influx/error.h"
#include "log/log.h"
#include "version.h"

namespace quillmar {

namespace urls = boost::urls;

namespace {

// "quillmar/0.1.0 (linux; aarch64)"
std::string userAgent() {
  utsname system{};
  if (uname(&system) != 0) return fmt::format("quillmar/{}", kVersion);
  return fmt::format("quillmar/{} ({}; {})", kVersion, lowered(system.sysname), system.machine);
}

Result<std::string> resolve(const urls::url_view& base, std::string_view relative) {
  const auto reference = urls::parse_relative_ref(relative);
  if (!reference) return Error(reference.error().message());
  urls::url resolved;
  if (const auto status = urls::resolve(base, *reference, resolved); !status) {
    return Error(status.error().message());
  }
  return std::string(resolved.buffer());
}

bool isPortNumber(std::string_view port) {
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && number <= 65535;
}

// Accepts exactly what a request can be sent to: an http or https URL with a
// host and, if given, a port from 0 to 65535. The result ends in "/".
Result<urls::url> parseServerURL(std::string_view influxURL) {
  std::string text(influxURL);
  if (!text.ends_with('/')) text += '/';
  const auto parsed = urls::parse_uri(text);
  const auto invalid = [&](std::string_view reason) {
    return Error(fmt::format("invalid InfluxDB URL \"{}\": {}", influxURL, reason));
  };
  if (!parsed) return invalid("not a valid URL");
  if (parsed->scheme_id() != urls::scheme::http && parsed->scheme_id() != urls::scheme::https) {
    return invalid("the scheme is neither http nor https");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return invalid("no host");
  // The path check also catches "h:80x", which this Boost.URL reads as port 80
  // followed by the path "x/".
  if ((parsed->has_port() && !isPortNumber(parsed->port())) ||
      !parsed->encoded_path().starts_with('/')) {
    return invalid("invalid port");
  }
  return urls::url(*parsed);
}

// The outcome of one write from the answer to its request.
Status writeOutcome(const Result<HttpAnswer>& answer) {
  if (!answer) return answer.error();
  if (answer->successful()) return {};
  return makeInfluxError(*answer).toError();
}

}  // namespace

std::string influxURL(std::string_view host, int64_t port, bool tls) {
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
}

std::string queryEscape(std::string_view value) {
  return urls::encode(value, urls::unreserved_chars, urls::encoding_opts(/*space_as_plus=*/true));
}

InfluxWriter::InfluxWriter(std::shared_ptr<HttpClient> http, std::string writeURL,
                           std::vector<std::pair<std::string, std::string>> headers,
                           std::string proxy)
    : http_(std::move(http)),
      writeURL_(std::move(writeURL)),
      headers_(std::move(headers)),
      proxy_(std::move(proxy)) {}

Result<std::string> encodeForStore(const InfluxPoint& point) {
  const auto& fields = point.fields();
  const auto unwritable = [](const InfluxPoint::Field& field) {
    return !std::isfinite(field.second);
  };
  if (std::none_of(fields.begin(), fields.end(), unwritable)) return encodeLine(point);
  InfluxPoint writable(point.measurement());
  if (auto nanos = point.timestampNanos()) {
    writable.SetTime(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(*nanos))));
  }
  for (const auto& field : fields) {
    if (unwritable(field)) {
      logger.warnf("influx write {}: {} {}, left out of the point", point.measurement(),
                   field.first, std::isnan(field.second) ? "is NaN" : "is Inf");
    } else {
      writable.SetField(field.first, field.second);
    }
  }
  return encodeLine(writable);
}

void InfluxWriter::asyncWriteLines(std::stop_token ctx, std::string_view lines, LinesDone done) {
  http_->PostAsync(std::move(ctx),
                   HttpPost{.url = writeURL_, .headers = headers_, .body = lines, .proxy = proxy_},
                   std::move(done));
}

void InfluxWriter::asyncWrite(std::stop_token ctx, InfluxPoint point, WriteDone done) {
  Result<std::string> line = encodeForStore(point);
  if (!line) return done(line.error());
  asyncWriteLines(std::move(ctx), *line, [done = std::move(done)](Result<HttpAnswer> answer) {
    done(writeOutcome(answer));
  });
}

Result<InfluxClient> InfluxClient::Create(std::string_view influxURL, std::string_view token,
                                          InfluxClientOptions options) {
  Result<urls::url> server = parseServerURL(influxURL);
  if (!server) return server.error();
  Result<std::string> apiBase = resolve(*server, "api/v2/");
  if (!apiBase) return Error::wrap("resolving the InfluxDB API URL", apiBase.error());

  const bool https = server->scheme_id() == urls::scheme::https;
  if (https && !options.tls) return Error("https to InfluxDB needs TLS settings");

  InfluxClient client;
  client.serverURL_ = std::string(server->buffer());
  client.apiBaseURL_ = std::move(*apiBase);
  if (!token.empty()) client.authorization_ = fmt::format("Token {}", token);
  const EnvLookup getenv = options.getenv ? options.getenv : EnvLookup(&std::getenv);
  const int port =
      server->has_port() ? static_cast<int>(server->port_number()) : (https ? 443 : 80);
  client.proxy_ = https ? httpsProxyFor(server->host(), port, getenv)
                        : httpProxyFor(server->host(), port, getenv);
  client.http_ =
      std::make_shared<HttpClient>(options.http, std::move(options.io), std::move(options.tls));
  return client;
}

std::shared_ptr<InfluxWriter> InfluxClient::Writer(std::string_view org, std::string_view bucket) {
  // The API base was resolved from a valid URL, so resolving a plain segment
  // against it cannot fail.
  std::string writeURL = resolve(urls::url_view(apiBaseURL_), "write").value();
  writeURL += fmt::format("?bucket={}&org={}&precision=ns", queryEscape(bucket), queryEscape(org));

  // Besides these, the request carries only its host and its body's length:
  // no content type, no content encoding, and no offer to compress the answer.
  std::vector<std::pair<std::string, std::string>> headers;
  if (!authorization_.empty()) headers.emplace_back("Authorization", authorization_);
  headers.emplace_back("User-Agent", userAgent());

  auto writer =
      std::make_shared<InfluxWriter>(http_, std::move(writeURL), std::move(headers), proxy_);
  writers_.push_back(writer);
  return writer;
}

void InfluxClient::Close() {
  writers_.clear();
  if (http_) http_->CloseIdleConnections();
}

}  // namespace quillmar
