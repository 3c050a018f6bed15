/*
 * Runs an established MQTT connection as three coroutines on one io_context, for reading, writing
 * and keep-alive, plus a thread that hands incoming messages to the owner. Outgoing packets wait
 * in queue_ for the writer; decoded PUBLISH packets reach the delivery thread through a
 * one-message slot. The coroutines share their state without a lock, so send, close and fail
 * belong on the network thread, and startDelivery must come before start. Each ending goes through
 * closeInternal, and fail also reports it to the owner. waitStopped then blocks until the
 * coroutines and the thread have ended.
 */
#include "mqtt/connection.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <stdexcept>

namespace quillmar::mqtt {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

Error closedBeforeWritten() {
  return Error("connection closed before the packet was written", "connection-lost");
}

std::string exceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The hand-over from the reader to the delivery thread: room for one message
// besides the one being delivered, so a slow callback stalls the reader.
class Connection::DeliverySlot {
 public:
  explicit DeliverySlot(std::function<void()> wakeReader) : wakeReader_(std::move(wakeReader)) {}

  // Network thread. False when the slot is full: the reader is woken once the
  // delivery thread has taken the message in it. A closed slot drops messages.
  bool offer(Publish& message) {
    // The message is moved from only when it is accepted, so after a false return the reader can
    // offer the same one again.
    std::lock_guard lock(mu_);
    if (closed_) return true;
    if (slot_) {
      readerWaiting_ = true;
      return false;
    }
    slot_ = std::move(message);
    cv_.notify_one();
    return true;
  }

  // Delivery thread; nullopt once closed.
  std::optional<Publish> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    // Tested before the slot is used, so closing wins over a message still waiting.
    if (closed_) return std::nullopt;
    std::optional<Publish> message = std::move(slot_);
    // A moved-from optional still has a value; without the reset the slot would look full for
    // ever.
    slot_.reset();
    bool wake = std::exchange(readerWaiting_, false);
    lock.unlock();
    if (wake) wakeReader_();
    return message;
  }

  // Wakes a waiting take but does not wait for a callback already running.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    slot_.reset();
    cv_.notify_all();
  }

 private:
  std::function<void()> wakeReader_;
  // Guards slot_, readerWaiting_ and closed_; wakeReader_ is set once and is called without the
  // lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Publish> slot_;
  bool readerWaiting_ = false;
  bool closed_ = false;
};

Connection::Connection(ConnectionOwner& owner, asio::io_context& io, Transport transport,
                       PacketDecoder decoder, ConnectionTimings timings)
    : owner_(owner),
      io_(io),
      transport_(std::move(transport)),
      decoder_(std::move(decoder)),
      timings_(timings),
      writerWake_(io),
      readerWake_(io),
      keepAliveTimer_(io) {}

Connection::~Connection() {
  std::lock_guard lock(joinMu_);
  // A thread cannot join itself, so when the last reference is dropped on the delivery thread it
  // is detached instead.
  if (deliveryThread_.joinable() && deliveryThread_.get_id() != std::this_thread::get_id()) {
    deliveryThread_.join();
  } else if (deliveryThread_.joinable()) {
    deliveryThread_.detach();
  }
}

void Connection::startDelivery() {
  std::weak_ptr<Connection> weak = weak_from_this();
  delivery_ = std::make_unique<DeliverySlot>([weak, &io = io_] {
    // Posted because the timer belongs to the network thread. The wake thus runs after the reader
    // has begun its wait and cannot be lost; the weak pointer makes it harmless after destruction.
    asio::post(io, [weak] {
      if (auto self = weak.lock()) self->readerWake_.cancel();
    });
  });
  deliveryThread_ = std::thread([this] { deliveryLoop(); });
}

void Connection::deliveryLoop() {
  while (auto message = delivery_->take()) owner_.deliver(std::move(*message));
}

