/*
 * Runs a real broker as a child process and keeps its files in one temp dir. start() makes the
 * certificates and picks ports, then launch() writes the config, spawns the broker and polls its
 * stderr until it reports running or ends. restart() goes through launch() again with the same
 * ports and certificates. Each launch has its own numbered log file, and log() joins them in
 * order.
 */
#include "support/mosquitto.h"

#include <unistd.h>

#include <fstream>
#include <regex>

#include "core/file_io.h"

namespace quillmar::testing {

namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kRunningLine = "mosquitto version [^ ]+ running";
constexpr int kPortAttempts = 5;

std::string runLogName(int run) { return "mosquitto-" + std::to_string(run) + ".log"; }

}  // namespace

Result<std::unique_ptr<Mosquitto>> Mosquitto::start(MosquittoOptions options) {
  std::unique_ptr<Mosquitto> broker(new Mosquitto(std::move(options)));
  auto certs = makeTestCerts(broker->dir_.path(), broker->options_.keyType);
  if (!certs.ok()) return Error::wrap("making broker certificates", certs.error());
  broker->certs_ = *certs;
  // Only the broker's own certificate is replaced: caFile() and the client files still name the
  // generated ones.
  if (!broker->options_.serverCert.cert.empty())
    broker->certs_.server = broker->options_.serverCert;
  // A free port can be taken by someone else before mosquitto binds it: try again
  // with another one then.
  Status launched;
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    broker->port_ = freeTcpPort();
    // Port 0 stands for no plain listener, and writeConfig() then leaves its line out.
    broker->plainPort_ = broker->options_.plainListener ? freeTcpPort() : 0;
    launched = broker->launch();
    if (launched.ok()) return broker;
    // launch() puts the run's log into its error, so a failed bind shows up here as "Address
    // already in use". Any other failure ends the attempts at once.
    if (launched.error().message().find("in use") == std::string::npos) break;
  }
  return launched.error();
}

Mosquitto::~Mosquitto() { stop(); }

Status Mosquitto::writeConfig() {
  configPath_ = dir_.file("mosquitto.conf");
  std::ofstream out(configPath_, std::ios::trunc);
  out << "per_listener_settings false\n"
      << "allow_anonymous true\n"
      << "persistence false\n"
      << "log_dest stderr\n"
      << "log_timestamp_format %H:%M:%S\n"
      << "connection_messages true\n";
  if (options_.verboseLog) {
    out << "log_type all\n";
  } else {
    out << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  }
  // Started as root, mosquitto drops to its own user before it reads the key.
  if (::geteuid() == 0) out << "user root\n";
  // TLS options apply to the listener line above them, so the plain listener has to follow the
  // whole block.
  out << "listener " << port_ << " 127.0.0.1\n"
      << "cafile " << (options_.clientCAFile.empty() ? certs_.ca.cert : options_.clientCAFile)
      << "\n"
      << "certfile " << certs_.server.cert << "\n"
      << "keyfile " << certs_.server.key << "\n"
      << "require_certificate " << (options_.requireCertificate ? "true" : "false") << "\n";
  if (plainPort_ != 0) out << "listener " << plainPort_ << " 127.0.0.1\n";
  out << options_.extraConfig << "\n";
  // A failed open leaves the stream failed as well, so this one check covers opening and writing.
  if (!out.flush()) return Error("writing " + configPath_);
  return {};
}

Status Mosquitto::launch() {
  if (auto written = writeConfig(); !written.ok()) return written;
  // Counted before the names are built: the first launch logs to mosquitto-1.log. Failed attempts
  // count too, so log() includes them.
  ++runs_;
  ProcessOptions processOptions;
  processOptions.argv = {kMosquitto, "-c", configPath_};
  processOptions.logDir = dir_.path();
  processOptions.stdoutName = "mosquitto-" + std::to_string(runs_) + ".out";
  processOptions.stderrName = runLogName(runs_);
  auto started = Process::start(processOptions);
  if (!started.ok()) return started.error();
  process_ = std::move(started).value();

  std::regex running(kRunningLine);
  // An early exit also ends the wait, so a broker that fails at once does not use up the bound.
  // ready alone therefore does not mean success, and running() is asked again below.
  bool ready = waitUntil([&] {
    if (!process_->running()) return true;
    return std::regex_search(process_->readStderr(), running);
  });
  std::string runLog = process_->readStderr();
  if (ready && process_->running()) return {};
  process_.reset();
  return Error(std::string(ready ? "mosquitto ended at start-up" : "mosquitto did not start") +
               ":\n" + runLog);
}

Config Mosquitto::clientConfig() const {
  Config config;
  config.Broker = host();
  config.Port = port_;
  config.CACert = caFile();
  config.ClientCert = clientCertFile();
  config.ClientKey = clientKeyFile();
  return config;
}

void Mosquitto::stop() {
  if (process_ != nullptr) process_->stop();
  process_.reset();
}

Status Mosquitto::restart() {
  stop();
  return launch();
}

bool Mosquitto::running() const { return process_ != nullptr && process_->running(); }

std::string Mosquitto::log() const {
  std::string all;
  for (int run = 1; run <= runs_; ++run) {
    auto content = readWholeFile(dir_.file(runLogName(run)));
    if (content.ok()) all += *content;
  }
  return all;
}

bool Mosquitto::waitForLog(const std::string& pattern, std::chrono::milliseconds bound) {
  // After stop() there is no run to watch, so this returns false without waiting.
  if (process_ == nullptr) return false;
  return process_->waitForOutput(pattern, bound);
}

}  // namespace quillmar::testing
