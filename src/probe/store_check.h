#pragma once

#include <string>

#include "app/config.h"

namespace quillmar {

// Whether the store would take quillmar's writes, and the line that says so.
struct StoreVerdict {
  bool accepted = false;
  std::string line;
};

// Posts an empty write to the organisation and bucket quillmar writes to,
// with its token: InfluxDB 2 checks the token, the organisation and the bucket
// and stores nothing. A store without such checks says only that it is there.
StoreVerdict checkStore(const Config& cfg);

}  // namespace quillmar
