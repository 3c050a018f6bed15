#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <thread>

#include "log/log.h"

namespace quillmar {

// The one network executor of the process: an io_context run by one thread of
// its own. The broker connection and the InfluxDB writer both run on it, so the
// network work of the service never crosses a thread of its own making.
class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { run(); }) {}
  ~IoThread() { stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  bool runningInThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  std::thread::id threadId() const { return thread_.get_id(); }

  // Stops the loop and joins its thread; must not be called on that thread.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // What is rethrown out of a handler (a coroutine of the client or of its
  // link, a gateway line that ended on an exception: rethrowFailure) ends the
  // process with a fatal line, its queued log lines written first, rather
  // than with an abort.
  void run() {
    try {
      io_.run();
    } catch (const std::exception& error) {
      fatalf("network thread: {}", error.what());
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

using IoThreadPtr = std::shared_ptr<IoThread>;

// The completion handler of a coroutine whose end on an exception must end
// the process: the exception leaves the executor's run (IoThread::run).
inline constexpr auto rethrowFailure = [](const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
};

}  // namespace quillmar
