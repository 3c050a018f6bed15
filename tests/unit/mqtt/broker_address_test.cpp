/*
 * Checks how a broker URL is split into a TLS flag, server name, dial host and port. Accepted URLs
 * are compared field by field, and rejected ones are checked down to the exact error text.
 */
#include "mqtt/detail/broker_address.h"

#include <gtest/gtest.h>

namespace quillmar::mqtt {
namespace {

struct AddressCase {
  const char* url;
  bool tls;
  const char* serverName;
  const char* dialHost;
  uint16_t port;
};

// In this table the two host fields differ for the IPv6 row alone: [::1] keeps its brackets in
// serverName and loses them in dialHost. A trailing dot survives in both.
TEST(BrokerAddress, HostIsKeptAsWrittenForTheServerName) {
  const AddressCase cases[] = {
      {"ssl://broker.example:8883", true, "broker.example", "broker.example", 8883},
      {"ssl://broker.example.:8883", true, "broker.example.", "broker.example.", 8883},
      {"ssl://127.0.0.1:1", true, "127.0.0.1", "127.0.0.1", 1},
      {"ssl://[::1]:8883", true, "[::1]", "::1", 8883},
      {"tcp://localhost:1883", false, "localhost", "localhost", 1883},
  };
  for (const auto& c : cases) {
    auto address = parseBrokerURL(c.url);
    // Ends the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(address.ok()) << c.url << ": " << address.error().message();
    EXPECT_EQ(address->tls, c.tls) << c.url;
    EXPECT_EQ(address->serverName, c.serverName) << c.url;
    EXPECT_EQ(address->dialHost, c.dialHost) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
  }
}

TEST(BrokerAddress, UnusableAddressesDefineNoServer) {
  for (const char* url : {"ssl://::1:8883", "ssl://broker:-1", "ssl://:8883", "ssl://broker",
                          "ssl://broker:", "", "broker:8883 x", "ssl://bro ker:1"}) {
    auto address = parseBrokerURL(url);
    ASSERT_FALSE(address.ok()) << url;
    EXPECT_EQ(address.error().message(), "no servers defined to connect to") << url;
  }
  // A numeric port above 65535 gets its own message, unlike -1 or a missing port in the list
  // above.
  auto tooLarge = parseBrokerURL("ssl://broker:99999");
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().message(), "network Error : invalid port 99999");
  auto other = parseBrokerURL("http://broker:80");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "unsupported scheme \"http\" in broker address");
}

}  // namespace
}  // namespace quillmar::mqtt
