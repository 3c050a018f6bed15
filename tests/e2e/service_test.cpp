// The whole system on this machine: a real mosquitto with a TLS listener that
// requires client certificates, the simulated gateway with SDM630 meters,
// victoria-metrics as the InfluxDB 2 store, and the real quillmar binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "support/gateway_sim.h"
#include "support/mosquitto.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "support/victoria.h"
#include "system_fixture.h"

namespace quillmar::testing {
namespace {

using namespace std::chrono_literals;

// Meters 1 and 2 answer and meter 3 stays silent, matching the three devices in quillmarConfig.
// The tests put the silent one on its own segment, "bus2", while the others share bus1.
class ServiceTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so without this check a failed
    // start would leave broker_ null for the dereference below.
    if (HasFatalFailure()) return;

    auto gateway = startGatewaySim(*broker_, {"--meter", "1", "--meter", "2", "--silent", "3"});
    ASSERT_TRUE(gateway.ok()) << gateway.error().message();
    gateway_ = std::move(gateway).value();
  }

  std::unique_ptr<Process> gateway_;
};

TEST_F(ServiceTest, ReadingsReachStandardOutputAndTheStoreAndSigtermEndsInOrder) {
  startQuillmar("bus2");
  ASSERT_TRUE(quillmar_->waitForOutput("subscribed to gw/#")) << quillmar_->readStderr();

  // Also checks the scaling: with the factor 0.001 a raw 1500 is stored as 1.5 and stays under the
  // helper's limit of 50, while an unscaled 1500 would fail it.
  expectReadingsAndPoints(*gateway_);
  if (HasFatalFailure()) return;

  // The poller is almost always waiting for the silent meter when the signal comes.
  quillmar_->signal(SIGTERM);
  auto status = quillmar_->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
  std::string err = quillmar_->readStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex("disconnected\n$"))) << err;
  // quillmarConfig puts this token in the configuration; it must not turn up in the log.
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

// A hang-up (a closed terminal, `kill -HUP` meant as a reload) ended the
// service by the default action: status 129, no "disconnected", and a
// memory-only buffer's points gone without the line that says so.
TEST_F(ServiceTest, AHangUpStopsTheServiceInOrderAndSaysWhatAMemoryBufferLoses) {
  expectStopInOrderSayingWhatAMemoryBufferLoses(SIGHUP);
}

TEST_F(ServiceTest, AHangUpStopsTheBusGatewayInOrder) {
  auto pair = PtyPair::start(dir_.path());
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const std::string config = fmt::format(
      R"({{"broker": "127.0.0.1", "port": {}, "client_id": "hang-up", "topic_prefix": "gw",
          "ca_cert": "{}", "client_cert": "{}", "client_key": "{}",
          "lines": [{{"segment": "bus9", "device": "{}"}}]}})",
      broker_->port(), broker_->caFile(), broker_->clientCertFile(), broker_->clientKeyFile(),
      (*pair)->gatewayEnd());
  auto gateway = Process::start(
      {.argv = {binaryPath("quillmar-gateway"), "-c", dir_.write("gateway.json", config)},
       .unsetEnv = {"all_proxy", "ALL_PROXY"}});
  ASSERT_TRUE(gateway.ok()) << gateway.error().message();
  ASSERT_TRUE((*gateway)->waitForOutput("subscribed to gw/bus9/\\+")) << (*gateway)->readStderr();

  (*gateway)->signal(SIGHUP);
  auto status = (*gateway)->waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{.exited = true, .code = 0}));
  EXPECT_TRUE((*gateway)->waitForOutput("disconnected\n$")) << (*gateway)->readStderr();
}

// The store serves https only, with a certificate of the broker's test CA.
class ServiceWithTLSStoreTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // The plain store from SystemTest goes first. The replacement must be in place before
    // startQuillmar, which writes store_->port() into the configuration.
    store_.reset();
    auto store = VictoriaMetrics::startTLS(broker_->certs().server);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store).value();
  }

  // The keys are spliced in at the head of the top-level object, hence the trailing comma.
  std::string storeTLSKeys(const std::string& caFile) const {
    return fmt::format(R"("influxdb_tls": true, "influxdb_ca_cert": "{}",)", caFile);
  }
};

TEST_F(ServiceWithTLSStoreTest, ReadingsReachTheStoreOverVerifiedTLS) {
  startQuillmar("bus2", storeTLSKeys(broker_->caFile()));
  expectReadingsAndPoints(*gateway_);
  // The helper is content with one stored value per series, so a failed write among good ones
  // would show only here.
  EXPECT_EQ(quillmar_->readStderr().find("influx write"), std::string::npos)
      << quillmar_->readStderr();
}

