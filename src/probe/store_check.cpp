#include "probe/store_check.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <stop_token>

#include "influx/error.h"
#include "influx/tls_settings.h"
#include "influx/writer.h"
#include "log/log.h"
#include "net/io_thread.h"

namespace quillmar {
namespace {

// InfluxDB 2.0 before 2.0.9 refuses an empty write with this, after it has
// accepted the token, the organisation and the bucket.
constexpr std::string_view kNoPointsRefusal = "writing requires points";

}  // namespace

StoreVerdict checkStore(const Config& cfg) {
  const std::string url = influxURL(cfg.InfluxHost, cfg.InfluxPort, cfg.InfluxTLS);
  const std::string target =
      fmt::format("org \"{}\", bucket \"{}\" at {}", escapeControl(cfg.InfluxOrg),
                  escapeControl(cfg.InfluxBucket), escapeControl(url));
  auto tls = influxTLSFor(cfg.InfluxTLS, cfg.InfluxCACert);
  if (!tls) return {false, fmt::format("store: TLS setup: {}\n", tls.error().message())};
  auto io = std::make_shared<IoThread>();
  InfluxClientOptions options;
  options.io = io;
  options.tls = *tls;
  auto client = InfluxClient::Create(url, cfg.InfluxToken, options);
  if (!client) return {false, fmt::format("store: {}\n", client.error().message())};
  std::shared_ptr<InfluxWriter> writer = client->Writer(cfg.InfluxOrg, cfg.InfluxBucket);

  std::promise<Result<HttpAnswer>> answered;
  writer->asyncWriteLines(std::stop_token(), "", [&answered](Result<HttpAnswer> answer) {
    answered.set_value(std::move(answer));
  });
  Result<HttpAnswer> answer = answered.get_future().get();
  client->Close();
  io->stop();
  if (!answer) {
    return {false, fmt::format("store: {} unreachable: {}\n", target, answer.error().message())};
  }
  bool accepted =
      (answer->statusCode >= 200 && answer->statusCode < 300) ||
      (answer->statusCode == 400 && answer->body.find(kNoPointsRefusal) != std::string::npos);
  if (accepted) return {true, fmt::format("store: {} accepts writes\n", target)};
  return {false, fmt::format("store: {} refuses writes: {}\n", target,
                             escapeControl(makeInfluxError(*answer).text()))};
}

}  // namespace quillmar
