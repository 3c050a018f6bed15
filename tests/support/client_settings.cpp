/*
 * Turns a Mosquitto test broker into MQTT client settings: its TLS files become the TLS
 * configuration, and a failure there is thrown, so callers have no Result to check.
 */
#include "support/client_settings.h"

#include <stdexcept>

#include "tls/tls_config.h"

namespace quillmar::testing {

mqtt::Settings clientSettings(const Mosquitto& broker, std::string clientID) {
  auto tls = newTLSConfig(broker.tlsFiles());
  if (!tls) throw std::runtime_error("TLS settings of the test broker: " + tls.error().message());
  mqtt::Settings settings;
  settings.brokerURL = "ssl://" + broker.host() + ":" + std::to_string(broker.port());
  settings.clientID = std::move(clientID);
  settings.tls = *tls;
  return settings;
}

}  // namespace quillmar::testing
