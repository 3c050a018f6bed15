#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// One PEM block: "-----BEGIN <type>-----", optional "Name: value" header lines,
// the base64 body (decoded into `bytes`), "-----END <type>-----".
struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::string bytes;
};

// Decodes the first well-formed PEM block in `input` and moves `input` past it.
// Text before the block and blocks that are not well formed are passed over;
// nullopt when no well-formed block is left (`input` is then unchanged).
std::optional<PemBlock> decodeNextPemBlock(std::string_view& input);

}  // namespace quillmar
