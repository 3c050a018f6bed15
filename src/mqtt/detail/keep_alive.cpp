// The keep-alive clock of a link: ticks the session at its period, writes the
// PINGREQ it asks for, and gives the connection up when it says so.
#include "mqtt/detail/link.h"

namespace quillmar::mqtt {

void Link::armKeepAlive() {
  keepAliveTimer_.expires_after(session_.tickPeriod());
  keepAliveTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    self->onKeepAliveTick();
  });
}

void Link::onKeepAliveTick() {
  Session::Tick tick = session_.tick(Session::Clock::now());
  if (tick.lost) {
    fail(*tick.lost);
    return;
  }
  if (tick.sendPingreq) {
    OutgoingPacket ping;
    ping.bytes = encodePingreq();
    send(std::move(ping));
  }
  if (!closed_) armKeepAlive();
}

}  // namespace quillmar::mqtt
