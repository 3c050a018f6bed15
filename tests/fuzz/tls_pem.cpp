// PEM scanning of untrusted CA, certificate and key files: every decoded block
// moves the input forward, so a scan always ends, and nothing reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const char* end = input.data() + input.size();
  while (auto block = quillmar::decodeNextPemBlock(input)) {
    if (input.data() + input.size() != end || input.size() >= size) std::abort();
    size = input.size();
    if (block->bytes.size() > size_t(end - reinterpret_cast<const char*>(data))) std::abort();
  }
  return 0;
}
