#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/config.h"
#include "core/errors.h"
#include "support/certs.h"
#include "support/process.h"
#include "tls/tls_config.h"

namespace quillmar::testing {

struct MosquittoOptions {
  // Key type of the generated CA, broker and client certificates.
  KeyType keyType = KeyType::ECDSA;
  // The TLS listener asks for a client certificate and refuses a client without one.
  bool requireCertificate = true;
  // Also open a plain (non-TLS) MQTT listener on its own port.
  bool plainListener = false;
  // The CA file the broker checks client certificates against; empty uses the
  // generated CA (certs().ca.cert).
  std::string clientCAFile{};
  // The broker's certificate file (its chain, leaf first) and key; empty uses
  // the one generated for it (certs().server), issued by the generated CA.
  CertFiles serverCert{};
  // Extra lines appended to mosquitto.conf.
  std::string extraConfig{};
  // log_type all (every packet) instead of errors, warnings, notices and information.
  bool verboseLog = false;
};

// A real /usr/sbin/mosquitto on 127.0.0.1 with a TLS listener on a free port,
// using certificates made for it in its own temp dir. Logs go to the stderr file
// of its process (log_dest stderr), readable with log(). Stopped by its PID when
// the object goes.
class Mosquitto {
 public:
  static Result<std::unique_ptr<Mosquitto>> start(MosquittoOptions options = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }            // TLS listener
  uint16_t plainPort() const { return plainPort_; }  // 0 without plainListener
  const TestCerts& certs() const { return certs_; }
  // CA file that verifies the broker, and the client's certificate and key.
  const std::string& caFile() const { return certs_.ca.cert; }
  const std::string& clientCertFile() const { return certs_.client.cert; }
  const std::string& clientKeyFile() const { return certs_.client.key; }
  const std::string& dir() const { return dir_.path(); }

  // The client's TLS files.
  TLSFiles tlsFiles() const { return {caFile(), clientCertFile(), clientKeyFile()}; }
  // A Config pointing at this broker with the client's TLS files (other keys empty).
  Config clientConfig() const;

  // Stops the broker (SIGTERM, SIGKILL after a bound) and reaps it.
  void stop();
  // Starts it again on the same port(s) with the same certificates; waits until
  // it listens. Stops it first if it is running.
  Status restart();
  bool running() const;
  // Everything the broker logged since the first start (all runs).
  std::string log() const;
  // Waits until ECMAScript `pattern` appears in the log of the current run.
  bool waitForLog(const std::string& pattern, std::chrono::milliseconds bound = kDefaultWait);
  // The current run's process (null after stop()).
  Process* process() const { return process_.get(); }

 private:
  explicit Mosquitto(MosquittoOptions options) : options_(std::move(options)) {}
  Status writeConfig();
  Status launch();

  MosquittoOptions options_;
  TempDir dir_;
  TestCerts certs_;
  std::string configPath_{};
  uint16_t port_ = 0;
  uint16_t plainPort_ = 0;
  int runs_ = 0;
  std::unique_ptr<Process> process_{};
};

}  // namespace quillmar::testing
