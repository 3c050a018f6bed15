/*
 * Checks which proxy, if any, is chosen for a host and port, given a set of environment variables.
 * Each table row supplies the variables and the target; the test body wraps the row's map in a
 * lookup function, passes it to httpProxyFor or httpsProxyFor and compares the answer with the
 * row's expected proxy. Because the variables come from the map, the real environment of the test
 * run has no influence and rows cannot affect one another. Both tables use the same row type, but
 * each runs against its own function.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "influx/proxy.h"

namespace quillmar {
namespace {

struct ProxyCase {
  // Becomes the test's name through the lambda at the end of each table, so it must be unique
  // within its table and hold only letters, digits and underscores, as GoogleTest requires.
  const char* label;
  std::map<std::string, std::string> env;
  const char* host;
  int port;
  const char* proxy;  // "" for a direct connection
};

// A suite of its own, apart from the https one, so that each table is fed to just one of the two
// functions.
class HttpProxyFor : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(HttpProxyFor, ChoosesProxyOrDirect) {
  const ProxyCase& c = GetParam();
  // Answers like getenv: nullptr for a variable that is not set, an empty string for one that is
  // set but empty. The pointer leads into the row's map, which outlives the call.
  const EnvLookup lookup = [&c](const char* name) -> const char* {
    const auto found = c.env.find(name);
    return found == c.env.end() ? nullptr : found->second.c_str();
  };
  EXPECT_EQ(httpProxyFor(c.host, c.port, lookup), c.proxy);
}

// Used for the variables only. The expected value is a const char*, which a std::string does not
// convert to, so the rows spell it out again; change both together.
const std::string kP = "http://proxy:3128";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpProxyFor,
    ::testing::Values(
        ProxyCase{"NoVariables", {}, "influx.example", 8086, ""},
        ProxyCase{"UpperCase", {{"HTTP_PROXY", kP}}, "influx.example", 8086, "http://proxy:3128"},
        ProxyCase{"LowerCase", {{"http_proxy", kP}}, "influx.example", 8086, "http://proxy:3128"},
        ProxyCase{"UpperWins",
                  {{"HTTP_PROXY", kP}, {"http_proxy", "http://other:1"}},
                  "influx.example",
                  8086,
                  "http://proxy:3128"},
        ProxyCase{"EmptyUpperFallsBack",
                  {{"HTTP_PROXY", ""}, {"http_proxy", kP}},
                  "influx.example",
                  8086,
                  "http://proxy:3128"},
        ProxyCase{"Localhost", {{"HTTP_PROXY", kP}}, "localhost", 8086, ""},
        ProxyCase{"LoopbackV4", {{"HTTP_PROXY", kP}}, "127.1.2.3", 8086, ""},
        ProxyCase{"LoopbackV6", {{"HTTP_PROXY", kP}}, "[::1]", 8086, ""},
        ProxyCase{"LoopbackMapped", {{"HTTP_PROXY", kP}}, "::ffff:127.0.0.1", 8086, ""},
        ProxyCase{
            "NoProxyStar", {{"HTTP_PROXY", kP}, {"NO_PROXY", "*"}}, "influx.example", 8086, ""},
        ProxyCase{"NoProxyListAnyCase",
                  {{"HTTP_PROXY", kP}, {"no_proxy", "other.org, Example"}},
                  "DB.example",
                  8086,
                  ""},
        ProxyCase{"NoProxyNameItself",
                  {{"HTTP_PROXY", kP}, {"no_proxy", "db.example"}},
                  "db.example",
                  8086,
                  ""},
        ProxyCase{"NoProxyNotSuffixOfLabel",
                  {{"HTTP_PROXY", kP}, {"NO_PROXY", "ample"}},
                  "example",
                  8086,
                  "http://proxy:3128"},
        ProxyCase{"NoProxyLeadingDotSkipsItself",
                  {{"HTTP_PROXY", kP}, {"NO_PROXY", ".example"}},
                  "example",
                  8086,
                  "http://proxy:3128"},
        ProxyCase{"NoProxyStarDot",
                  {{"HTTP_PROXY", kP}, {"NO_PROXY", "*.example"}},
                  "db.example",
                  8086,
                  ""},
        ProxyCase{"NoProxyPortMatches",
                  {{"HTTP_PROXY", kP}, {"NO_PROXY", "db.example:8086"}},
                  "db.example",
                  8086,
                  ""},
        ProxyCase{"NoProxyPortDiffers",
                  {{"HTTP_PROXY", kP}, {"NO_PROXY", "db.example:9999"}},
                  "db.example",
                  8086,
                  "http://proxy:3128"},
        ProxyCase{
            "NoProxyIp", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.5"}}, "10.0.0.5", 8086, ""},
        ProxyCase{
            "NoProxyCidr", {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}}, "10.9.8.7", 8086, ""},
        ProxyCase{"NoProxyCidrOutside",
                  {{"HTTP_PROXY", kP}, {"NO_PROXY", "10.0.0.0/8"}},
                  "11.0.0.1",
                  8086,
                  "http://proxy:3128"},
        ProxyCase{
            "NoProxyV6Cidr", {{"HTTP_PROXY", kP}, {"NO_PROXY", "fd00::/8"}}, "[fd12::1]", 8086, ""},
        ProxyCase{"NoProxyUpperWins",
                  {{"HTTP_PROXY", kP}, {"NO_PROXY", "other"}, {"no_proxy", "db.example"}},
                  "db.example",
                  8086,
                  "http://proxy:3128"}),
    [](const auto& info) { return std::string(info.param.label); });

// https reads its own pair of variables, by the same NO_PROXY and loopback rules.
class HttpsProxyFor : public ::testing::TestWithParam<ProxyCase> {};

// Same steps as the http test; only the function called differs, so a row means the same in both
// tables.
TEST_P(HttpsProxyFor, ChoosesProxyOrDirect) {
  const ProxyCase& c = GetParam();
  const EnvLookup lookup = [&c](const char* name) -> const char* {
    const auto found = c.env.find(name);
    return found == c.env.end() ? nullptr : found->second.c_str();
  };
  EXPECT_EQ(httpsProxyFor(c.host, c.port, lookup), c.proxy);
}

// HTTP_PROXY alone leaves https direct, so the two schemes do not fall back on each other's
// variable in that direction. The entry eu.cloud.example:8086 does not exempt port 443, while
// ".example" matches two labels further down. The loopback rows set no NO_PROXY at all: those
// hosts go direct regardless.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsProxyFor,
    ::testing::Values(
        ProxyCase{"UpperCase", {{"HTTPS_PROXY", kP}}, "eu.cloud.example", 443, "http://proxy:3128"},
        ProxyCase{"LowerCase", {{"https_proxy", kP}}, "eu.cloud.example", 443, "http://proxy:3128"},
        ProxyCase{"UpperWins",
                  {{"HTTPS_PROXY", kP}, {"https_proxy", "http://other:1"}},
                  "eu.cloud.example",
                  443,
                  "http://proxy:3128"},
        ProxyCase{"HttpProxyIsNotForHttps", {{"HTTP_PROXY", kP}}, "eu.cloud.example", 443, ""},
        ProxyCase{"NoProxyName",
                  {{"HTTPS_PROXY", kP}, {"NO_PROXY", ".example"}},
                  "eu.cloud.example",
                  443,
                  ""},
        ProxyCase{"NoProxyPortDiffers",
                  {{"HTTPS_PROXY", kP}, {"no_proxy", "eu.cloud.example:8086"}},
                  "eu.cloud.example",
                  443,
                  "http://proxy:3128"},
        ProxyCase{"Localhost", {{"HTTPS_PROXY", kP}}, "localhost", 8086, ""},
        ProxyCase{"LoopbackV4", {{"HTTPS_PROXY", kP}}, "127.0.0.1", 8086, ""},
        ProxyCase{"LoopbackV6", {{"HTTPS_PROXY", kP}}, "[::1]", 8086, ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quillmar