TEST_F(ServiceWithTLSStoreTest, AStoreCertificateOfAnotherCAFailsEveryWriteWithALineSayingWhy) {
  startQuillmar("bus2", storeTLSKeys(broker_->certs().otherCA.cert));
  EXPECT_TRUE(quillmar_->waitForOutput(
      "influx write house: Post \"https://127\\.0\\.0\\.1:[0-9]+/api/v2/write\\?[^\"]*\": "
      "tls: the CA file [^ ]+ does not trust the InfluxDB server's certificate \\([^)]+\\)\n"))
      << quillmar_->readStderr();
  EXPECT_TRUE(quillmar_->waitForOutput("influx write pump: "));
  ASSERT_TRUE(store_->forceFlush().ok());
  auto all = store_->exportAll();
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(quillmar_->readStderr().find("secret-token"), std::string::npos);
}

// Devices named by their model alone: every cycle reads the model's preset,
// stores its quantities under the map's names and nothing the meter does not
// have; a model nobody knows is left out at start-up with one line. (The
// single-phase layout is the SDM630's first phase, so the simulated meter
// answers for an SDM120 as well.)
TEST_F(ServiceTest, WholeMetersAreReadByTheirModelName) {
  startQuillmarWith(quillmarConfigOf(*broker_, *store_, R"([
      { "slave_address": 1, "name": "house", "segment": "bus1", "meter": "sdm630" },
      { "slave_address": 2, "name": "garage", "segment": "bus1", "meter": "SDM120" },
      { "slave_address": 3, "name": "pump", "segment": "bus1", "meter": "EM24" } ])"));
  ASSERT_TRUE(quillmar_->waitForOutput(
      "skipping device pump: unknown meter \"EM24\" \\(known: SDM630, SDM72, SDM120, SDM220, "
      "SDM230\\)\n"))
      << quillmar_->readStderr();

  std::optional<double> frequency, energy, voltage, single;
  ASSERT_TRUE(waitUntil([&] {
    return (frequency = lastStoredValue("house_Frequency")) &&
           (energy = lastStoredValue("house_Total Active Energy")) &&
           (voltage = lastStoredValue("house_L3 Voltage")) &&
           (single = lastStoredValue("garage_Voltage"));
  })) << quillmar_->readStderr()
      << gateway_->readStderr();
  EXPECT_NEAR(*frequency, 50.0, 0.5);
  EXPECT_GT(*energy, 1000.0);
  EXPECT_NEAR(*voltage, 230.0, 10.0);
  EXPECT_NEAR(*single, 230.0, 10.0);
  // A cycle of the SDM630 is two requests, the block from 0 and the total
  // energies; the SDM120's three.
  EXPECT_TRUE(gateway_->waitForOutput("slave 1 read 80 registers from 0: "));
  EXPECT_TRUE(gateway_->waitForOutput("slave 1 read 4 registers from 342: "));
  EXPECT_TRUE(gateway_->waitForOutput("slave 2 read 38 registers from 0: "));
  EXPECT_TRUE(gateway_->waitForOutput("slave 2 read 10 registers from 70: "));

  auto all = store_->exportAll();
  ASSERT_TRUE(all.ok());
  std::map<std::string, int> fields;
  for (const ExportedSeries& series : *all) {
    fields[series.name.substr(0, series.name.find('_'))]++;
    EXPECT_EQ(series.name.find("reg:"), std::string::npos) << series.name;
  }
  EXPECT_EQ(fields, (std::map<std::string, int>{{"garage", 14}, {"house", 36}}))
      << "the SDM630: 34 of the first block's 40 values and 2 of the second's; the SDM120: "
         "7 of 19, 5 of 5 and 2 of 2";
  EXPECT_EQ(quillmar_->readStdout().find("reg:"), std::string::npos);
  EXPECT_EQ(quillmar_->readStderr().find("timeout"), std::string::npos);
}

TEST_F(ServiceTest, PollingResumesAfterTheBrokerRestarts) {
  startQuillmar("bus2");
  ASSERT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW")));

  broker_->stop();
  EXPECT_TRUE(quillmar_->waitForOutput("connection lost: "));
  // Searching from these offsets keeps the "subscribed" line of the first connection from
  // matching.
  auto [outBefore, errBefore] = quillmar_->outputSizes();
  ASSERT_TRUE(broker_->restart().ok());

  ASSERT_TRUE(quillmar_->waitForOutput("subscribed to gw/#", 60s, {outBefore, errBefore}))
      << quillmar_->readStderr();
  // Measured anew, so only a reading printed after the new subscription counts.
  auto [outAfter, errAfter] = quillmar_->outputSizes();
  EXPECT_TRUE(quillmar_->waitForOutput(readingLine("pump", "Total Active Power", "kW"), 60s,
                                       {outAfter, errAfter}))
      << quillmar_->readStderr() << gateway_->readStderr();
  EXPECT_TRUE(quillmar_->running());
}

}  // namespace
}  // namespace quillmar::testing
