// The reader of a link: decodes what arrives and delivers each PUBLISH inline,
// so the connection reads no further packet while a message callback runs.
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/detail/link.h"

namespace quillmar::mqtt {

boost::asio::awaitable<void> Link::readLoop() {
  auto self = shared_from_this();
  std::array<char, 16 * 1024> buffer;
  bool justRead = false;
  for (;;) {
    for (;;) {
      std::optional<Session::Incoming> incoming = session_.nextIncoming(Session::Clock::now());
      if (!incoming) break;
      if (auto* deliver = std::get_if<Session::Deliver>(&*incoming)) {
        owner_.deliver(deliver->message);
      } else if (auto* complete = std::get_if<Session::Complete>(&*incoming)) {
        complete->token->complete(std::move(complete->error));
      } else {
        fail(std::get<Session::Lost>(*incoming).reason);
      }
      if (closed_) co_return;
    }
    if (justRead) acknowledgeUnlessAWriteFollows();
    boost::system::error_code ec;
    size_t received = co_await transport_.readSome(boost::asio::buffer(buffer), ec);
    if (closed_) co_return;  // closed by this client: not a loss
    if (ec) {
      fail(Error(ec.message()));
      co_return;
    }
    justRead = true;
    session_.received(std::string_view(buffer.data(), received));
  }
}

}  // namespace quillmar::mqtt

namespace quillmar::mqtt {

// What was just read is acknowledged by the next packet this client sends, when
// one follows at once (the poller's next request after an answer). When none
// does (after the broker's echo of a request) Linux would hold the ACK for about
// 40 ms, and a broker with Nagle's algorithm holds the answer behind it: then
// the ACK goes out now. Looked at once what the delivery queued (the poller's
// next step) has run.
void Link::acknowledgeUnlessAWriteFollows() {
  boost::asio::post(handoverTimer_.get_executor(),
                    [self = shared_from_this(), writes = writesStarted_] {
                      if (!self->closed_ && self->writesStarted_ == writes) {
                        self->transport_.rearmQuickAck();
                      }
                    });
}

}  // namespace quillmar::mqtt
