#pragma once

// What one process has cost so far, thread by thread, from /proc: CPU time in
// nanoseconds (schedstat), context switches (voluntary and involuntary, and
// the involuntary ones on their own: a thread preempted by a peer it woke),
// its peak resident set, and what it holds resident at the snapshot: its own
// memory (anonymous pages) apart from the pages of files it maps (its program
// and shared libraries, which other processes share). A window's cost is the difference of two
// snapshots, taken thread by thread: a thread that ended inside the window took its counts with it,
// which `lostThreads` reports instead of hiding.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace roundtrip {

struct TaskStats {
  uint64_t cpuNanos = 0;
  uint64_t contextSwitches = 0;
  uint64_t involuntarySwitches = 0;
};

struct ProcStats {
  std::map<std::string, TaskStats> tasks;  // by thread id
  uint64_t peakRssKiB = 0;
  uint64_t anonRssKiB = 0;
  uint64_t fileRssKiB = 0;
};

struct WindowCost {
  uint64_t cpuNanos = 0;
  uint64_t contextSwitches = 0;
  uint64_t involuntarySwitches = 0;
  int lostThreads = 0;  // present at the start, gone at the end
};

inline uint64_t statusField(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream fields(line.substr(name.size() + 1));
      uint64_t value = 0;
      fields >> value;
      return value;
    }
  }
  return 0;
}

inline ProcStats readProcStats(pid_t pid) {
  ProcStats stats;
  std::string base = "/proc/" + std::to_string(pid);
  stats.peakRssKiB = statusField(base + "/status", "VmHWM");
  stats.anonRssKiB = statusField(base + "/status", "RssAnon");
  stats.fileRssKiB = statusField(base + "/status", "RssFile");
  DIR* tasks = ::opendir((base + "/task").c_str());
  if (tasks == nullptr) return stats;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string task = base + "/task/" + entry->d_name;
    TaskStats& counts = stats.tasks[entry->d_name];
    std::ifstream schedstat(task + "/schedstat");
    schedstat >> counts.cpuNanos;
    counts.involuntarySwitches = statusField(task + "/status", "nonvoluntary_ctxt_switches");
    counts.contextSwitches =
        statusField(task + "/status", "voluntary_ctxt_switches") + counts.involuntarySwitches;
  }
  ::closedir(tasks);
  return stats;
}

inline WindowCost costBetween(const ProcStats& before, const ProcStats& after) {
  WindowCost cost;
  for (const auto& [tid, end] : after.tasks) {
    auto start = before.tasks.find(tid);
    TaskStats from = start == before.tasks.end() ? TaskStats{} : start->second;
    cost.cpuNanos += end.cpuNanos - from.cpuNanos;
    cost.contextSwitches += end.contextSwitches - from.contextSwitches;
    cost.involuntarySwitches += end.involuntarySwitches - from.involuntarySwitches;
  }
  for (const auto& [tid, start] : before.tasks) cost.lostThreads += after.tasks.count(tid) == 0;
  return cost;
}

// The lines a requester has printed so far into the file its output goes to.
inline uint64_t linesIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t lines = 0;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += chunk[i] == '\n';
  }
  return lines;
}

}  // namespace roundtrip
