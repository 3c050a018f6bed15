#include "mqtt/detail/link.h"

#include <boost/asio/co_spawn.hpp>

#include "mqtt/client_error.h"
#include "net/io_thread.h"

namespace quillmar::mqtt {

Error closedBeforeWritten() {
  return Error("connection closed before the packet was written", ClientError::connectionLost);
}

Link::Link(LinkOwner& owner, Session& session, Transport transport)
    : owner_(owner),
      session_(session),
      transport_(std::move(transport)),
      handoverTimer_(transport_.socket().get_executor()),
      keepAliveTimer_(transport_.socket().get_executor()),
      holdTimer_(transport_.socket().get_executor()) {}

void Link::start() {
  if (closed_) return;
  if (session_.keepsAlive()) armKeepAlive();
  // A reader that ended on an exception would leave a link that reads
  // nothing: like the client's own coroutines, it ends the process.
  boost::asio::co_spawn(
      transport_.socket().get_executor(),
      [self = shared_from_this()]() { return self->readLoop(); }, rethrowFailure);
}

void Link::finish(OutgoingPacket& packet, std::optional<Error> error) {
  if (auto publication = std::exchange(packet.publication, nullptr)) {
    publication->complete(std::move(error));
    return;
  }
  if (auto onDone = std::exchange(packet.onDone, nullptr)) onDone(std::move(error));
}

void Link::fail(Error reason) {
  if (closed_) return;
  close();
  owner_.linkLost(shared_from_this(), std::move(reason));
}

void Link::close() {
  if (closed_) return;
  closed_ = true;
  transport_.close();
  handoverTimer_.cancel();
  keepAliveTimer_.cancel();
  holdTimer_.cancel();
  // The packets of a write in progress end with the write's completion.
  std::deque<OutgoingPacket> unsent = std::move(queued_);
  queued_.clear();
  for (auto& packet : unsent) finish(packet, closedBeforeWritten());
}

}  // namespace quillmar::mqtt
