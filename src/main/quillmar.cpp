// quillmar's entry point: the start-up steps in their fixed order, the wait for
// SIGINT or SIGTERM, and the shutdown steps. Everything else lives in the modules.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/config.h"
#include "app/config_checks.h"
#include "app/poll_selection.h"
#include "core/file_io.h"
#include "core/io_thread.h"
#include "core/log.h"
#include "core/output_queue.h"
#include "core/systemd_notify.h"
#include "exchange/requester.h"
#include "exchange/response_handler.h"
#include "influx/writer.h"
#include "mqtt/client.h"
#include "poller/heartbeat.h"
#include "poller/poller.h"
#include "poller/start_gate.h"
#include "tls/tls_config.h"

namespace quillmar {
namespace {

// The one-slot signal queue: the handler writes one byte into a non-blocking pipe
// and the main thread reads the first. A signal that finds the pipe full is dropped.
int signalPipe[2] = {-1, -1};

void onShutdownSignal(int) {
  int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
  errno = savedErrno;
}

// From here on SIGINT and SIGTERM no longer end the process by themselves. A
// handler rather than a blocked mask, because the client's and the poller's
// threads already run and would otherwise still take the default action.
void catchShutdownSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) fatalf("signal queue: {}", "pipe failed");
  struct sigaction action {};
  action.sa_handler = onShutdownSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void waitForShutdownSignal() {
  int flags = ::fcntl(signalPipe[0], F_GETFL);
  ::fcntl(signalPipe[0], F_SETFL, flags & ~O_NONBLOCK);
  char byte = 0;
  while (::read(signalPipe[0], &byte, 1) != 1) {
  }
}

void onConnect(mqtt::Client& client, const std::string& brokerURL, const std::string& topic,
               handler& messages, StartGate& firstSubscription) {
  logger.printf("connected to {}", brokerURL);
  auto token = client.subscribe(
      topic, 0, [&messages](mqtt::Client& c, const mqtt::Message& m) { messages.Handle(c, m); });
  token->wait();
  if (auto error = token->error()) {
    logger.printf("subscribe error: {}", error->message());
  } else {
    logger.printf("subscribed to {}", topic);
  }
  firstSubscription.open();
}

// What can never work is said at start-up, once, instead of failing at every
// cycle: a prefix no broker accepts ends start-up; devices and entries that can
// never be answered are left out, each with one line.
Config pollableConfig(Config cfg) {
  if (Status prefix = checkTopicPrefix(cfg.TopicPrefix); !prefix) {
    fatalf("{}", prefix.error().message());
  }
  if (cfg.Devices.empty()) logger.printf("config: no devices configured, nothing will be polled");
  DeviceCheck check = checkDevices(cfg.Devices, cfg.TopicPrefix);
  for (const std::string& line : check.skipped) logger.printf("{}", line);
  if (check.nothingLeft) fatalf("nothing left to poll: every device or register entry was skipped");
  cfg.Devices = std::move(check.devices);
  return cfg;
}

int run(int argc, char** argv) {
  // A reading line written to a closed pipe must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Log lines, fatal ones included, are written by the queue's thread: a
  // standard error that nobody reads holds up no one.
  logger.sendTo(&standardError());
  defaultLogger.sendTo(&standardError());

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
  for (const std::string& line : unknownKeys) logger.printf("{}", line);
  const Config cfg = pollableConfig(std::move(decoded).value());

  // 4. TLS credentials.
  auto tls = newTLSConfig(cfg);
  if (!tls) fatalf("TLS setup: {}", tls.error().message());

  // 5. Message handler.
  std::unique_ptr<handler> messages = newHandler(cfg);

  // Settings that cannot work end start-up here, before any network work.
  auto selection = selectPoll(cfg, commandLine.debugMode);
  if (!selection) fatalf("{}", selection.error().message());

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
    onConnect(client, brokerURL, topic, handlerRef, *firstSubscription);
  };
  settings.onConnectionLost = [](mqtt::Client&, const Error& reason) {
    logger.printf("connection lost: {}", reason.message());
  };
  mqtt::Client client(std::move(settings));
  auto connected = client.connect();
  connected->wait();
  if (auto error = connected->error()) fatalf("connect: {}", error->message());

  // 8. InfluxDB client and writer.
  const std::string influxURL = fmt::format("http://{}:{}", cfg.InfluxHost, cfg.InfluxPort);
  InfluxClientOptions influxOptions;
  influxOptions.io = network;
  auto influx = InfluxClient::Create(influxURL, cfg.InfluxToken, influxOptions);
  if (!influx) fatalf("{}", influx.error().message());
  std::shared_ptr<InfluxWriter> writeAPI = influx->Writer(cfg.InfluxOrg, cfg.InfluxBucket);

  // 9. The poller's cancellation context.
  std::stop_source ctx;

  // 10. Request publisher.
  std::unique_ptr<Requester> requester = NewRequester(client, cfg.TopicPrefix);

  // 11. Poll selection.
  if (selection->debugLine) logger.printf("{}", *selection->debugLine);

  // 12, 13. Poller, on its own thread for the rest of the process.
  Poller poller =
      NewPoller(*requester, *messages, *writeAPI, cfg, selection->devices, selection->interval);
  poller.setStartGate(firstSubscription, subscriptionBound);
  // Under systemd, `systemctl status` shows how the last cycle went; sent only
  // after a cycle, so an idle service wakes for nothing.
  poller.setCycleObserver(
      [](const CycleReport& report) { (void)systemd::notifyStatus(statusText(report)); });
  std::thread([&poller, token = ctx.get_token()] { poller.Run(token); }).detach();

  // 14. Run until told to stop. Under systemd, start-up is reported complete only
  // once a stop request would be handled in order and the first cycle may begin.
  catchShutdownSignals();
  static std::atomic<bool> stopping{false};
  firstSubscription->whenOpen([] {
    if (stopping) return;  // too late to report readiness after STOPPING=1
    if (Status ready = systemd::notifyReady(); !ready) logger.printf("{}", ready.error().message());
  });
  std::unique_ptr<Heartbeat> heartbeat;
  if (auto watchdog = systemd::watchdogInterval()) {
    // Looked at four times per watchdog interval: the poller's longest bounded step
    // plus one period must stay inside the interval.
    heartbeat = std::make_unique<Heartbeat>(poller.progress(), *watchdog / 4,
                                            [] { (void)systemd::notifyWatchdog(); });
  }
  waitForShutdownSignal();
  stopping = true;
  (void)systemd::notifyStopping();

  // 15-19. Shutdown. The process ends without waiting for the poller or the
  // client's threads, and without running destructors that they may still use.
  ctx.request_stop();
  client.disconnect(std::chrono::milliseconds(250));
  logger.printf("disconnected");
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
