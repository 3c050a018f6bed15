#include "influx/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "influx/proxy.h"

namespace quillmar {

namespace {

// An unsuccessful answer's body ends up in an error text; anything beyond this
// size is dropped rather than held in memory.
constexpr size_t kMaxErrorBody = 4 << 20;
constexpr long kMaxConnections = 100;
constexpr long kIdleSeconds = 90;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks gather while one exchange runs.
struct Exchange {
  HttpAnswer answer;
  bool headersComplete = false;  // the final (non-1xx) header block has ended
};

void startStatusLine(Exchange& exchange, std::string_view line) {
  exchange.answer = HttpAnswer{};
  exchange.headersComplete = false;
  // "HTTP/1.1 404 Not Found": the status text is everything after the version.
  const size_t blank = line.find(' ');
  const std::string_view status = blank == std::string_view::npos ? "" : trim(line.substr(blank));
  exchange.answer.statusText = std::string(status);
  int code = 0;
  std::from_chars(status.data(), status.data() + std::min<size_t>(status.size(), 3), code);
  exchange.answer.statusCode = code;
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& exchange = *static_cast<Exchange*>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    startStatusLine(exchange, trim(line));
  } else if (trim(line).empty()) {
    // 1xx answers are followed by another status line.
    if (exchange.answer.statusCode >= 200) exchange.headersComplete = true;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    exchange.answer.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto& exchange = *static_cast<Exchange*>(userdata);
  // A successful answer's body is discarded, not refused: refusing it would close
  // a connection that could be reused.
  if (!exchange.answer.successful()) {
    std::string& body = exchange.answer.body;
    body.append(data, std::min(size * count, kMaxErrorBody - std::min(kMaxErrorBody, body.size())));
  }
  return size * count;
}

std::string reasonOf(CURL* easy, CURLcode code, const char* errorBuffer) {
  std::string reason = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  long osError = 0;
  // libcurl's "Couldn't connect to server" hides whether it was refused or unreachable.
  if (code == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
    std::string detail = std::strerror(static_cast<int>(osError));
    for (char& c : detail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reason += " (" + detail + ")";
  }
  return reason;
}

std::string withoutSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "xxxxx");
    at += 5;
  }
  return text;
}

Error postError(const std::string& url, std::string_view reason) {
  return Error(fmt::format("Post \"{}\": {}", url, reason));
}

}  // namespace

std::string_view HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

// The libcurl multi handle: it owns the connection cache shared by all requests.
struct HttpClient::Pool {
  CURLM* multi = nullptr;

  Pool() : multi(curl_multi_init()) {
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
  }
  ~Pool() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

HttpClient::HttpClient(HttpSettings settings) : settings_(settings) { initCurlOnce(); }

HttpClient::~HttpClient() = default;

void HttpClient::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  pool_.reset();
}

namespace {

// The easy handle is declared last so that it goes first: libcurl may still use
// the error buffer, the callbacks' data and the header list until then.
struct Transfer {
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Exchange exchange;
  HeaderList headers;
  EasyHandle easy;
};

// A header value may not hold control bytes other than the tab: a line break
// would start a header of its own, and libcurl would cut the value at a NUL.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

Status configure(Transfer& transfer, const HttpPost& request, const HttpSettings& settings) {
  for (const std::string& header : request.headers) {
    const size_t colon = header.find(':');
    if (colon != std::string::npos && !isValidHeaderValue(header.substr(colon + 1))) {
      return Error(fmt::format("invalid header field value for \"{}\"", header.substr(0, colon)));
    }
    curl_slist* list = transfer.headers.release();
    curl_slist* grown = curl_slist_append(list, header.c_str());
    transfer.headers.reset(grown != nullptr ? grown : list);
    if (grown == nullptr) return Error("out of memory");
  }
  CURL* easy = transfer.easy.get();
  bool ok = true;
  const auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http"));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
  set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size())));
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get()));
  set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings.connectTimeout.count())));
  set(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleSeconds));
  // Proxies are chosen by the caller; an empty text also stops libcurl from
  // consulting the environment on its own.
  set(curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  // Cancellation must not wait for a name lookup still running in its thread.
  set(curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer.exchange));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.exchange));
  if (!ok) return Error("setting up the request failed");
  return {};
}

// Drives the transfer until it ends or `ctx` is cancelled. Returns the transfer's
// result, or nullopt when cancelled.
Result<std::optional<CURLcode>> run(CURLM* multi, CURL* easy, std::stop_token ctx) {
  std::stop_callback wakeOnCancel(ctx, [multi] { curl_multi_wakeup(multi); });
  while (!ctx.stop_requested()) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      return Error(curl_multi_strerror(code));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        return std::optional<CURLcode>(message->data.result);
      }
    }
    // Waits for socket activity, libcurl's own next timeout or a wake-up from
    // the cancellation; the second bound is only a backstop.
    if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); code != CURLM_OK) {
      return Error(curl_multi_strerror(code));
    }
  }
  return std::optional<CURLcode>();
}

}  // namespace

Result<HttpAnswer> HttpClient::Post(std::stop_token ctx, const HttpPost& request) {
  if (ctx.stop_requested()) return postError(request.url, "context canceled");

  std::lock_guard lock(mu_);
  if (!pool_) pool_ = std::make_unique<Pool>();
  if (pool_->multi == nullptr) {
    pool_.reset();
    return postError(request.url, "cannot create an HTTP client");
  }

  Transfer transfer;
  transfer.easy.reset(curl_easy_init());
  if (!transfer.easy) return postError(request.url, "cannot create an HTTP request");
  if (Status status = configure(transfer, request, settings_); !status) {
    return postError(request.url, status.error().message());
  }

  CURLM* multi = pool_->multi;
  CURL* easy = transfer.easy.get();
  if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK) {
    return postError(request.url, curl_multi_strerror(code));
  }
  Result<std::optional<CURLcode>> outcome = run(multi, easy, ctx);
  // Removing an unfinished transfer closes its connection; a finished one goes
  // back to the pool.
  curl_multi_remove_handle(multi, easy);

  if (!outcome) return postError(request.url, outcome.error().message());
  Exchange& exchange = transfer.exchange;
  const std::optional<CURLcode> result = *outcome;
  std::optional<std::string> failure;
  if (!result) {
    failure = "context canceled";
  } else if (*result != CURLE_OK) {
    failure =
        withoutSecret(reasonOf(easy, *result, transfer.errorBuffer), proxyPassword(request.proxy));
    // Through a proxy, a failed connection is always the one to the proxy.
    if (!request.proxy.empty() && *result == CURLE_COULDNT_CONNECT) failure = "proxy: " + *failure;
  }
  if (!exchange.headersComplete) {
    return postError(request.url, failure.value_or("answer ended before its headers"));
  }
  if (failure && !exchange.answer.successful()) {
    exchange.answer.bodyError = Error(*failure);
  }
  return std::move(exchange.answer);
}

}  // namespace quillmar