void Connection::start() {
  if (closed_) return;
  auto now = Clock::now();
  lastSent_ = now;
  lastReceived_ = now;
  pingOutstanding_ = false;
  if (timings_.keepAlive.count() > 0) launch(keepAliveLoop());
  launch(writeLoop());
  launch(readLoop());
}

void Connection::launch(asio::awaitable<void> task) {
  ++running_;
  // The completion handler's shared pointer keeps the connection alive until the task ends. An
  // escaped exception closes the connection before the task is counted out, so taskEnded sees
  // closed_ set.
  asio::co_spawn(io_, std::move(task), [self = shared_from_this()](std::exception_ptr error) {
    if (error) self->fail(Error(fmt::format("internal error: {}", exceptionText(error))));
    self->taskEnded();
  });
}

void Connection::taskEnded() {
  // Only the last task to end after closing signals the stop; if none is running at closing,
  // closeInternal signals it.
  if (--running_ > 0 || !closed_) return;
  std::lock_guard lock(stopMu_);
  stopped_ = true;
  stopCv_.notify_all();
}

// Needs the connection closed, and must run on neither the network thread, whose tasks it waits
// for, nor the delivery thread, which it joins.
void Connection::waitStopped() {
  {
    std::unique_lock lock(stopMu_);
    stopCv_.wait(lock, [&] { return stopped_; });
  }
  std::lock_guard lock(joinMu_);
  if (deliveryThread_.joinable()) deliveryThread_.join();
}

void Connection::send(std::shared_ptr<OutgoingPacket> packet,
                      std::optional<std::chrono::milliseconds> handoverLimit) {
  if (closed_) {
    finishPacket(*packet, closedBeforeWritten());
    return;
  }
  if (handoverLimit) {
    packet->handoverTimer = std::make_unique<asio::steady_timer>(io_, *handoverLimit);
    std::weak_ptr<OutgoingPacket> weak = packet;
    packet->handoverTimer->async_wait([weak](error_code ec) {
      auto expired = weak.lock();
      // Cancelling cannot recall a handler already due to run, so the flags decide whether the
      // packet is still waiting.
      if (ec || !expired || expired->taken || expired->finished) return;
      // The packet stays in the queue, where the writer skips it. onDone will not run for it;
      // onHandoverTimeout takes its place.
      expired->finished = true;
      if (expired->onHandoverTimeout) expired->onHandoverTimeout();
    });
  }
  queue_.push_back(std::move(packet));
  writerWake_.cancel();
}

void Connection::close() { closeInternal(); }

void Connection::fail(Error reason) {
  if (closed_) return;
  // Closing first completes the unsent packets before the owner hears of the loss. Only the first
  // reason is reported, and none after a close by this client.
  closeInternal();
  owner_.connectionLost(shared_from_this(), std::move(reason));
}

void Connection::closeInternal() {
  if (closed_) return;
  // Set before any callback runs, so a send made from an onDone is refused instead of queued.
  closed_ = true;
  transport_.close();
  writerWake_.cancel();
  readerWake_.cancel();
  keepAliveTimer_.cancel();
  // Iterates over a local copy, as the callbacks may call back into this connection. A packet
  // being written is no longer in the queue; the writer finishes it.
  auto unsent = std::move(queue_);
  queue_.clear();
  for (auto& packet : unsent) finishPacket(*packet, closedBeforeWritten());
  if (delivery_) delivery_->close();
  if (running_ == 0) {
    std::lock_guard lock(stopMu_);
    stopped_ = true;
    stopCv_.notify_all();
  }
}

void Connection::finishPacket(OutgoingPacket& packet, std::optional<Error> error) {
  if (packet.finished) return;
  packet.finished = true;
  if (packet.handoverTimer) packet.handoverTimer->cancel();
  if (packet.onDone) packet.onDone(std::move(error));
}

