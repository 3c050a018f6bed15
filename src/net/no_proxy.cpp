/*
 * Turns the text of a proxy exception list into pieces that can be compared: trimmed entries, host
 * and port, addresses and prefix lengths. Addresses of both families take one 16-byte form, so a
 * single bitwise comparison serves them. The functions that split text return views into their
 * argument, whose characters must outlive the results.
 */
#include "net/no_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace quillmar::noproxy {

namespace {

constexpr std::array<unsigned char, 12> v4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::vector<std::string_view> listEntries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> entries;
  size_t begin = 0;
  // begin equals the size after a trailing separator or for an empty list; that round finds an
  // empty entry, drops it and ends the loop.
  while (begin <= list.size()) {
    size_t end = list.find_first_of(separators, begin);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(begin, end - begin);
    while (!entry.empty() && isBlank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && isBlank(entry.back())) entry.remove_suffix(1);
    if (!entry.empty()) entries.push_back(entry);
    begin = end + 1;
  }
  return entries;
}

bool IpAddress::mapsV4() const {
  return std::equal(v4MappedPrefix.begin(), v4MappedPrefix.end(), bytes.begin());
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string host(withoutBrackets(text));
  IpAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    address.writtenAsV4 = true;
    std::copy(v4MappedPrefix.begin(), v4MappedPrefix.end(), address.bytes.begin());
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  if (inet_pton(AF_INET6, host.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

// Bits count from the start of the 16-byte form, so an IPv4 /8 compares 96 + 8 = 104 bits.
bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  if (bits > 128) return false;
  for (unsigned bit = 0; bit < bits; ++bit) {
    // Most significant bit first: bit 10 is in byte 1 under mask 0x20.
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a.bytes[bit / 8] & mask) != (b.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<unsigned> parsePrefixLength(std::string_view text, unsigned max) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "24x"; a number too large for unsigned fails
  // through ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

HostPort splitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, std::nullopt};
    const std::string_view rest = entry.substr(close + 1);
    // In "[::1]:8080" close is 4, which gives host "::1" and port "8080".
    const std::string_view host = entry.substr(1, close - 1);
    if (rest.starts_with(':')) return {host, rest.substr(1)};
    if (rest.empty()) return {host, std::nullopt};
    return {entry, std::nullopt};
  }
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, std::nullopt};
  }
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

}  // namespace quillmar::noproxy
