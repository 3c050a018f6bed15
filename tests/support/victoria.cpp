#include "support/victoria.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <sstream>

namespace quillmar::testing {

namespace {

Result<ExportedSeries> parseSeries(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(line, ec);
  if (ec || !parsed.is_object())
    return Error("export line is not a JSON object: " + std::string(line));
  try {
    ExportedSeries series;
    for (const auto& [key, value] : parsed.at("metric").as_object()) {
      const std::string text(value.as_string());
      if (key == "__name__") {
        series.name = text;
      } else {
        series.labels.emplace(std::string(key), text);
      }
    }
    for (const auto& value : parsed.at("values").as_array()) {
      series.values.push_back(value.to_number<double>());
    }
    for (const auto& value : parsed.at("timestamps").as_array()) {
      series.timestampsMs.push_back(value.to_number<int64_t>());
    }
    return series;
  } catch (const std::exception& e) {
    return Error("unexpected export line " + std::string(line) + ": " + e.what());
  }
}

// Sends the GET on a connected stream and reads the whole answer.
template <typename Stream>
boost::beast::http::response<boost::beast::http::string_body> get(
    Stream& stream, const boost::urls::url_view& url) {
  namespace http = boost::beast::http;
  const std::string target = url.encoded_target().empty() ? "/" : std::string(url.encoded_target());
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, std::string(url.encoded_host_and_port()));
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  http::read(stream, buffer, parser);
  return parser.release();
}

}  // namespace

Result<std::string> httpGet(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("GET " + url + ": not a URL");
  const bool https = parsed->scheme_id() == boost::urls::scheme::https;
  try {
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    boost::asio::ip::tcp::resolver resolver(io);
    stream.connect(resolver.resolve(parsed->host_address(), parsed->has_port()
                                                                ? std::string(parsed->port())
                                                                : (https ? "443" : "80")));
    boost::beast::http::response<boost::beast::http::string_body> answer;
    if (https) {
      boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
      boost::beast::ssl_stream<boost::beast::tcp_stream&> tls(stream, context);
      tls.handshake(boost::asio::ssl::stream_base::client);
      answer = get(tls, *parsed);
    } else {
      answer = get(stream, *parsed);
    }
    if (answer.result_int() < 200 || answer.result_int() > 299) {
      return Error("GET " + url + ": status " + std::to_string(answer.result_int()) + ": " +
                   answer.body());
    }
    return answer.body();
  } catch (const std::exception& e) {
    return Error("GET " + url + ": " + e.what());
  }
}

Result<std::unique_ptr<VictoriaMetrics>> VictoriaMetrics::startTLS(
    const CertFiles& server, std::vector<std::string> extraArgs) {
  extraArgs.insert(extraArgs.begin(),
                   {"-tls", "-tlsCertFile=" + server.cert, "-tlsKeyFile=" + server.key});
  return start(std::move(extraArgs));
}

Status VictoriaMetrics::launch(int attempt, const std::vector<std::string>& extraArgs) {
  ProcessOptions options;
  options.argv = {"/usr/bin/victoria-metrics", "-storageDataPath=" + dir_.file("data"),
                  "-retentionPeriod=100y", "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
                  "-loggerLevel=WARN"};
  options.argv.insert(options.argv.end(), extraArgs.begin(), extraArgs.end());
  options.logDir = dir_.path();
  options.stdoutName = "victoria-" + std::to_string(attempt) + ".out";
  options.stderrName = "victoria-" + std::to_string(attempt) + ".err";
  Result<std::unique_ptr<Process>> process = Process::start(std::move(options));
  if (!process) return Error::wrap("starting victoria-metrics", process.error());
  process_ = std::move(process).value();
  // /health answers even when the store asks for a password.
  const std::string health = url() + "/health";
  if (waitUntil([&] { return !process_->running() || httpGet(health).ok(); }) &&
      process_->running()) {
    return {};
  }
  std::string lastError = process_->readStderr();
  process_->stop();
  return Error("victoria-metrics did not start: " + lastError);
}

Result<std::unique_ptr<VictoriaMetrics>> VictoriaMetrics::start(
    std::vector<std::string> extraArgs) {
  std::unique_ptr<VictoriaMetrics> store(new VictoriaMetrics());
  store->tls_ = std::find(extraArgs.begin(), extraArgs.end(), "-tls") != extraArgs.end();
  store->extraArgs_ = extraArgs;
  Status started = Error("victoria-metrics did not start");
  // A free port can be taken by someone else before the store binds it: try again.
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    store->port_ = freeTcpPort();
    started = store->launch(store->launches_++, extraArgs);
  }
  if (!started) return started.error();
  return store;
}

void VictoriaMetrics::stop() {
  if (process_) process_->stop();
}

Status VictoriaMetrics::restart() {
  stop();
  return launch(launches_++, extraArgs_);
}

VictoriaMetrics::~VictoriaMetrics() {
  if (process_) process_->stop();
}

std::string VictoriaMetrics::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

Status VictoriaMetrics::forceFlush() {
  Result<std::string> flushed = httpGet(url() + "/internal/force_flush");
  if (!flushed) return flushed.error();
  return {};
}

Result<std::vector<ExportedSeries>> VictoriaMetrics::exportAll() {
  // match[]={__name__!=""} selects every series.
  Result<std::string> body =
      httpGet(url() + "/api/v1/export?match%5B%5D=%7B__name__%21%3D%22%22%7D");
  if (!body) return body.error();
  std::vector<ExportedSeries> all;
  std::istringstream lines(*body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    Result<ExportedSeries> series = parseSeries(line);
    if (!series) return series.error();
    all.push_back(std::move(series).value());
  }
  return all;
}

}  // namespace quillmar::testing
