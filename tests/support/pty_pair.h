#pragma once

#include <memory>
#include <string>

#include "core/errors.h"
#include "support/process.h"

namespace quillmar::testing {

// Two connected pseudo-terminals made by a real socat, reached through two links
// in a directory of the test's own: what one end writes, the other reads, as on
// a serial cable. Baud rates are not honoured: a peer that stands for a meter
// paces its own bytes (writeAtLineRate), or the gateway would hear at once what
// a line delivers byte by byte. Stopping socat hangs up both ends
// and removes the links, as pulling a USB adapter does; restart() makes a fresh
// pair under the same links.
class PtyPair {
 public:
  static Result<std::unique_ptr<PtyPair>> start(std::string dir);
  ~PtyPair() = default;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& gatewayEnd() const { return gatewayEnd_; }
  const std::string& meterEnd() const { return meterEnd_; }

  void stop();
  Status restart();

 private:
  explicit PtyPair(std::string dir);
  Status launch();

  std::string dir_;
  std::string gatewayEnd_;
  std::string meterEnd_;
  std::unique_ptr<Process> socat_;
};

}  // namespace quillmar::testing
