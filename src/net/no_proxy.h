#pragma once

// The pieces both proxy choices use to read a NO_PROXY list: its entries,
// host and port, IP addresses and CIDR prefixes. How an entry matches a host
// is each connection's own rule and stays with it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::noproxy {

std::string_view withoutBrackets(std::string_view host);

// The entries of a list, split at any of `separators`, trimmed of blanks, the
// empty ones left out.
std::vector<std::string_view> listEntries(std::string_view list, std::string_view separators);

// An IPv4 or IPv6 address in its 16-byte form (IPv4 mapped into IPv6), so one
// prefix comparison serves both families.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool writtenAsV4 = false;  // dotted quad, not an IPv6 literal

  // Written as IPv4, or an IPv6 literal of the ::ffff:a.b.c.d form.
  bool mapsV4() const;
  bool operator==(const IpAddress& other) const { return bytes == other.bytes; }
};

// An address literal, brackets allowed; nullopt for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// True when the first `bits` bits (of the 16-byte forms) are equal.
bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits);

// The prefix length of a CIDR range: decimal digits only, at most `max`.
std::optional<unsigned> parsePrefixLength(std::string_view text, unsigned max);

// "host:port" or "[v6]:port" split in two; a bare IPv6 literal (more than one
// colon, no brackets), and anything after "]" but ":port", has no port.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};
HostPort splitHostPort(std::string_view entry);

}  // namespace quillmar::noproxy
