// The client side of SOCKS5 CONNECT, byte for byte (RFC 1928, RFC 1929).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "mqtt/detail/proxy.h"

namespace quillmar::mqtt {
namespace {

using namespace std::string_literals;
using State = Socks5Handshake::State;

// The same proxy as withAuth but without credentials, which shows in the first message: one
// authentication method is offered here and two there.
const ProxyTarget noAuth{"proxy", 1080, "", "", false};
// The lengths of these two texts, 4 and 9, are written out in the expected authentication request,
// and the refusal cases search the error text for the first six characters of the password. A
// change here has to be made there too.
const ProxyTarget withAuth{"proxy", 1080, "user", "s3cret-pw", false};

// A successful CONNECT reply with the bound address 0.0.0.0:0.
const std::string connectOk = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;

// For cases whose input must be accepted. It checks with EXPECT because the ASSERT macros can only
// be used in functions that return void.
Socks5Handshake started(const ProxyTarget& proxy, std::string_view host, uint16_t port) {
  auto handshake = Socks5Handshake::start(proxy, host, port);
  EXPECT_TRUE(handshake.ok()) << handshake.error().message();
  return std::move(handshake).value();
}

// Plays the part of the socket write. The copy is taken before the output is consumed, so whatever
// is pending afterwards was queued by a later feed.
std::string takeOutput(Socks5Handshake& handshake) {
  std::string out = handshake.pendingOutput();
  handshake.consumeOutput();
  return out;
}

// Walks the shortest path, from greeting through method reply and CONNECT request to CONNECT
// reply, once for each of the three ways to give a destination.
TEST(Socks5Handshake, NoAuthConnectByAddressType) {
  struct Case {
    std::string host;
    uint16_t port;
    std::string connectRequest;
  };
  // Ports go out high byte first: 8883 is 0x22b3, 1883 is 0x075b and 443 is 0x01bb. The expected
  // texts need the s suffix because they contain zero bytes, at which a plain literal would be cut
  // off. The name stands in a literal of its own because a hex escape takes in every hex digit
  // that follows, so "\x0e" directly before "broker" would swallow the b.
  const std::vector<Case> cases = {
      // VER CMD RSV ATYP=1 192.0.2.10 port 8883
      {"192.0.2.10", 8883, "\x05\x01\x00\x01\xc0\x00\x02\x0a\x22\xb3"s},
      // ATYP=4, brackets are not sent
      {"[2001:db8::1]", 1883,
       "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x07\x5b"s},
      // ATYP=3, length 14, the name as given
      {"broker.example", 443,
       "\x05\x01\x00\x03\x0e"
       "broker.example"
       "\x01\xbb"s},
  };
  for (const Case& c : cases) {
    Socks5Handshake handshake = started(noAuth, c.host, c.port);
    EXPECT_EQ(takeOutput(handshake), "\x05\x01\x00"s) << c.host;  // one method: no auth
    // The method reply has two bytes, the version and the chosen method.
    EXPECT_EQ(handshake.bytesWanted(), 2u);

    // Method 0x00 needs no further exchange, so this feed also queues the CONNECT request. The
    // state is still needMore, as the reply to that request is yet to come.
    auto state = handshake.feed("\x05\x00"s);
    // This has to be an ASSERT, since the next line reads the value of the result.
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(*state, State::needMore);
    EXPECT_EQ(takeOutput(handshake), c.connectRequest) << c.host;

    state = handshake.feed(connectOk);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(*state, State::done);
    // Zero tells the reading side to stop: from here on the bytes belong to the tunnel.
    EXPECT_EQ(handshake.bytesWanted(), 0u);
    EXPECT_TRUE(handshake.pendingOutput().empty());
  }
}

TEST(Socks5Handshake, UserPasswordAuthentication) {
  Socks5Handshake handshake = started(withAuth, "192.0.2.10", 8883);
  // The second byte counts the methods and the last two list them, 0x00 and 0x02.
  EXPECT_EQ(takeOutput(handshake), "\x05\x02\x00\x02"s);  // offers no-auth and user/password

  // The choice of 0x02 puts one more exchange before CONNECT, so the output is now the credentials
  // and not yet the request.
  ASSERT_EQ(*handshake.feed("\x05\x02"s), State::needMore);
  // VER=1 ULEN=4 "user" PLEN=9 "s3cret-pw"
  EXPECT_EQ(takeOutput(handshake), "\x01\x04user\x09s3cret-pw"s);
  EXPECT_EQ(handshake.bytesWanted(), 2u);

  // The authentication exchange has a version of its own, 0x01 rather than 0x05. Status 0x00
  // accepts the credentials and lets the CONNECT request go out.
  ASSERT_EQ(*handshake.feed("\x01\x00"s), State::needMore);
  EXPECT_EQ(takeOutput(handshake), "\x05\x01\x00\x01\xc0\x00\x02\x0a\x22\xb3"s);
  EXPECT_EQ(*handshake.feed(connectOk), State::done);
}

// The proxy picks 0x00 from the two methods offered. The output must then be the CONNECT request
// at once, with no user name or password sent. Port 1 also shows that a zero high byte is still
// written.
TEST(Socks5Handshake, CredentialsUnusedWhenProxyNeedsNone) {
  Socks5Handshake handshake = started(withAuth, "10.0.0.1", 1);
  takeOutput(handshake);
  ASSERT_EQ(*handshake.feed("\x05\x00"s), State::needMore);
  EXPECT_EQ(takeOutput(handshake), "\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x01"s);
}

TEST(Socks5Handshake, ReplyArrivingByteByByteAsksForExactlyWhatIsMissing) {
  // Bound address as a domain: ATYP=3, length 5, "proxy", port 1234.
  const std::string reply = "\x05\x00\x00\x03\x05proxy\x04\xd2"s;
  Socks5Handshake handshake = started(noAuth, "broker", 8883);
  takeOutput(handshake);
  // Half a method reply decides nothing: no request may be queued until the second byte has told
  // which method was chosen.
  ASSERT_EQ(*handshake.feed("\x05"s), State::needMore);
  EXPECT_TRUE(handshake.pendingOutput().empty());
  EXPECT_EQ(handshake.bytesWanted(), 1u);
  ASSERT_EQ(*handshake.feed("\x00"s), State::needMore);
  // Drops the CONNECT request, which other cases compare.
  takeOutput(handshake);

  // The counts follow what is known so far. The first four bytes are the fixed head, so 4 down to
  // 1. The address type 3 then calls for one length byte, hence the second 1. The length 5 plus
  // two port bytes gives 7, down to 1. A reader that takes no more than this never reads into the
  // tunnel data.
  const std::vector<std::size_t> wantedBeforeEachByte = {4, 3, 2, 1, 1, 7, 6, 5, 4, 3, 2, 1};
  // Guards the indexing below, should the reply be changed without its list of counts.
  ASSERT_EQ(wantedBeforeEachByte.size(), reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    EXPECT_EQ(handshake.bytesWanted(), wantedBeforeEachByte[i]) << "before byte " << i;
    auto state = handshake.feed(reply.substr(i, 1));
    ASSERT_TRUE(state.ok()) << state.error().message();
    // Only the twelfth byte, at index 11, completes the reply.
    EXPECT_EQ(*state, i + 1 == reply.size() ? State::done : State::needMore) << "byte " << i;
  }
  EXPECT_TRUE(handshake.leftover().empty());
}

TEST(Socks5Handshake, BytesPastTheReplyAreKeptForTheTunnel) {
  Socks5Handshake handshake = started(noAuth, "192.0.2.10", 8883);
  takeOutput(handshake);
  // Method reply, IPv6 bound address reply and tunnel data in one read.
  std::string reply6 = "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x50"s;
  // One feed has to pass through both replies. Of the 26 bytes the method reply takes 2 and the
  // CONNECT reply 22, that is 4 for the head, 16 for the address and 2 for the port, which leaves
  // the last 2.
  auto state = handshake.feed("\x05\x00"s + reply6 + "\x16\x03");
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(*state, State::done);
  EXPECT_EQ(handshake.leftover(), "\x16\x03"s);
  // The CONNECT request was queued on the way and must still be written.
  EXPECT_EQ(handshake.pendingOutput(), "\x05\x01\x00\x01\xc0\x00\x02\x0a\x22\xb3"s);
}

// One proxy that refuses, as the replies it sends in turn. An empty authReply or connectReply
// means that the step is left out.
struct RefusalCase {
  const char* what;
  // Selects withAuth or noAuth, and so which methods are offered.
  bool credentials;
  std::string methodReply;
  std::string authReply;     // sent when the method reply asked for authentication
  std::string connectReply;  // sent once the CONNECT request went out
  std::string expectedError;
  // GoogleTest finds this function by its argument type and prints the short name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }
};

class Socks5Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal is an error naming its cause; none shows the password.
TEST_P(Socks5Refusal, FailsWithAClearText) {
  const RefusalCase& c = GetParam();
  Socks5Handshake handshake = started(c.credentials ? withAuth : noAuth, "192.0.2.10", 8883);
  takeOutput(handshake);
  Result<State> state = handshake.feed(c.methodReply);
  // Each later reply is fed only while no error has come up, so state keeps the first error. A
  // case that fails a step too early is caught by the comparison of the text.
  if (state.ok() && !c.authReply.empty()) state = handshake.feed(c.authReply);
  if (state.ok() && !c.connectReply.empty()) state = handshake.feed(c.connectReply);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message(), c.expectedError);
  EXPECT_EQ(state.error().message().find("s3cret"), std::string::npos);

