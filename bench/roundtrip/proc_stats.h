#pragma once

// What one process has cost so far, summed over its threads, from /proc: CPU
// time in nanoseconds (schedstat), context switches (voluntary and
// involuntary), and its peak resident set.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace roundtrip {

struct ProcStats {
  uint64_t cpuNanos = 0;
  uint64_t contextSwitches = 0;
  uint64_t peakRssKiB = 0;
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
  DIR* tasks = ::opendir((base + "/task").c_str());
  if (tasks == nullptr) return stats;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string task = base + "/task/" + entry->d_name;
    std::ifstream schedstat(task + "/schedstat");
    uint64_t onCpu = 0;
    schedstat >> onCpu;
    stats.cpuNanos += onCpu;
    stats.contextSwitches += statusField(task + "/status", "voluntary_ctxt_switches") +
                             statusField(task + "/status", "nonvoluntary_ctxt_switches");
  }
  ::closedir(tasks);
  return stats;
}

}  // namespace roundtrip
