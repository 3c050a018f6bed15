#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "influx/detail/connection.h"

namespace quillmar::influx::detail {

// The connection kept alive between requests: one request at a time leaves at
// most one idle. Touched only on the executor.
struct ConnectionPool {
  struct Idle {
    Connection connection;
    std::string key;
    std::chrono::steady_clock::time_point since;
  };
  std::optional<Idle> idle;

  // The idle connection for `key` if it is still good; otherwise none, and
  // any idle connection is closed.
  std::optional<Connection> take(const std::string& key);
};

}  // namespace quillmar::influx::detail
