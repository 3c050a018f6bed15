// quillmar's entry point: the start-up steps in their fixed order, the wait for
// SIGINT or SIGTERM, and the shutdown steps. Everything else lives in the modules.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <stop_token>

#include "app/cli.h"
#include "app/config.h"
#include "app/poll_selection.h"
#include "core/file_io.h"
#include "core/io_thread.h"
#include "core/log.h"
#include "core/systemd_notify.h"
#include "exchange/requester.h"
#include "exchange/response_handler.h"
#include "influx/writer.h"
#include "mqtt/client.h"
#include "poller/heartbeat.h"
#include "poller/poller.h"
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
               handler& messages) {
  logger.printf("connected to {}", brokerURL);
  auto token = client.subscribe(
      topic, 0, [&messages](mqtt::Client& c, const mqtt::Message& m) { messages.Handle(c, m); });
  token->wait();
  if (auto error = token->error()) {
    logger.printf("subscribe error: {}", error->message());
  } else {
    logger.printf("subscribed to {}", topic);
  }
}

int run(int argc, char** argv) {
  // A reading line written to a closed pipe must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. Command line.
  CommandLine commandLine = parseCommandLine(argc, argv);
  if (commandLine.action != CommandLine::Action::run) {
    writeWhole(2, commandLine.stderrText);
    return commandLine.exitStatus;
  }

  // 2, 3. Configuration.
  auto bytes = readWholeFile(commandLine.configPath, kMaxInputFileBytes);
  if (!bytes) fatalf("reading config: {}", bytes.error().message());
  auto decoded = decodeConfig(*bytes);
  if (!decoded) fatalf("parsing config: {}", decoded.error().message());
  const Config cfg = std::move(decoded).value();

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
  settings.onConnect = [brokerURL, topic, &handlerRef](mqtt::Client& client) {
    onConnect(client, brokerURL, topic, handlerRef);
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

  // 12, 13. Poller, the network executor's task for the rest of the process.
  Poller poller =
      NewPoller(*requester, *messages, *writeAPI, cfg, selection->devices, selection->interval);
  poller.start(network->executor(), ctx.get_token());

  // 14. Run until told to stop. Under systemd, start-up is reported complete only
  // once a stop request would be handled in order.
  catchShutdownSignals();
  if (Status ready = systemd::notifyReady(); !ready) logger.printf("{}", ready.error().message());
  std::unique_ptr<Heartbeat> heartbeat;
  if (auto watchdog = systemd::watchdogInterval()) {
    // Looked at four times per watchdog interval: the poller's longest bounded step
    // plus one period must stay inside the interval.
    heartbeat = std::make_unique<Heartbeat>(poller.progress(), *watchdog / 4,
                                            [] { (void)systemd::notifyWatchdog(); });
  }
  waitForShutdownSignal();
  (void)systemd::notifyStopping();

  // 15-19. Shutdown. The process ends without waiting for the poller or the
  // client's threads, and without running destructors that they may still use.
  ctx.request_stop();
  client.disconnect(std::chrono::milliseconds(250));
  logger.printf("disconnected");
  influx->Close();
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
