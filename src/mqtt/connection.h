#pragma once

// The work of one established broker connection: a writer that sends packets
// whole and one at a time, a reader that decodes what arrives, a keep-alive
// task, and a delivery thread that hands PUBLISH messages to the client one at
// a time. The reader, writer and keep-alive run on the network thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/errors.h"
#include "mqtt/packet.h"
#include "mqtt/transport.h"

namespace quillmar::mqtt {

class Connection;

// What a connection reports to its client.
class ConnectionOwner {
 public:
  // Network thread; once per connection, never after close().
  virtual void connectionLost(const std::shared_ptr<Connection>& connection, Error reason) = 0;
  // Network thread.
  virtual void subAckReceived(const SubAck& ack) = 0;
  // Delivery thread, one message at a time in arrival order.
  virtual void deliver(Publish message) = 0;

 protected:
  ~ConnectionOwner() = default;
};

// A packet handed to the writer.
struct OutgoingPacket {
  std::string bytes;
  bool closesConnection = false;  // DISCONNECT: the writer closes right after it
  // Called once on the network thread: no error once written; else why not.
  std::function<void(std::optional<Error>)> onDone;
  // Called instead of onDone when the writer did not take the packet in time.
  std::function<void()> onHandoverTimeout;

  // Kept by the connection.
  bool taken = false;
  bool finished = false;
  std::unique_ptr<boost::asio::steady_timer> handoverTimer;
};

struct ConnectionTimings {
  std::chrono::milliseconds keepAlive{30'000};
  std::chrono::milliseconds pingTimeout{10'000};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionOwner& owner, boost::asio::io_context& io, Transport transport,
             PacketDecoder decoder, ConnectionTimings timings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Any thread, once, before start(): the delivery thread.
  void startDelivery();
  // Network thread, once: keep-alive, writer and reader.
  void start();
  // Network thread: queues a packet for the writer. With a limit, a packet not
  // taken by the writer within it is dropped and its onHandoverTimeout called.
  void send(std::shared_ptr<OutgoingPacket> packet,
            std::optional<std::chrono::milliseconds> handoverLimit);
  // Network thread: closes the connection without reporting a loss.
  void close();
  // Any thread but the network and delivery threads: waits until the tasks have
  // ended and joins the delivery thread. Only after close() or a reported loss.
  void waitStopped();

 private:
  class DeliverySlot;

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> keepAliveLoop();
  // Returns false when the reader must stop.
  boost::asio::awaitable<bool> handlePacket(Packet& packet);
  void launch(boost::asio::awaitable<void> task);
  void taskEnded();
  void fail(Error reason);
  void closeInternal();
  void finishPacket(OutgoingPacket& packet, std::optional<Error> error);
  void deliveryLoop();

  ConnectionOwner& owner_;
  boost::asio::io_context& io_;
  Transport transport_;
  PacketDecoder decoder_;
  ConnectionTimings timings_;

  // Network thread only.
  bool closed_ = false;
  int running_ = 0;
  std::deque<std::shared_ptr<OutgoingPacket>> queue_;
  boost::asio::steady_timer writerWake_;
  boost::asio::steady_timer readerWake_;
  boost::asio::steady_timer keepAliveTimer_;
  std::chrono::steady_clock::time_point lastSent_;
  std::chrono::steady_clock::time_point lastReceived_;
  std::chrono::steady_clock::time_point pingTime_;
  bool pingOutstanding_ = false;

  std::unique_ptr<DeliverySlot> delivery_;
  std::thread deliveryThread_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::mutex joinMu_;
};

}  // namespace quillmar::mqtt
