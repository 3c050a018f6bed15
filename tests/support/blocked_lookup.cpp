/*
 * Replaces getaddrinfo for the test program, so that a lookup of blockedHost sleeps until
 * releaseBlockedLookups sets `open`, which nothing sets back, while other names go to the next
 * definition dlsym finds.
 */
#include "support/blocked_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace quillmar::testing {
namespace {

std::mutex mu;
std::condition_variable released;
bool open = false;
int held = 0;

int holdLookup() {
  std::unique_lock lock(mu);
  ++held;
  // The predicate is checked before sleeping, so a lookup that starts after the release returns
  // EAI_AGAIN at once.
  released.wait(lock, [] { return open; });
  --held;
  return EAI_AGAIN;
}

}  // namespace

int blockedLookups() {
  std::lock_guard lock(mu);
  return held;
}

void releaseBlockedLookups() {
  {
    std::lock_guard lock(mu);
    open = true;
  }
  released.notify_all();
}

}  // namespace quillmar::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node) == quillmar::testing::blockedHost) {
    return quillmar::testing::holdLookup();
  }
  return next(node, service, hints, result);
}
