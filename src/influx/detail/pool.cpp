#include "influx/detail/pool.h"

namespace quillmar::influx::detail {

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(90);

}  // namespace

std::optional<Connection> ConnectionPool::take(const std::string& key) {
  std::optional<Idle> taken = std::move(idle);
  idle.reset();
  if (!taken || taken->key != key || taken->connection.droppedWhileIdle() ||
      std::chrono::steady_clock::now() - taken->since > kIdleLimit) {
    return std::nullopt;
  }
  return std::move(taken->connection);
}

}  // namespace quillmar::influx::detail
