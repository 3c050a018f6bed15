// The client's state and what it refuses in each, and the count of its
// coroutines.
#include <boost/asio/co_spawn.hpp>

#include "mqtt/client_error.h"
#include "mqtt/detail/client_impl.h"

namespace quillmar::mqtt {

Error notConnected() { return Error("not Connected", ClientError::notConnected); }
Error reconnecting() { return Error("connection lost, reconnecting", ClientError::reconnecting); }

void Client::Impl::setState(State next) {
  state = next;
  publicState.store(next);
  if (next == State::disconnected) {
    for (auto& waiting : disconnectWaiters) waiting->set();
    disconnectWaiters.clear();
    if (stopping) maybeStopped();
  }
}

bool Client::Impl::losingConnection(State seen) const {
  return seen == State::reconnecting || (seen == State::disconnecting && willReconnect.load());
}

Error Client::Impl::subscribeStateError(State seen) const {
  if (losingConnection(seen)) {
    return Error("not currently connected and subscriptions are not resumed",
                 ClientError::reconnecting);
  }
  return notConnected();
}

std::optional<Error> Client::Impl::publishStateError(State seen) const {
  // Nothing is stored for later: the publication would be lost unseen.
  if (losingConnection(seen)) return reconnecting();
  if (seen != State::connected) return notConnected();
  return std::nullopt;
}

// Counts the client's coroutines, so that shutting down knows when they
// have all ended. What escapes one (each attempt turns its own failures
// into errors) has left the client half way through a change of state: it
// is thrown on out of the executor and ends the process, which the service
// manager restarts, instead of a client that never reconnects.
void Client::Impl::spawn(asio::awaitable<void> task) {
  ++running;
  asio::co_spawn(io->context(), std::move(task),
                 [self = shared_from_this()](const std::exception_ptr& failure) {
                   --self->running;
                   if (self->stopping) self->maybeStopped();
                   if (failure) std::rethrow_exception(failure);
                 });
}

}  // namespace quillmar::mqtt