  // The failure is final and nothing more is asked or sent.
  EXPECT_EQ(handshake.bytesWanted(), 0u);
  EXPECT_TRUE(handshake.pendingOutput().empty());
  // Even a valid success reply must not revive the handshake; the first error is given again.
  Result<State> again = handshake.feed(connectOk);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), c.expectedError);
}

// Builds the row for one CONNECT reply code; the text serves both as the case name and as the end
// of the expected error. The reply is only the four-byte head without address and port, so the
// refusal has to be reported from the head alone.
RefusalCase replyCode(char code, const char* text) {
  return RefusalCase{text,
                     true,
                     "\x05\x00"s,
                     "",
                     "\x05"s + code + "\x00\x01"s,
                     "SOCKS5 proxy: connect to 192.0.2.10:8883 failed: "s + text};
}

// Reply 0xff has two texts, depending on whether credentials were offered. Method 0x01 is refused
// because the greeting lists only 0x00 and 0x02. The authentication reply 0x05 0x00 fails on its
// version although its status would mean success.
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5Refusal,
    ::testing::Values(
        RefusalCase{"wrong version in method reply", false, "\x04\x00"s, "", "",
                    "SOCKS5 proxy: unexpected version 0x04 in method reply"},
        RefusalCase{"no acceptable method, no credentials", false, "\x05\xff"s, "", "",
                    "SOCKS5 proxy: no acceptable authentication method (no credentials offered)"},
        RefusalCase{"no acceptable method", true, "\x05\xff"s, "", "",
                    "SOCKS5 proxy: no acceptable authentication method"},
        RefusalCase{"asks for a password that is not configured", false, "\x05\x02"s, "", "",
                    "SOCKS5 proxy: proxy requires user-name/password authentication, but none "
                    "is configured"},
        RefusalCase{"chooses a method never offered", true, "\x05\x01"s, "", "",
                    "SOCKS5 proxy: proxy chose unsupported authentication method 0x01"},
        RefusalCase{"wrong credentials", true, "\x05\x02"s, "\x01\x01"s, "",
                    "SOCKS5 proxy: user-name/password authentication failed (status 0x01)"},
        RefusalCase{"wrong version in authentication reply", true, "\x05\x02"s, "\x05\x00"s, "",
                    "SOCKS5 proxy: unexpected version 0x05 in authentication reply"},
        RefusalCase{"wrong version in connect reply", true, "\x05\x00"s, "", "\x04\x00\x00\x01"s,
                    "SOCKS5 proxy: unexpected version 0x04 in connect reply"},
        RefusalCase{"unknown bound address type", true, "\x05\x00"s, "", "\x05\x00\x00\x02"s,
                    "SOCKS5 proxy: unsupported address type 0x02 in connect reply"},
        replyCode('\x01', "general SOCKS server failure"),
        replyCode('\x02', "connection not allowed by ruleset"),
        replyCode('\x03', "network unreachable"), replyCode('\x04', "host unreachable"),
        replyCode('\x05', "connection refused"), replyCode('\x06', "TTL expired"),
        replyCode('\x07', "command not supported"), replyCode('\x08', "address type not supported"),
        replyCode('\x09', "unknown reply code 0x09")));

