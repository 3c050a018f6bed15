// quillmar's entry point: the start-up steps in their fixed order, the wait for
// SIGINT, SIGTERM or SIGHUP, and the shutdown steps. Everything else lives in the modules.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/config.h"
#include "app/config_checks.h"
#include "app/poll_selection.h"
#include "app/tls_setup.h"
#include "core/file_io.h"
#include "core/text.h"
#include "exchange/requester.h"
#include "exchange/response_handler.h"
#include "influx/buffer_file.h"
#include "influx/tls_settings.h"
#include "influx/write_buffer.h"
#include "influx/writer.h"
#include "log/log.h"
#include "log/output_queue.h"
#include "mqtt/client.h"
#include "net/io_thread.h"
#include "poller/answer_subscription.h"
#include "poller/heartbeat.h"
#include "poller/poller.h"
#include "poller/start_gate.h"
#include "process/command_line.h"
#include "process/shutdown_signal.h"
#include "process/standard_descriptors.h"
#include "process/systemd_notify.h"

namespace quillmar {
namespace {

// What can never work is said at start-up, once, instead of failing at every
// cycle: a setting left out or one no peer accepts ends start-up; devices and
// entries that can never be answered are left out, each with one line.
Config pollableConfig(Config cfg) {
  if (Status required = checkRequiredSettings(cfg); !required) {
    fatalf("{}", required.error().message());
  }
  for (const std::string& line : settingWarnings(cfg)) logger.warnf("{}", line);
  if (cfg.Devices.empty()) logger.warnf("config: no devices configured, nothing will be polled");
  DeviceCheck check = checkDevices(cfg.Devices, cfg.TopicPrefix);
  for (const std::string& line : check.skipped) logger.warnf("{}", line);
  if (check.nothingLeft) fatalf("nothing left to poll: every device or register entry was skipped");
  cfg.Devices = std::move(check.devices);
  return cfg;
}

int run(int argc, char** argv) {
  // Before any file is opened: a closed standard output or error would make
  // the write buffer's file, or another, the target of reading or log lines.
  if (Status standard = openMissingStandardDescriptors(); !standard) {
    fatalf("{}", standard.error().message());
  }
  // A reading line written to a closed pipe must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Log lines, fatal ones included, are written by the queue's thread: a
  // standard error that nobody reads holds up no one.
  logger.sendTo(&standardError());
  defaultLogger.sendTo(&standardError());
  prefixPrioritiesUnderJournal();

  // 1. Command line.
  CommandLine commandLine = parseCommandLine(argc, argv);
  if (commandLine.action != CommandLine::Action::run) {
    writeWhole(2, commandLine.stderrText);
    return commandLine.exitStatus;
  }

  // 2, 3. Configuration.
  auto bytes = readWholeFile(commandLine.configPath, kMaxInputFileBytes);
  if (!bytes) fatalf("reading config: {}", bytes.error().message());
  std::vector<std::string> unknownKeys;  // a misspelt key is otherwise silently ignored
  auto decoded = decodeConfig(*bytes, &unknownKeys);
  if (!decoded) fatalf("parsing config: {}", decoded.error().message());
  for (const std::string& line : unknownKeys) logger.warnf("{}", line);
  const Config cfg = pollableConfig(std::move(decoded).value());

  // 4. TLS credentials.
  auto tls = newTLSConfig(cfg);
  if (!tls) fatalf("TLS setup: {}", tls.error().message());
  auto influxTLS = influxTLSFor(cfg.InfluxTLS, cfg.InfluxCACert);
  if (!influxTLS) fatalf("InfluxDB TLS setup: {}", influxTLS.error().message());

  // 5. Message handler.
  std::unique_ptr<handler> messages = newHandler(cfg);

  // Settings that cannot work end start-up here, before any network work.
  auto selection = selectPoll(cfg, commandLine.debugMode);
  if (!selection) fatalf("{}", selection.error().message());
  // The buffer's file is opened before any network work: a file that cannot
  // be made or read ends start-up at once. Synced at most once per cycle.
  std::optional<BufferFile::Opened> bufferFile;
  if (cfg.InfluxBufferPoints > 0 && !cfg.InfluxBufferFile.empty()) {
    auto opened = BufferFile::Open(cfg.InfluxBufferFile, selection->interval,
                                   static_cast<std::size_t>(cfg.InfluxBufferPoints));
    if (!opened) fatalf("write buffer: {}", opened.error().message());
    bufferFile.emplace(std::move(opened).value());
  } else if (!cfg.InfluxBufferFile.empty()) {
    logger.warnf("influxdb_buffer_file is not used: influxdb_buffer_points is 0");
  }

  // 6. Broker address and subscription filter.
  const std::string brokerURL = fmt::format("ssl://{}:{}", cfg.Broker, cfg.Port);
  const std::string topic = cfg.TopicPrefix + "/#";

  // The one network executor, shared by the broker connection and the
  // InfluxDB writer.
  IoThreadPtr network = std::make_shared<IoThread>();

  // 7. Broker connection.
  mqtt::Settings settings;
  settings.io = network;
  settings.brokerURL = brokerURL;
  settings.clientID = cfg.ClientID;
  settings.tls = *tls;
  handler& handlerRef = *messages;
  // Opened by the first subscription's outcome; the poller's first request and
  // the readiness report wait for it (start-up itself does not).
  auto firstSubscription = std::make_shared<StartGate>();
  const auto subscriptionBound = settings.timings.dialTimeout;
  settings.onConnect = [brokerURL, topic, &handlerRef, firstSubscription](mqtt::Client& client) {
    subscribeAnswers(client, brokerURL, topic, handlerRef, *firstSubscription);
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
  mqtt::Client client(std::move(settings));
  auto connected = client.connect();
  connected->wait();
  if (auto error = connected->error()) fatalf("connect: {}", error->message());

  // 8. InfluxDB client and writer.
  InfluxClientOptions influxOptions;
  influxOptions.io = network;
  influxOptions.tls = *influxTLS;
  auto influx = InfluxClient::Create(influxURL(cfg.InfluxHost, cfg.InfluxPort, cfg.InfluxTLS),
                                     cfg.InfluxToken, influxOptions);
  if (!influx) fatalf("{}", influx.error().message());
  std::shared_ptr<InfluxWriter> store = influx->Writer(cfg.InfluxOrg, cfg.InfluxBucket);
  // With a buffer the poller hands its points to it and never waits for the store.
  std::shared_ptr<WriteBuffer> buffer;
  if (cfg.InfluxBufferPoints > 0) {
    WriteBufferSettings bufferSettings;
    bufferSettings.maxPoints = static_cast<std::size_t>(cfg.InfluxBufferPoints);
    buffer = WriteBuffer::Start(bufferSettings, store, network, std::move(bufferFile));
  }
  PointWriter& writeAPI = buffer ? static_cast<PointWriter&>(*buffer) : *store;

  // 9. The poller's cancellation context.
  std::stop_source ctx;

  // 10. Request publisher.
  std::unique_ptr<Requester> requester = NewRequester(client, cfg.TopicPrefix);

  // 11. Poll selection.
  if (selection->debugLine) logger.printf("{}", *selection->debugLine);

  // 12, 13. Poller, the network executor's task for the rest of the process.
  Poller poller = NewPoller(*requester, *messages, writeAPI, cfg, std::move(selection->devices),
                            selection->interval);
  poller.setStartGate(firstSubscription, subscriptionBound);
  // Under systemd, `systemctl status` shows how the last cycle went; sent only
  // after a cycle, so an idle service wakes for nothing.
  poller.setCycleObserver(
      [](const CycleReport& report) { (void)systemd::notifyStatus(statusText(report)); });
  poller.start(network->executor(), ctx.get_token());

  // 14. Run until told to stop. Under systemd, start-up is reported complete only
  // once a stop request would be handled in order and the first cycle may begin.
  if (Status caught = catchShutdownSignals(); !caught) fatalf("{}", caught.error().message());
  static std::atomic<bool> stopping{false};
  firstSubscription->whenOpen([] {
    if (stopping) return;  // too late to report readiness after STOPPING=1
    if (Status ready = systemd::notifyReady(); !ready) logger.warnf("{}", ready.error().message());
  });
  std::unique_ptr<Heartbeat> heartbeat;
  if (auto watchdog = systemd::watchdogInterval()) {
    // Looked at four times per watchdog interval: the poller's longest bounded step
    // plus one period must stay inside the interval.
    heartbeat = std::make_unique<Heartbeat>(poller.progress(), *watchdog / 4,
                                            [] { (void)systemd::notifyWatchdog(); });
  }
  (void)waitForShutdownSignal();
  stopping = true;
  (void)systemd::notifyStopping();

  // 15-19. Shutdown. The process ends without waiting for the poller or the
  // client's threads, and without running destructors that they may still use.
  ctx.request_stop();
  client.disconnect(std::chrono::milliseconds(250));
  logger.printf("disconnected");
  if (buffer) buffer->Close(std::chrono::seconds(5));
  influx->Close();
  // What is still queued gets as long as the disconnect had, and no longer.
  auto outputDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  standardOutput().drainUntil(outputDeadline);
  standardError().drainUntil(outputDeadline);
  std::_Exit(0);
}

}  // namespace
}  // namespace quillmar

int main(int argc, char** argv) {
  // Start-up builds everything the service holds; memory that runs out there
  // ends it with a fatal line like any other start-up failure, not an abort.
  try {
    return quillmar::run(argc, argv);
  } catch (const std::bad_alloc&) {
    quillmar::fatalf("start-up: out of memory");
  }
}
