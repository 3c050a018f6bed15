#include "support/pty_pair.h"

#include <sys/stat.h>

namespace quillmar::testing {
namespace {

// True once the link exists and leads to a device.
bool linkReady(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

}  // namespace

PtyPair::PtyPair(std::string dir)
    : dir_(std::move(dir)), gatewayEnd_(dir_ + "/gateway-tty"), meterEnd_(dir_ + "/meter-tty") {}

Result<std::unique_ptr<PtyPair>> PtyPair::start(std::string dir) {
  std::unique_ptr<PtyPair> pair(new PtyPair(std::move(dir)));
  if (Status s = pair->launch(); !s) return s.error();
  return pair;
}

Status PtyPair::launch() {
  auto socat = Process::start({.argv = {"socat", "-d", "-d", "pty,raw,echo=0,link=" + gatewayEnd_,
                                        "pty,raw,echo=0,link=" + meterEnd_},
                               .logDir = dir_,
                               .stdoutName = "socat.out",
                               .stderrName = "socat.err"});
  if (!socat) return Error::wrap("starting socat", socat.error());
  socat_ = std::move(socat).value();
  if (!waitUntil([&] { return linkReady(gatewayEnd_) && linkReady(meterEnd_); })) {
    return Error("socat made no pty pair: " + socat_->readStderr());
  }
  return {};
}

void PtyPair::stop() {
  if (socat_) socat_->stop();
  socat_.reset();
}

Status PtyPair::restart() {
  stop();
  return launch();
}

}  // namespace quillmar::testing
