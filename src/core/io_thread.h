#pragma once

#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quillmar {

// The one network executor of the process: an io_context run by one thread of
// its own. The broker connection and the InfluxDB writer both run on it, so the
// network work of the service never crosses a thread of its own making.
class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  bool runningInThisThread() { return io_.get_executor().running_in_this_thread(); }

  // Stops the loop and joins its thread; must not be called on that thread.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

using IoThreadPtr = std::shared_ptr<IoThread>;

}  // namespace quillmar
