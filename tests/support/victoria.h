#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "support/certs.h"
#include "support/process.h"

namespace quillmar::testing {

// One series as /api/v1/export returns it.
struct ExportedSeries {
  std::string name;                           // the __name__ label
  std::map<std::string, std::string> labels;  // all other labels
  std::vector<double> values;
  std::vector<int64_t> timestampsMs;
};

// A real /usr/bin/victoria-metrics on 127.0.0.1 and a free port, with its data
// in a temp dir and a 100-year retention (so points from any test date are
// kept). It accepts the InfluxDB 2 write API at /api/v2/write. Stopped by its
// PID when the object goes.
class VictoriaMetrics {
 public:
  // `extraArgs` go to the command line as they are ("-httpAuth.password=...").
  static Result<std::unique_ptr<VictoriaMetrics>> start(std::vector<std::string> extraArgs = {});
  // The same, serving https only (-tls) with this certificate and key.
  static Result<std::unique_ptr<VictoriaMetrics>> startTLS(const CertFiles& server,
                                                           std::vector<std::string> extraArgs = {});
  ~VictoriaMetrics();
  VictoriaMetrics(const VictoriaMetrics&) = delete;
  VictoriaMetrics& operator=(const VictoriaMetrics&) = delete;

  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>", https:// when started with TLS
  Process& process() { return *process_; }

  // Stops the store (connections to its port are then refused) and starts it
  // again on the same port with the same data.
  void stop();
  Status restart();

  // Makes everything written so far visible to export.
  Status forceFlush();
  // Every stored series; a write that the store refused or dropped shows as absent.
  Result<std::vector<ExportedSeries>> exportAll();

 private:
  VictoriaMetrics() = default;

  Status launch(int attempt, const std::vector<std::string>& extraArgs);

  TempDir dir_;
  std::vector<std::string> extraArgs_;
  int launches_ = 0;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Process> process_;
};

// A GET to a loopback URL, direct (no proxy); the body of a 2xx
// answer, else an error naming the status. An https URL is fetched without
// checking the certificate: the test reads back what it wrote itself.
Result<std::string> httpGet(const std::string& url);

}  // namespace quillmar::testing
