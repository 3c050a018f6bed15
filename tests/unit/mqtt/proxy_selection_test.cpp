// Which broker connections go through a SOCKS5 proxy, as the environment says.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "mqtt/detail/proxy.h"

namespace quillmar::mqtt {
namespace {

// One environment and the proxy it should lead to; an empty expected value stands for a direct
// connection.
struct SelectionCase {
  const char* what;
  Environment env;
  std::optional<ProxyTarget> expected;
  // GoogleTest finds this by argument-dependent lookup and prints the row's description in place
  // of a raw dump of the object.
  friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.what; }
};

// Puts the optional credentials last so that most rows can omit them. ProxyTarget itself has
// remoteDns as its last member, so the order changes in the return statement.
ProxyTarget target(std::string host, uint16_t port, bool remoteDns, std::string user = {},
                   std::string password = {}) {
  return ProxyTarget{std::move(host), port, std::move(user), std::move(password), remoteDns};
}

class ProxySelection : public ::testing::TestWithParam<SelectionCase> {};

// Every row asks about the same connection, broker.example on port 8883, so the exclusion entries
// in the table have to be read against that host.
TEST_P(ProxySelection, FollowsTheEnvironment) {
  const SelectionCase& c = GetParam();
  std::optional<ProxyTarget> got = socksProxyForHost("broker.example", c.env, 8883);
  // Must come before the field checks: once both sides agree on having a value, the early return
  // below covers the direct case and the rest can dereference both.
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
  if (!got) return;
  EXPECT_EQ(got->host, c.expected->host) << c.what;
  EXPECT_EQ(got->port, c.expected->port) << c.what;
  EXPECT_EQ(got->remoteDns, c.expected->remoteDns) << c.what;
  EXPECT_EQ(got->user, c.expected->user) << c.what;
  EXPECT_EQ(got->password, c.expected->password) << c.what;
}

// The rows fix an order of lookup. A non-empty all_proxy is required before ALL_PROXY is looked
// at; ALL_PROXY then wins unless it is empty. So ALL_PROXY alone gives a direct connection. For
// exclusions the upper-case NO_PROXY comes first, and no_proxy counts when it is unset or empty.
// The scheme socks5h sets remoteDns and socks5 clears it, and a missing port becomes 1080. A value
// that cannot be used, such as port 65536 or an http scheme, means direct and not an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxySelection,
    ::testing::Values(
        SelectionCase{"nothing set", {}, std::nullopt},
        SelectionCase{"only ALL_PROXY set", {{"ALL_PROXY", "socks5://p:1081"}}, std::nullopt},
        SelectionCase{"all_proxy empty, ALL_PROXY set",
                      {{"all_proxy", ""}, {"ALL_PROXY", "socks5://p:1081"}},
                      std::nullopt},
        SelectionCase{
            "all_proxy alone", {{"all_proxy", "socks5://p:1081"}}, target("p", 1081, false)},
        SelectionCase{"ALL_PROXY wins when both set",
                      {{"all_proxy", "socks5://low:1"}, {"ALL_PROXY", "socks5h://up"}},
                      target("up", 1080, true)},
        SelectionCase{"empty ALL_PROXY falls back to all_proxy",
                      {{"all_proxy", "socks5://low:2"}, {"ALL_PROXY", ""}},
                      target("low", 2, false)},
        SelectionCase{"scheme case is ignored",
                      {{"all_proxy", "SOCKS5H://Proxy.Example"}},
                      target("Proxy.Example", 1080, true)},
        SelectionCase{"empty port text means the default",
                      {{"all_proxy", "socks5://p:"}},
                      target("p", 1080, false)},
        SelectionCase{"credentials are percent-decoded",
                      {{"all_proxy", "socks5h://us%65r:p%40ss%3Aw@[::1]:1090"}},
                      target("::1", 1090, true, "user", "p@ss:w")},
        SelectionCase{"user without password",
                      {{"all_proxy", "socks5://alice@p"}},
                      target("p", 1080, false, "alice", "")},
        SelectionCase{"another scheme is direct", {{"all_proxy", "http://p:3128"}}, std::nullopt},
        SelectionCase{"a host without scheme is direct", {{"all_proxy", "p:1080"}}, std::nullopt},
        SelectionCase{"unparsable URL is direct", {{"all_proxy", "socks5://p q"}}, std::nullopt},
        SelectionCase{
            "port out of range is direct", {{"all_proxy", "socks5://p:65536"}}, std::nullopt},
        SelectionCase{"port 0 is direct", {{"all_proxy", "socks5://p:0"}}, std::nullopt},
        SelectionCase{
            "URL without host is direct", {{"all_proxy", "socks5://:1080"}}, std::nullopt},
        SelectionCase{"NO_PROXY excludes the host",
                      {{"all_proxy", "socks5://p"}, {"NO_PROXY", "example"}},
                      std::nullopt},
        SelectionCase{"no_proxy counts when NO_PROXY is unset",
                      {{"all_proxy", "socks5://p"}, {"no_proxy", "broker.example"}},
                      std::nullopt},
        SelectionCase{"no_proxy counts when NO_PROXY is empty",
                      {{"all_proxy", "socks5://p"}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
                      std::nullopt},
        SelectionCase{"no_proxy is ignored when NO_PROXY is set",
                      {{"all_proxy", "socks5://p"}, {"NO_PROXY", "other"}, {"no_proxy", "*"}},
                      target("p", 1080, false)}));

// One exclusion entry against one host and port. Here direct is true when the entry matches and
// the proxy is bypassed.
struct ExclusionCase {
  const char* noProxy;
  const char* host;
  uint16_t port;
  bool direct;
  // These rows have no name, so the inputs themselves are printed to identify a failing one.
  friend void PrintTo(const ExclusionCase& c, std::ostream* os) {
    *os << "NO_PROXY=\"" << c.noProxy << "\" " << c.host << ":" << c.port;
  }
};

class NoProxyMatching : public ::testing::TestWithParam<ExclusionCase> {};

// A valid proxy is set in every row, which leaves the exclusion list as the one thing that can
// turn the answer to direct.
TEST_P(NoProxyMatching, DecidesDirectOrProxied) {
  const ExclusionCase& c = GetParam();
  Environment env{{"all_proxy", "socks5://proxy"}, {"NO_PROXY", c.noProxy}};
  bool direct = !socksProxyForHost(c.host, env, c.port).has_value();
  EXPECT_EQ(direct, c.direct);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoProxyMatching,
    ::testing::Values(
        // Names and domain suffixes.
        ExclusionCase{"*", "anything", 8883, true}, ExclusionCase{"*", "[::1]", 8883, true},
        ExclusionCase{"example.com", "example.com", 8883, true},
        ExclusionCase{"example.com", "broker.example.com", 8883, true},
        ExclusionCase{"example.com", "badexample.com", 8883, false},
        ExclusionCase{"broker.example.com", "example.com", 8883, false},
        ExclusionCase{".example.com", "example.com", 8883, true},
        ExclusionCase{".example.com", "a.b.example.com", 8883, true},
        ExclusionCase{"*.example.com", "x.example.com", 8883, true},
        ExclusionCase{"Example.COM", "Broker.Example.com.", 8883, true},
        ExclusionCase{"a.com, b.com", "b.com", 8883, true},
        ExclusionCase{"a.com b.com\tc.com", "c.com", 8883, true},
        ExclusionCase{"a.com,,b.com", "c.com", 8883, false},
        ExclusionCase{".", "example.com", 8883, false},
        ExclusionCase{"", "example.com", 8883, false},
        // Addresses and ranges, never matched against names (nothing is resolved).
        ExclusionCase{"192.0.2.1", "192.0.2.1", 8883, true},
        ExclusionCase{"127.0.0.1", "localhost", 8883, false},
        ExclusionCase{"::1", "[::1]", 8883, true},
        ExclusionCase{"::1", "0:0:0:0:0:0:0:1", 8883, true},
        ExclusionCase{"10.0.0.0/8", "10.1.2.3", 8883, true},
        ExclusionCase{"10.0.0.0/8", "11.0.0.1", 8883, false},
        ExclusionCase{"10.0.0.0/8", "10.example", 8883, false},
        ExclusionCase{"192.168.1.0/25", "192.168.1.127", 8883, true},
        ExclusionCase{"192.168.1.0/25", "192.168.1.128", 8883, false},
        ExclusionCase{"0.0.0.0/0", "203.0.113.9", 8883, true},
        ExclusionCase{"10.0.0.0/33", "10.0.0.1", 8883, false},
        ExclusionCase{"fd00::/8", "[fd12::1]", 8883, true},
        ExclusionCase{"fd00::/8", "fe80::1", 8883, false},
        ExclusionCase{"2001:db8::/127", "2001:db8::1", 8883, true},
        ExclusionCase{"2001:db8::/127", "2001:db8::2", 8883, false},
        ExclusionCase{"10.0.0.0/8", "[::ffff:10.0.0.1]", 8883, false},
        // With a port the entry applies to that port only.
        ExclusionCase{"broker:8883", "broker", 8883, true},
        ExclusionCase{"broker:8883", "broker", 1883, false},
        ExclusionCase{"broker:8883", "broker", 0, false},
        ExclusionCase{"[::1]:8883", "::1", 8883, true},
        ExclusionCase{"192.0.2.1:8883", "192.0.2.1", 8884, false},
        ExclusionCase{"10.0.0.0/8:8883", "10.9.9.9", 8883, true},
        ExclusionCase{"broker:port", "broker", 8883, false}));

}  // namespace
}  // namespace quillmar::mqtt
