/*
 * Finds PEM blocks in a text and decodes their base64 bodies with OpenSSL. decodeNextPemBlock
 * looks for a BEGIN line and lets parseBlock try it on a copy of the view. The caller's view moves
 * only on success, so repeated calls walk through the blocks one by one.
 */
#include "tls/pem.h"

#include <openssl/evp.h>

namespace quillmar {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimRight(std::string_view text) {
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits off the first line of `text` (without its line feed).
std::string_view takeLine(std::string_view& text) {
  size_t feed = text.find('\n');
  std::string_view line = text.substr(0, feed);
  text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
  return line;
}

// Where the next "-----BEGIN " stands at the start of a line, from `from` on.
size_t findBegin(std::string_view input, size_t from) {
  if (from == 0 && input.starts_with(kBegin)) return 0;
  // The search starts one character early so that a line feed just before `from` still counts; the
  // added 1 then steps over that feed.
  size_t found = input.find(std::string("\n").append(kBegin), from == 0 ? 0 : from - 1);
  return found == std::string_view::npos ? found : found + 1;
}

bool isBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding; blanks and line breaks anywhere are ignored.
std::optional<std::string> decodeBase64(std::string_view body) {
  std::string symbols;
  symbols.reserve(body.size());
  for (char c : body) {
    if (!isBlank(c)) symbols.push_back(c);
  }
  if (symbols.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // At most two '=' count as padding; a third stays among the symbols and is rejected below.
  while (padding < 2 && padding < symbols.size() && symbols[symbols.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (size_t i = 0; i + padding < symbols.size(); ++i) {
    if (!isBase64Symbol(symbols[i])) return std::nullopt;
  }
  std::string bytes(symbols.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(symbols.data()),
                                static_cast<int>(symbols.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" yields 3, and taking off 2 leaves the
  // single byte "A".
  bytes.resize(static_cast<size_t>(written) - padding);
  return bytes;
}

// Parses the block whose BEGIN line starts `text`; on success `text` is left
// just after its END line.
std::optional<PemBlock> parseBlock(std::string_view& text) {
  std::string_view rest = text;
  rest.remove_prefix(kBegin.size());
  std::string_view typeLine = trimRight(takeLine(rest));
  if (!typeLine.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  // Header lines ("Proc-Type: 4,ENCRYPTED") come first; base64 never holds a colon.
  for (std::string_view peek = rest; !peek.empty();) {
    std::string_view line = takeLine(peek);
    if (line.find(':') == std::string_view::npos) break;
    block.hasHeaders = true;
    // Moves only past lines with a colon, so the first body line, already read through `peek`,
    // stays in the body.
    rest = peek;
  }

  // An END line right here means an empty body, with no line feed in front of it to search for.
  size_t endAt = rest.starts_with(kEnd) ? 0 : rest.find(std::string("\n").append(kEnd));
  if (endAt == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(0, endAt);
  std::string_view trailer = rest.substr(endAt == 0 ? 0 : endAt + 1);
  trailer.remove_prefix(kEnd.size());
  std::string_view endLine = trimRight(takeLine(trailer));
  // The END line must repeat the type of the BEGIN line, or the block is refused.
  if (endLine != block.type + std::string(kDashes)) return std::nullopt;

  auto bytes = decodeBase64(body);
  if (!bytes.has_value()) return std::nullopt;
  block.bytes = std::move(*bytes);
  text = trailer;
  return block;
}

}  // namespace

std::optional<PemBlock> decodeNextPemBlock(std::string_view& input) {
  for (size_t from = 0;;) {
    size_t begin = findBegin(input, from);
    if (begin == std::string_view::npos) return std::nullopt;
    std::string_view candidate = input.substr(begin);
    if (auto block = parseBlock(candidate)) {
      input = candidate;
      return block;
    }
    // Resumes just behind the failed BEGIN, not behind its END, so a good block that opens inside
    // a broken one is still found.
    from = begin + 1;
  }
}

}  // namespace quillmar
