#include "failing_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace quillmar::testing {
namespace {

std::atomic<int> leftToFail{0};

// True (and one fewer left) when this creation is to fail.
bool takeFailure() {
  int left = leftToFail.load();
  while (left > 0) {
    if (leftToFail.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

void failNextThreadCreations(int count) { leftToFail.store(count); }

int threadCreationsLeftToFail() { return leftToFail.load(); }

}  // namespace quillmar::testing

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (quillmar::testing::takeFailure()) return EAGAIN;
  return next(thread, attr, start, arg);
}
