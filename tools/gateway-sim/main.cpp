// gateway-sim: a Modbus RTU bus gateway with simulated SDM630 meters, for the
// demo and the tests. It talks to the broker with the service's own MQTT client
// and TLS settings.
#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "delayed_publisher.h"
#include "gateway.h"
#include "log/log.h"
#include "mqtt/client.h"
#include "process/shutdown_signal.h"
#include "sim_options.h"
#include "tls/tls_config.h"

namespace {

using namespace gatewaysim;
using quillmar::logger;

constexpr std::chrono::seconds kPublishBound{35};  // above the client's 30 s hand-over limit

std::string describeMeters(const SimOptions& options) {
  std::string text;
  for (const auto& [slave, setup] : options.meters) {
    if (!text.empty()) text += ", ";
    text += std::to_string(slave);
    switch (setup.mode) {
      case MeterMode::normal:
        break;
      case MeterMode::slow:
        text += fmt::format(" (slow, {} ms)", setup.delay.count());
        break;
      case MeterMode::silent:
        text += " (silent)";
        break;
      case MeterMode::exception:
        text += " (exception)";
        break;
    }
  }
  return text;
}

void publishNow(quillmar::mqtt::Client& client, const std::string& topic,
                const std::string& payload) {
  auto token = client.publish(topic, 0, false, payload);
  if (!token->waitFor(kPublishBound)) {
    logger.printf("publish {}: no outcome within {} s", topic, kPublishBound.count());
  } else if (auto error = token->error()) {
    logger.printf("publish {}: {}", topic, error->message());
  }
}

int run(const SimOptions& options) {
  if (quillmar::Status caught = quillmar::catchShutdownSignals(); !caught) {
    quillmar::fatalf("{}", caught.error().message());
  }

  auto tls = quillmar::newTLSConfig({options.caFile, options.certFile, options.keyFile});
  if (!tls) quillmar::fatalf("TLS settings: {}", tls.error().message());

  quillmar::mqtt::Client* clientForPublishing = nullptr;
  DelayedPublisher publisher(
      [&clientForPublishing](const std::string& topic, const std::string& payload) {
        publishNow(*clientForPublishing, topic, payload);
      });
  Gateway gateway(options, [&publisher](auto due, std::string topic, std::string payload) {
    publisher.add(due, std::move(topic), std::move(payload));
  });

  std::string filter = options.prefix + "/+/+";
  quillmar::mqtt::Settings settings;
  settings.brokerURL = fmt::format("ssl://{}:{}", options.broker, options.port);
  settings.clientID = options.clientID;
  settings.tls = *tls;
  settings.onConnect = [&gateway, filter, url = settings.brokerURL](quillmar::mqtt::Client& c) {
    logger.printf("connected to {}", url);
    auto token = c.subscribe(
        filter, 0, [&gateway](quillmar::mqtt::Client&, const quillmar::mqtt::Message& message) {
          gateway.onMessage(message.topic, message.payload);
        });
    token->wait();
    if (auto error = token->error()) {
      logger.printf("subscribe error: {}", error->message());
    } else {
      logger.printf("subscribed to {}", filter);
    }
  };
  settings.onConnectionLost = [](quillmar::mqtt::Client&, const quillmar::Error& reason) {
    logger.printf("connection lost: {}", reason.message());
  };

  quillmar::mqtt::Client client(std::move(settings));
  clientForPublishing = &client;
  auto connected = client.connect();
  connected->wait();
  if (auto error = connected->error()) quillmar::fatalf("connect: {}", error->message());
  logger.printf("meters at slave {} answer on every segment under {}/", describeMeters(options),
                options.prefix);

  int received = quillmar::waitForShutdownSignal();
  logger.printf("stopping on {}", received == SIGINT   ? "SIGINT"
                                  : received == SIGHUP ? "SIGHUP"
                                                       : "SIGTERM");
  client.disconnect(std::chrono::milliseconds(250));
  logger.printf("disconnected");
  // Like the service, end without waiting for the client's threads.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseArgs(argc, argv);
  if (!parsed) {
    quillmar::writeWhole(2, fmt::format("gateway-sim: {}\nrun gateway-sim --help for the options\n",
                                        quillmar::escapeControl(parsed.error().message())));
    return 2;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    quillmar::writeWhole(1, usage(argv[0]));
    return 0;
  }
  return run(std::get<SimOptions>(*parsed));
}
