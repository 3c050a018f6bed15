#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "core/errors.h"
#include "influx/detail/connection.h"
#include "influx/detail/pool.h"
#include "influx/detail/route.h"
#include "influx/http.h"

namespace quillmar::influx::detail {

// Every operation of a post ends with its error code, never an exception.
inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// `Post "<url>": <reason>`
Error postError(const std::string& url, std::string_view reason, std::error_code code = {});

// One POST to the store with its state, touched only on the executor. Whatever ends it first (the
// answer, an error, a time limit, the cancellation) hands the outcome to the
// caller's callback; the rest only closes what is still open. Every operation
// on the stream is bounded by the stream's own expiry, set to what is left of
// the post's time limit.
struct Post {
  Post(boost::asio::io_context& io, HttpSettings limits, std::string postURL, Route where,
       std::shared_ptr<ConnectionPool> connections,
       std::shared_ptr<boost::asio::ssl::context> tlsContext, HttpClient::PostDone done);

  HttpSettings settings;
  std::string url;
  Route route;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<boost::asio::ssl::context> tls;
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::chrono::steady_clock::time_point deadline;

  // Cancelled to walk away from a name lookup (lookup.h).
  boost::asio::steady_timer lookupWake;
  Connection connection;

  // Called once, with the outcome.
  HttpClient::PostDone onFinish;
  bool ended = false;  // the outcome is known
  // The cancellation, registered on the executor.
  std::optional<std::stop_callback<std::function<void()>>> onCancel;

  void finish(Result<HttpAnswer> result);
  bool finished() const { return ended; }
  void fail(std::string_view reason, std::error_code code = {});

  // On the executor: the cancellation fails the post and closes the
  // connection under whatever operation is waiting.
  void cancel();

  std::string timedOut() const;
  // The next operation may take what is left of the post's time limit.
  void limitNextOperation() { connection.tcp().expires_at(deadline); }
  std::string reasonOf(const boost::system::error_code& ec) const;
  std::string connectFailure(std::string_view reason) const;
};

// The post for one request, not yet started, with `done` moved into it;
// an error when the request cannot be sent at all (`done` is then left alone).
Result<std::shared_ptr<Post>> preparePost(boost::asio::io_context& io, HttpSettings settings,
                                          const HttpPost& request,
                                          std::shared_ptr<ConnectionPool> pool,
                                          std::shared_ptr<boost::asio::ssl::context> tls,
                                          HttpClient::PostDone& done);

}  // namespace quillmar::influx::detail
