// quillmar-gateway's entry point: the bus gateway between the broker and the
// RS-485 lines. Start-up in order, the wait for SIGINT, SIGTERM or SIGHUP, shutdown.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "core/file_io.h"
#include "core/text.h"
#include "gateway/broker_side.h"
#include "gateway/bus_messages.h"
#include "gateway/gateway_config.h"
#include "gateway/line_readiness.h"
#include "gateway/line_server.h"
#include "gateway/serial_line.h"
#include "log/log.h"
#include "log/output_queue.h"
#include "modbus/topics.h"
#include "mqtt/client.h"
#include "net/io_thread.h"
#include "process/command_line.h"
#include "process/shutdown_signal.h"
#include "process/standard_descriptors.h"
#include "tls/tls_config.h"

namespace quillmar::busgw {
namespace {

std::string describeLine(const LineConfig& line) {
  return fmt::format("{} at {} baud, 8{}{}, response time-out {} ms{}", line.Device, line.BaudRate,
                     line.parityLetter(), line.StopBits, line.ResponseTimeoutMs,
                     line.RS485 ? ", RS-485 mode" : "");
}

int run(int argc, char** argv) {
  // Before any file is opened: a closed standard error would make a serial
  // line's device, or another file, the target of log lines.
  if (Status standard = openMissingStandardDescriptors(); !standard) {
    fatalf("{}", standard.error().message());
  }
  CommandLine commandLine = parseCommandLine(argc, argv, kGatewayCommandLine);
  if (commandLine.action != CommandLine::Action::run) {
    writeWhole(2, commandLine.stderrText);
    return commandLine.exitStatus;
  }
  // Caught before any thread starts; a stop asked for during start-up is taken
  // once start-up is done.
  if (Status caught = catchShutdownSignals(); !caught) fatalf("{}", caught.error().message());
  std::signal(SIGPIPE, SIG_IGN);
  // Log lines are written by the queue's thread, as quillmar's are: a standard
  // error that nobody reads holds up neither a line nor the broker side.
  logger.sendTo(&standardError());
  defaultLogger.sendTo(&standardError());
  prefixPrioritiesUnderJournal();

  auto bytes = readWholeFile(commandLine.configPath, kMaxInputFileBytes);
  if (!bytes) fatalf("reading config: {}", bytes.error().message());
  std::vector<std::string> unknownKeys;  // a misspelt key is otherwise silently ignored
  auto decoded = decodeGatewayConfig(*bytes, &unknownKeys);
  for (const std::string& line : unknownKeys) logger.warnf("{}", line);
  if (!decoded) fatalf("parsing config: {}", decoded.error().message());
  const GatewayConfig cfg = std::move(decoded).value();

  auto tls = newTLSConfig({cfg.CACert, cfg.ClientCert, cfg.ClientKey});
  if (!tls) fatalf("TLS setup: {}", tls.error().message());

  // One executor for the broker connection and every line: a request's
  // arrival, its transaction and its answer's publication need no other thread.
  IoThreadPtr network = std::make_shared<IoThread>();

  // Every line must be there at start-up; a device that goes away later is reopened.
  std::vector<std::unique_ptr<SerialLine>> opened;
  for (const LineConfig& line : cfg.Lines) {
    auto serial = SerialLine::open(line, network->executor());
    if (!serial) fatalf("line {}: {}", line.Segment, serial.error().message());
    std::chrono::milliseconds latency = (*serial)->adapterLatency();
    logger.printf("line {} opened: {}{}", line.Segment, describeLine(line),
                  latency.count() > 0 ? fmt::format(", adapter latency {} ms", latency.count())
                                      : std::string());
    opened.push_back(std::move(serial).value());
  }

  // The client exists before any request can arrive, and so before any
  // answer. A line that has just been opened waits for the line to fall
  // silent and may ask for a hold before the client exists (the lines run on
  // the network thread from their creation on): with no connection there is
  // nothing to hold, so that hold is skipped.
  std::unique_ptr<mqtt::Client> client;
  std::atomic<mqtt::Client*> holdingClient{nullptr};
  std::chrono::milliseconds shortestWait = kAnswerDeadline;
  for (const LineConfig& line : cfg.Lines)
    shortestWait = std::min(shortestWait, line.longestWait());
  LineReadiness readiness(cfg.Lines.size(), shortestWait,
                          [&holdingClient](LineReadiness::Clock::time_point until) {
                            if (mqtt::Client* held = holdingClient.load()) {
                              held->holdReadsUntil(until);
                            }
                          });
  std::vector<std::unique_ptr<LineServer>> servers;
  std::vector<ServedSegment> segments;
  for (std::size_t i = 0; i < cfg.Lines.size(); ++i) {
    const LineConfig& line = cfg.Lines[i];
    auto publish = [&client, prefix = cfg.TopicPrefix, segment = line.Segment](
                       uint8_t slave, const Frame& answer,
                       std::optional<int64_t> answeredRequestNumber) {
      publishAnswer(*client, answerTopic(prefix, segment, slave), answer, answeredRequestNumber);
    };
    servers.push_back(std::make_unique<LineServer>(network->executor(), line, std::move(opened[i]),
                                                   publish, ReadinessSeat{&readiness, i}));
    segments.push_back(
        {fmt::format("{}/{}/+", cfg.TopicPrefix, line.Segment), servers.back().get()});
  }

  const std::string brokerURL = fmt::format("ssl://{}:{}", cfg.Broker, cfg.Port);
  mqtt::Settings settings;
  settings.brokerURL = brokerURL;
  settings.clientID = cfg.ClientID;
  settings.tls = *tls;
  settings.io = network;
  settings.onConnect = [brokerURL, segments](mqtt::Client& c) {
    logger.printf("connected to {}", brokerURL);
    subscribeSegments(c, segments);
  };
  settings.onConnectionLost = [](mqtt::Client&, const Error& reason) {
    logger.errorf("connection lost: {}", reason.message());
  };
  settings.onReconnectFailed = [](mqtt::Client&, const Error& reason) {
    logger.errorf("reconnecting: {}", reason.message());
  };
  settings.onReconnected = [](mqtt::Client&, std::chrono::steady_clock::duration away) {
    logger.printf("connection back after {}", durationText(away));
  };
  settings.onOversizedMessage = [](mqtt::Client&, const std::string& topic, std::size_t bytes) {
    reportOversizedRequest(topic, bytes);
  };
  client = std::make_unique<mqtt::Client>(std::move(settings));
  holdingClient.store(client.get());
  auto connected = client->connect();
  connected->wait();
  if (auto error = connected->error()) {
    SerialLine::releaseExclusiveHolds();
    fatalf("connect: {}", error->message());
  }

  (void)waitForShutdownSignal();
  client->disconnect(std::chrono::milliseconds(250));
  logger.printf("disconnected");
  // A line may be in the middle of a transaction; the process does not wait
  // for it, and what is still queued for standard error gets as long as the
  // disconnect had.
  standardError().drainUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
  SerialLine::releaseExclusiveHolds();
  std::_Exit(0);
}

}  // namespace
}  // namespace quillmar::busgw

int main(int argc, char** argv) { return quillmar::busgw::run(argc, argv); }
