// Ending a connection on request, and stopping everything when the client
// is destroyed.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

// The signal is set at once when nothing is connected; otherwise it is parked in
// disconnectWaiters, which setState() sets and empties on reaching disconnected. Parking comes
// before the early return below, so a second caller shares the end of the disconnect already under
// way.
void Client::Impl::startDisconnect(milliseconds quiesce, const std::shared_ptr<Signal>& finished) {
  if (state == State::disconnected) {
    finished->set();
    return;
  }
  disconnectWaiters.push_back(finished);
  if (state == State::disconnecting && disconnectRequested) return;  // already under way
  disconnectRequested = true;
  willReconnect = false;
  endSubscribeRetries();
  if (state != State::connected) {
    // An attempt or a reconnection is in progress: stop it; it ends in the
    // disconnected state.
    setState(State::disconnecting);
    // An interrupted control also keeps runAttempt() from its MQTT 3.1 fall-back;
    // firstConnection() then finds the state no longer connecting and closes the transport.
    if (attempt) attempt->interrupt();
    reconnectTimer.cancel();
    return;
  }
  setState(State::disconnecting);
  spawn(disconnectConnected(shared_from_this(), quiesce));
}

asio::awaitable<void> Client::Impl::disconnectConnected(std::shared_ptr<Impl> self,
                                                        milliseconds quiesce) {
  // A reference of its own keeps the link alive across the wait, during which stopAll() may reset
  // the client's.
  std::shared_ptr<Link> closing = self->link;
  auto written = std::make_shared<asio::steady_timer>(self->io->context());
  written->expires_after(2 * quiesce);
  OutgoingPacket packet;
  packet.bytes = encodeDisconnect();
  packet.closesConnection = true;
  packet.handoverDeadline = Clock::now() + quiesce;
  packet.onDone = [written](const std::optional<Error>&) { written->cancel(); };
  packet.onHandoverTimeout = [written] { written->cancel(); };
  closing->send(std::move(packet));
  // At most the quiesce for the hand-over and the quiesce again for the write.
  boost::system::error_code ec;
  co_await written->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  closing->close();
  self->failPendingSubscribes(
      Error("disconnected before Subscribe completed", ClientError::notConnected));
  self->link.reset();
  self->setState(State::disconnected);
}

// Sets stopping first, so that setState(disconnected) and the end of each coroutine counted by
// spawn() lead to maybeStopped().
void Client::Impl::stopAll(const std::shared_ptr<Signal>& ended) {
  stopping = true;
  stoppedSignal = ended;
  disconnectRequested = true;
  willReconnect = false;
  if (attempt) attempt->interrupt();
  reconnectTimer.cancel();
  endSubscribeRetries();
  subackTimer.cancel();
  if (link) {
    link->close();
    link.reset();
  }
  failPendingSubscribes(
      Error("disconnected before Subscribe completed", ClientError::notConnected));
  if (state == State::connected || state == State::disconnecting) setState(State::disconnected);
  maybeStopped();
}

void Client::Impl::maybeStopped() {
  if (running > 0 || !stoppedSignal) return;
  publicState.store(State::disconnected);
  // Emptying the pointer makes repeated calls harmless: setState() may already have come through
  // here when stopAll() makes its own call.
  std::exchange(stoppedSignal, nullptr)->set();
}

}  // namespace quillmar::mqtt
