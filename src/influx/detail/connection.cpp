#include "influx/detail/connection.h"

#include <openssl/ssl.h>
#include <poll.h>

namespace quillmar::influx::detail {

bool Connection::droppedWhileIdle() {
  if (tls && (SSL_get_shutdown(tls->native_handle()) & SSL_RECEIVED_SHUTDOWN) != 0) return true;
  pollfd idle{tcp().socket().native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&idle, 1, 0) != 0;
}

}  // namespace quillmar::influx::detail
