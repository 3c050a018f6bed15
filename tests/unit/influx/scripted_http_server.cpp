/*
 * Plays scripted answers over real loopback sockets. One acceptor thread takes connections and
 * gives each its own thread, which reads a request, asks the responder, records the request and
 * then sends the answer's bytes. The mutex guards what these threads share with the test: the
 * recorded requests, the descriptors and the count of closed connections. Every blocking wait for
 * input also watches a wake pipe, so the destructor can end all threads with one write, join them
 * and only then close the descriptors.
 */
#include "scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace quillmar::testing {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form makes names of different length unequal. The casts matter because
  // tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Expects the head without its closing blank line, so the last header has no CRLF and the search
// for it gives npos, which ends the loop after that line. For "GET / HTTP/1.1\r\nHost: x", the
// first lineEnd is 14, the header starts at 16 and runs to the end.
RecordedRequest parseHead(std::string_view head) {
  RecordedRequest request;
  size_t lineEnd = head.find("\r\n");
  request.requestLine = std::string(head.substr(0, lineEnd));
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer(Responder responder, uint16_t port)
    : responder_(std::move(responder)) {
  int wake[2];
  if (pipe(wake) != 0) throw std::runtime_error("pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  const int reuse = 1;
  if (listenFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // getsockname has overwritten the address, so this is the real port even when 0 was asked for.
  port_ = ntohs(address.sin_port);
  // Started last, because the new thread uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // The wake pipe is never read, so once written every poll sees it ready.
  (void)!write(wakeWrite_, "x", 1);
  // The acceptor goes first: once it has ended, nothing adds threads or descriptors, so the loops
  // below need no lock.
  acceptor_.join();
  for (std::thread& thread : connectionThreads_) thread.join();
  for (int fd : connectionFds_) {
    if (fd >= 0) close(fd);
  }
  close(listenFd_);
  close(wakeRead_);
  close(wakeWrite_);
}

std::string ScriptedHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ScriptedHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(connectionFds_.size());
}

int ScriptedHttpServer::closedConnections() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// False if 30 seconds pass first. A request counts once the responder has returned, which is
// before its answer is sent.
bool ScriptedHttpServer::waitForRequests(size_t count) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return requests_.size() >= count; });
}

// True when `fd` has data; false when the server is going away.
bool ScriptedHttpServer::waitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) continue;
    // Checked first, so that shutdown wins over a connection that still has data.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void ScriptedHttpServer::acceptLoop() {
  while (waitReadable(listenFd_)) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connectionFds_.push_back(fd);
    // Taken after the push, so numbering starts at 1; entries are never removed, which keeps
    // numbers unique.
    const int connection = static_cast<int>(connectionFds_.size());
    connectionThreads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void ScriptedHttpServer::serve(int fd, int connection) {
  std::string received;
  const auto readMore = [&] {
    char chunk[4096];
    if (!waitReadable(fd)) return false;
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    received.append(chunk, static_cast<size_t>(got));
    return true;
  };
  while (true) {
    size_t headEnd;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return;
    }
    RecordedRequest request = parseHead(std::string_view(received).substr(0, headEnd));
    request.connection = connection;
    const size_t bodyLength = std::stoul(request.header("Content-Length").value_or("0"));
    // The 4 is the blank line's CRLFCRLF: a head of 40 bytes and a body of 5 need 49 bytes.
    // Anything beyond stays in the buffer as the start of the next request.
    while (received.size() < headEnd + 4 + bodyLength) {
      if (!readMore()) return;
    }
    request.body = received.substr(headEnd + 4, bodyLength);
    received.erase(0, headEnd + 4 + bodyLength);

    // Called without the lock, so a responder may block while other connections go on. Several
    // threads can be in it at once, so it must guard its own state.
    const std::optional<ScriptedAnswer> answer = responder_(request);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();
    if (!answer) {
      // Never answer: hold the connection until the server goes.
      while (readMore()) {
      }
      return;
    }
    const std::string& bytes = answer->bytes;
    for (size_t sent = 0; sent < bytes.size();) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<size_t>(wrote);
    }
    if (answer->after == AfterAnswer::close) {
      // Ends the connection but keeps the descriptor open until the destructor, so its number
      // cannot be reused meanwhile.
      shutdown(fd, SHUT_RDWR);
      std::lock_guard lock(mu_);
      ++closed_;
      return;
    }
    if (answer->after == AfterAnswer::reset) {
      // A zero linger time makes close() abort the connection with a reset.
      const linger abort{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      std::lock_guard lock(mu_);
      // Marked before close() and under the lock: afterwards the system may give the same number
      // to a new connection, whose entry must not be touched, and the destructor must not close it
      // twice.
      for (int& open : connectionFds_) {
        if (open == fd) open = -1;
      }
      close(fd);
      ++closed_;
      return;
    }
  }
}

std::string httpAnswer(std::string_view status, const std::vector<std::string>& headers,
                       std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const std::string& header : headers) answer += header + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  return answer;
}

}  // namespace quillmar::testing