asio::awaitable<void> Connection::writeLoop() {
  for (;;) {
    if (closed_) co_return;
    if (queue_.empty()) {
      error_code ec;
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      // The timer never expires and serves as a signal: send, the keep-alive and closing cancel
      // it, and the loop then looks at closed_ and the queue again.
      co_await writerWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::shared_ptr<OutgoingPacket> packet = queue_.front();
    queue_.pop_front();
    if (packet->finished) continue;  // given up at the hand-over
    packet->taken = true;
    if (packet->handoverTimer) packet->handoverTimer->cancel();
    error_code ec;
    co_await transport_.writeAll(asio::buffer(packet->bytes), ec);
    if (ec) {
      std::string text = ec.message();
      finishPacket(*packet, closed_ ? closedBeforeWritten() : Error(text));
      fail(Error(text));
      co_return;
    }
    lastSent_ = Clock::now();
    finishPacket(*packet, std::nullopt);
    if (packet->closesConnection) {
      // A deliberate end: packets queued behind this one fail, but no loss is reported.
      closeInternal();
      co_return;
    }
  }
}

asio::awaitable<void> Connection::readLoop() {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    for (;;) {
      // Decodes before reading, since the decoder passed in may already hold bytes, and one read
      // can bring several packets.
      auto next = decoder_.next();
      if (!next) {
        fail(next.error());
        co_return;
      }
      if (!next->has_value()) break;
      lastReceived_ = Clock::now();
      Packet packet = std::move(**next);
      bool goOn = co_await handlePacket(packet);
      if (!goOn || closed_) co_return;
    }
    error_code ec;
    size_t received = co_await transport_.readSome(asio::buffer(buffer), ec);
    if (closed_) co_return;  // closed by this client: not a loss
    if (ec) {
      fail(Error(ec.message()));
      co_return;
    }
    transport_.rearmQuickAck();
    decoder_.feed(std::string_view(buffer.data(), received));
  }
}

// Returns false when reading must stop. While it waits for the slot no later packet is handled,
// PINGRESP included.
asio::awaitable<bool> Connection::handlePacket(Packet& packet) {
  if (auto* message = std::get_if<Publish>(&packet)) {
    while (!delivery_->offer(*message)) {
      error_code ec;
      readerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await readerWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return false;
    }
  } else if (auto* ack = std::get_if<SubAck>(&packet)) {
    owner_.subAckReceived(*ack);
  } else if (std::holds_alternative<PingResp>(packet)) {
    pingOutstanding_ = false;
  } else if (std::holds_alternative<ConnAck>(packet)) {
    fail(Error("unexpected CONNACK on an established connection"));
    co_return false;
  }
  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK answer nothing this client sends;
  // an oversized PUBLISH was dropped by the decoder.
  co_return true;
}

asio::awaitable<void> Connection::keepAliveLoop() {
  using std::chrono::seconds;
  // Checks a quarter of the keep-alive apart, at most 5 s: 8 s gives 2 s, 30 s gives 5 s. The
  // lower bound of 1 ms keeps a tiny value from rounding to a zero wait.
  auto period = timings_.keepAlive > seconds(10)
                    ? std::chrono::milliseconds(5000)
                    : std::max(timings_.keepAlive / 4, std::chrono::milliseconds(1));
  for (;;) {
    error_code ec;
    keepAliveTimer_.expires_after(period);
    co_await keepAliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    auto now = Clock::now();
    if (pingOutstanding_) {
      if (now - pingTime_ >= timings_.pingTimeout) {
        fail(Error("pingresp not received, disconnecting", "ping-timeout"));
        co_return;
      }
    } else if (now - lastSent_ >= timings_.keepAlive || now - lastReceived_ >= timings_.keepAlive) {
      pingOutstanding_ = true;
      auto ping = std::make_shared<OutgoingPacket>();
      ping->bytes = encodePingreq();
      queue_.push_front(std::move(ping));  // behind the packet being written, if any
      writerWake_.cancel();
      lastSent_ = now;
      pingTime_ = now;
    }
  }
}

}  // namespace quillmar::mqtt
