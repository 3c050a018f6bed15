#pragma once

#include <string>

#include "mqtt/client.h"
#include "support/mosquitto.h"

namespace quillmar::testing {

// The settings of a client of the test broker: its TLS listener, the client
// certificate and key it trusts, `clientID`, and otherwise the defaults. Throws
// when the broker's TLS files give no settings.
mqtt::Settings clientSettings(const Mosquitto& broker, std::string clientID);

}  // namespace quillmar::testing
