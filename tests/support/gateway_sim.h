#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"

namespace quillmar::testing {

// Starts tools/gateway-sim on `broker` under the prefix "gw", with `args`
// after the connection ones ("--meter", "1", ...), and waits until it has
// subscribed, so that a request sent next finds it listening.
inline Result<std::unique_ptr<Process>> startGatewaySim(const Mosquitto& broker,
                                                        std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {binaryPath("gateway-sim"),
                  "--broker",
                  broker.host(),
                  "--port",
                  std::to_string(broker.port()),
                  "--ca",
                  broker.caFile(),
                  "--cert",
                  broker.clientCertFile(),
                  "--key",
                  broker.clientKeyFile(),
                  "--prefix",
                  "gw"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.unsetEnv = {"all_proxy", "ALL_PROXY"};
  Result<std::unique_ptr<Process>> gateway = Process::start(std::move(options));
  if (!gateway.ok()) return gateway;
  if (!(*gateway)->waitForOutput("subscribed to")) {
    return Error("gateway-sim did not subscribe:\n" + (*gateway)->readStderr());
  }
  return gateway;
}

}  // namespace quillmar::testing
