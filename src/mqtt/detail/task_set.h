#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmar::mqtt {

// Threads that each run one job to its end: the on-connect and connection-lost
// callbacks, which may block. Finished ones are joined as new ones start; the
// owner joins the rest before it goes, so no job outlives the object it uses.
class TaskSet {
 public:
  void spawn(std::function<void()> job) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([job = std::move(job), done] {
                        job();
                        done->store(true);
                      }),
                      done});
  }

  // Joins every job, also those started while joining.
  void joinAll() {
    for (;;) {
      std::list<Task> running;
      {
        std::lock_guard lock(mu_);
        running.swap(tasks_);
      }
      if (running.empty()) return;
      for (auto& task : running) {
        if (task.thread.get_id() == std::this_thread::get_id()) {
          task.thread.detach();
        } else {
          task.thread.join();
        }
      }
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace quillmar::mqtt