TEST(Socks5Handshake, RefusalNamesBracketedIPv6Destination) {
  Socks5Handshake handshake = started(noAuth, "[::1]", 8883);
  takeOutput(handshake);
  ASSERT_TRUE(handshake.feed("\x05\x00"s).ok());
  // The brackets are left out of the request but belong in the error text, where they keep the
  // colons of the address apart from the one before the port.
  auto state = handshake.feed("\x05\x05\x00\x01"s);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message(),
            "SOCKS5 proxy: connect to [::1]:8883 failed: connection refused");
}

TEST(Socks5Handshake, RejectsWhatDoesNotFitTheMessages) {
  struct Case {
    ProxyTarget proxy;
    std::string host;
    std::string expectedError;
  };
  // One more than a length byte can hold, as 255 is its largest value.
  const std::string longText(256, 'x');
  const std::vector<Case> cases = {
      {noAuth, "", "SOCKS5 proxy: empty destination host"},
      {noAuth, longText, "SOCKS5 proxy: destination host name longer than 255 bytes"},
      {ProxyTarget{"proxy", 1080, longText, "pw", false}, "h",
       "SOCKS5 proxy: user name longer than 255 bytes"},
      {ProxyTarget{"proxy", 1080, "user", "s3cret" + longText, false}, "h",
       "SOCKS5 proxy: password longer than 255 bytes"},
  };
  // These errors come from start itself, before there is a handshake or any output.
  for (const Case& c : cases) {
    auto handshake = Socks5Handshake::start(c.proxy, c.host, 1);
    ASSERT_FALSE(handshake.ok()) << c.expectedError;
    EXPECT_EQ(handshake.error().message(), c.expectedError);
  }
  // The longest name that fits is accepted.
  EXPECT_TRUE(Socks5Handshake::start(noAuth, std::string(255, 'x'), 1).ok());
}

}  // namespace
}  // namespace quillmar::mqtt
